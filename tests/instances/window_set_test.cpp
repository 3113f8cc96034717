// The window-set file: which rows a save writes and in which order, the numbers
// they get, the file as written and read back (all three versions), the saved
// rectangles, the "last saved" hint, and a failed write told as such.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "instances/instance_paths.h"
#include "instances/window_set.h"
#include "platform/atomic_file.h"
#include "tests/serial/output_capture.h"
#include "tests/support/refused_file.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

RunningInstanceRow row(int32_t pid, int32_t instance) {
    RunningInstanceRow r;
    r.pid = pid;
    r.spec.instanceId = instance;
    return r;
}

std::vector<int32_t> pidsOf(const std::vector<RunningInstanceRow>& rows) {
    std::vector<int32_t> pids;
    for (const auto& r : rows) pids.push_back(r.pid);
    return pids;
}

std::vector<int32_t> numbersOf(const std::vector<RunningInstanceRow>& rows) {
    std::vector<int32_t> numbers;
    for (const auto& r : rows) numbers.push_back(r.spec.instanceId);
    return numbers;
}

// The file without its saved_at line, which holds the time of the save.
std::string withoutSaveTime(const std::string& text) {
    const size_t at = text.find("# saved_at=");
    if (at == std::string::npos) return text;
    return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
}

TEST(WindowSet, OrderAndNumbersOfTheSavedRows) {
    const struct {
        const char* what;
        std::vector<RunningInstanceRow> rows;
        int32_t self;
        std::vector<int32_t> pids;
        std::vector<int32_t> numbers;
    } cases[] = {
        {"from instance 0 with 1 and 2", {row(12, 2), row(10, 0), row(11, 1)}, 10, {10, 11, 12}, {0, 1, 2}},
        {"from instance 2 while 0 runs", {row(22, 2), row(20, 0)}, 22, {20, 22}, {0, 2}},
        {"two windows as 0", {row(31, 0), row(30, 0)}, 30, {31, 30}, {0, 1}},
        {"no 0: this window first", {row(41, 5), row(40, 7), row(42, 3)}, 40, {40, 42, 41}, {7, 3, 5}},
        {"no 0 and not listed", {row(51, 5), row(52, 3), row(53, 3)}, 99, {52, 53, 51}, {3, 4, 5}},
        {"a negative number", {row(60, 0), row(61, -4), row(62, 2)}, 60, {60, 61, 62}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RunningInstanceRow> ordered = orderedSnapshotRowsForSave(c.rows, c.self);
        EXPECT_EQ(pidsOf(ordered), c.pids);
        ensureUniqueInstanceIdsInOrderedSnapshot(ordered);
        EXPECT_EQ(numbersOf(ordered), c.numbers);
    }
    const struct {
        std::vector<int32_t> in, out;
    } numbering[] = {{{0, 1, 2}, {0, 1, 2}}, {{0, 3, 3}, {0, 3, 4}}, {{0, 5, -1}, {0, 5, 6}}, {{2, 2, 1}, {2, 3, 1}}};
    for (const auto& n : numbering) {
        std::vector<RunningInstanceRow> rows;
        for (int32_t id : n.in) rows.push_back(row(1, id));
        ensureUniqueInstanceIdsInOrderedSnapshot(rows);
        EXPECT_EQ(numbersOf(rows), n.out);
    }
}

TEST(WindowSet, ThisWindowOverlaidOnItsRow) {
    testenv::ScopedHome home;
    testenv::writeText(home.file(".ravlet-4.conf"), "bind_device_id = OWON,XDM1041,2452011,V4 \n");
    std::vector<RunningInstanceRow> rows = {row(7, 1)};
    rows[0].spec.bindDeviceId = "kept";
    overlaySelfTransportOnRunningRows(rows, 7, 2, "/dev/ttyUSB0", false, false, true, false, nullptr);
    EXPECT_EQ(rows[0].spec.instanceId, 2);
    EXPECT_EQ(rows[0].spec.port, "/dev/ttyUSB0");
    EXPECT_TRUE(rows[0].spec.fnirsi);
    EXPECT_EQ(rows[0].spec.bindDeviceId, "kept"); // an absent bound device keeps the row's
    // Not listed: appended, with the bound device of its own settings file.
    overlaySelfTransportOnRunningRows(rows, 8, 4, "", true, false, false, false, nullptr);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].pid, 8);
    EXPECT_EQ(rows[1].spec.bindDeviceId, "OWON,XDM1041,2452011,V4");
    const std::string bound = "UNI-T UT61E+,,0";
    overlaySelfTransportOnRunningRows(rows, 8, 4, "", true, false, false, false, &bound);
    EXPECT_EQ(rows[1].spec.bindDeviceId, bound);
}

// A save from instance 0 while two other windows run: one bound through its
// settings file with its rectangle in its device profile, one on Bluetooth LE
// with its rectangle in its own settings file.
TEST(WindowSet, SavedFileReadsBackWithLinksDevicesAndRectangles) {
    testenv::ScopedHome home;
    testenv::writeText(home.file(".ravlet-1.conf"), "window_pos_x=5\nbind_device_id=FNIRSI,FNB58,,0\n");
    testenv::writeText(home.file(".ravlet-FNB58.conf"),
                       "window_pos_x=300\nwindow_pos_y=40\nwindow_width=640\nwindow_height=480\n");
    testenv::writeText(home.file(".ravlet-2.conf"),
                       "window_pos_x=-20\nwindow_pos_y=x\nwindow_width=800\nwindow_height=600\n");
    const int32_t self = static_cast<int32_t>(::getpid());
    const ProcessSource source = [self] {
        return std::vector<ProgramProcess>{{self, {"mervane"}},
                                           {self + 1, {"mervane", "--instance", "1", "--fnirsi"}},
                                           {self + 2, {"mervane", "--instance", "2", "--ble"}},
                                           {self + 3, {"mervane", "--instance", "3"}}};
    };
    const std::string bound = "OWON,XDM1041,24\t52011,V4";
    std::string error;
    serialtest::OutputCapture capture;
    ASSERT_TRUE(saveRunningInstancesSnapshot(0, "/dev/my \"port\"", false, false, false, false, 10, 20, 1274, 775,
                                             &bound, error, source))
        << error;
    EXPECT_EQ(capture.out(), "Saved window set to " + startupInstancesPath() + " (4 windows)\n");

    const std::string text = testenv::readText(startupInstancesPath());
    EXPECT_EQ(withoutSaveTime(text), "# Mervane \xE2\x80\x94 saved window set (do not edit unless you know the format)\n"
                                     "v3\n"
                                     "0\tOWON,XDM1041,24 52011,V4\t--port \"/dev/my \\\"port\\\"\"\twin\t10\t20\t1274\t775\n"
                                     "1\tFNIRSI,FNB58,,0\t--fnirsi\twin\t300\t40\t640\t480\n"
                                     "2\t-\t--ble\twin\t-20\t0\t800\t600\n"
                                     "3\t-\t\n");
    const size_t savedAt = text.find("\n# saved_at=");
    ASSERT_NE(savedAt, std::string::npos);
    EXPECT_LE(std::llabs(std::atoll(text.c_str() + savedAt + 12) - static_cast<long long>(std::time(nullptr))), 60);

    std::vector<SnapshotDataRow> rows;
    ASSERT_TRUE(parseSnapshotFileDataRows(startupInstancesPath(), rows));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].bindDeviceId, "FNIRSI,FNB58,,0");
    EXPECT_EQ(stripSnapshotWinSuffix(rows[1].args), "--fnirsi");
    EXPECT_EQ(rows[3].instanceId, 3);
    EXPECT_EQ(rows[3].bindDeviceId, "");
    EXPECT_EQ(rows[3].args, "");

    const PrimaryLaunchFromSnapshot first = loadPrimaryLaunchFromSnapshot();
    EXPECT_TRUE(first.hasPort);
    EXPECT_EQ(first.port, "/dev/my \"port\"");
    EXPECT_EQ(first.bindDeviceId, "OWON,XDM1041,24 52011,V4");
    EXPECT_FALSE(first.ble);

    const struct {
        int32_t instance;
        bool valid;
        int32_t x, y, w, h;
    } rects[] = {{0, true, 10, 20, 1274, 775}, {1, true, 300, 40, 640, 480}, {2, true, -20, 0, 800, 600},
                 {3, false, 0, 0, 0, 0},       {9, false, 0, 0, 0, 0}};
    for (const auto& r : rects) {
        SCOPED_TRACE(r.instance);
        const SnapshotWindowRect rect = loadSnapshotWindowRectForInstance(r.instance);
        EXPECT_EQ(rect.valid, r.valid);
        if (!r.valid) continue;
        EXPECT_EQ(rect.x, r.x);
        EXPECT_EQ(rect.y, r.y);
        EXPECT_EQ(rect.width, r.w);
        EXPECT_EQ(rect.height, r.h);
    }
    EXPECT_FALSE(windowSetLastSavedHint().empty());
}

// Windows started without a link option that found their link by themselves,
// the set saved from another window: each row has the link its window keeps in
// its settings file for its own process. A value of another process, or none
// (a file of an older version), leaves the link of the command line.
TEST(WindowSet, RowsOfOtherWindowsCarryTheLinkTheyHaveInUse) {
    testenv::ScopedHome home;
    const int32_t self = static_cast<int32_t>(::getpid());
    const std::string meter = "Siglent Technologies,SDM3065X,SDM36GBQ6R0456,3.01.01.10";
    const auto published = [](int32_t pid, const char* options) {
        return std::string("link_in_use=") + std::to_string(pid) + " " + options + "\n";
    };
    // Two windows of number 0 share the base file, each with a line of its own.
    testenv::writeText(home.file(".ravlet.conf"),
                       "bind_device_id=" + meter + "\n" + published(self + 1, "--siglent") +
                           published(self + 5, "--unit"));
    testenv::writeText(home.file(".ravlet-2.conf"), published(self + 2, "--port \"/dev/tty ACM0\""));
    testenv::writeText(home.file(".ravlet-3.conf"), published(self + 99, "--ble")); // a window that ended
    testenv::writeText(home.file(".ravlet-4.conf"), "bind_device_id=FNIRSI,FNB58,,0\n");
    const ProcessSource windows = [self] {
        return std::vector<ProgramProcess>{{self + 1, {"mervane"}},
                                           {self + 2, {"mervane", "--instance", "2"}},
                                           {self + 3, {"mervane", "--instance", "3", "--unit"}},
                                           {self + 4, {"mervane", "--instance", "4"}},
                                           {self, {"mervane", "--instance", "5", "--fnirsi"}},
                                           {self + 5, {"mervane", "--bind-device", "FNIRSI,FNB48,,0"}}};
    };
    std::string error;
    serialtest::OutputCapture quiet;
    ASSERT_TRUE(
        saveRunningInstancesSnapshot(5, "", false, false, true, false, 0, 0, 50, 50, nullptr, error, windows))
        << error;
    const std::string header =
        "# Mervane \xE2\x80\x94 saved window set (do not edit unless you know the format)\nv3\n";
    const std::string firstRow = "0\t" + meter + "\t--siglent\n";
    EXPECT_EQ(withoutSaveTime(testenv::readText(startupInstancesPath())),
              header + firstRow + "1\tFNIRSI,FNB48,,0\t--unit\n" +
                  "2\t-\t--port \"/dev/tty ACM0\"\n"
                  "3\t-\t--unit\n"
                  "4\tFNIRSI,FNB58,,0\t\n"
                  "5\t-\t--fnirsi\n");
    // The first window takes the meter back at the next start.
    const PrimaryLaunchFromSnapshot first = loadPrimaryLaunchFromSnapshot();
    EXPECT_TRUE(first.siglent);
    EXPECT_EQ(first.bindDeviceId, meter);
}

// Windows of number 0 share the base file, whose bound device is the
// instrument of whichever connected last: each row names what its own window
// says it holds, and a window that says nothing (an older version, one that
// ended) gets the file's bound device as before.
TEST(WindowSet, RowsOfOtherWindowsNameTheInstrumentTheirWindowHolds) {
    testenv::ScopedHome home;
    const int32_t self = static_cast<int32_t>(::getpid());
    const std::string last = "Siglent Technologies,SDM3055,SDM35HBQ1R0123,1.01.01.25";
    const std::string xdm = "OWON,XDM1041,2452011,V4.3.0,3";
    const auto own = [](int32_t pid, const std::string& value) {
        return std::string(kInstrumentInUseKey) + "=" + instrumentInUseValue(pid, value) + "\n";
    };
    testenv::writeText(home.file(".ravlet.conf"),
                       "bind_device_id=" + last + "\n" + own(self + 1, xdm) + own(self + 2, "") +
                           "link_in_use=" + std::to_string(self + 3) + " --siglent\n" + "window_place=" +
                           std::to_string(self + 3) + " 0 0 800 950\n" + own(self + 99, xdm) +
                           own(self + 5, xdm));
    const struct {
        int32_t pid;
        std::vector<std::string> commandLine;
        std::string bound;
    } windows[] = {
        {self + 1, {"mervane"}, xdm},                       // holds the XDM1041
        {self + 2, {"mervane"}, ""},                        // holds none
        {self + 3, {"mervane"}, last},                      // an older window: place and link, no instrument
        {self + 4, {"mervane"}, last},                      // only an ended window's line is there
        {self + 5, {"mervane", "--bind-device", "FNIRSI,FNB58,,0"}, "FNIRSI,FNB58,,0"}, // its command line
    };
    const ProcessSource source = [&] {
        std::vector<ProgramProcess> list;
        for (const auto& w : windows) list.push_back({w.pid, w.commandLine});
        return list;
    };
    const std::vector<RunningInstanceRow> rows = collectRunningInstanceRows(source);
    ASSERT_EQ(rows.size(), std::size(windows));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(windows[i].pid - self);
        EXPECT_EQ(rows[i].pid, windows[i].pid);
        EXPECT_EQ(rows[i].spec.bindDeviceId, windows[i].bound);
    }

    // The line as written and read: the first of its process's own counts.
    const struct {
        const char* text;
        std::optional<std::string> instrument;
    } lines[] = {
        {"instrument_in_use=4242 OWON,XDM1041,2452011,V4.3.0,3\n", "OWON,XDM1041,2452011,V4.3.0,3"},
        {" instrument_in_use = 4242  PLD,USB-C Meter,AAAA,0 \r\n", "PLD,USB-C Meter,AAAA,0"},
        {"instrument_in_use=4242\ninstrument_in_use=4242 OWON,XDM1041,,0\n", ""},
        {"instrument_in_use=4243 OWON,XDM1041,,0\n", std::nullopt},
        {"instrument_in_use=04242 OWON,XDM1041,,0\n", std::nullopt},
        {"bind_device_id=OWON,XDM1041,,0\nlink_in_use=4242 --siglent\n", std::nullopt},
    };
    for (const auto& l : lines)
        EXPECT_EQ(instrumentInUseInSettings(l.text, 4242), l.instrument) << l.text;
    EXPECT_EQ(instrumentInUseValue(7, ""), "7");
    EXPECT_EQ(instrumentInUseValue(7, " FNIRSI,FNB58,,0\n"), "7 FNIRSI,FNB58,,0");
}

TEST(WindowSet, LinkInUseIsTakenOnlyFromItsOwnProcess) {
    const struct {
        const char* value;
        int32_t pid;
        const char* link; // as a row writes it; null: not taken
    } cases[] = {
        {"4242 --siglent", 4242, "--siglent"},
        {" 4242\t--unit ", 4242, "--unit"},
        {"4242 --port \"/dev/my port\"", 4242, "--port \"/dev/my port\""},
        {"4242 --instance 0 --bind-device x --ble", 4242, "--ble"},
        {"4242 --siglent", 4243, nullptr},
        {"04242 --siglent", 4242, nullptr},
        {"4242", 4242, nullptr},
        {"4242 --instance 0", 4242, nullptr},
        {"--siglent", 4242, nullptr},
        {"", 4242, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::optional<LaunchSpec> link = linkInUseOfProcess(c.value, c.pid);
        ASSERT_EQ(link.has_value(), c.link != nullptr);
        if (!link) continue;
        EXPECT_EQ(linkOptionText(*link), c.link);
        EXPECT_EQ(link->instanceId, 0);
        EXPECT_EQ(link->bindDeviceId, "");
        EXPECT_EQ(linkInUseOfProcess(linkInUseValue(c.pid, *link), c.pid)->port, link->port);
    }
    // Whose line it is, whatever its options: the id as written that begins its value.
    const struct {
        const char* line;
        std::optional<int32_t> pid;
    } lines[] = {
        {"link_in_use=4242 --siglent", 4242},
        {" link_in_use =4242\r", 4242},
        {"link_in_use=4242 --instance 0", 4242},
        {"link_in_use=04242 --siglent", std::nullopt},
        {"link_in_use=-4242 --siglent", std::nullopt},
        {"link_in_use=+4242 --siglent", std::nullopt},
        {"link_in_use=99999999999 --siglent", std::nullopt},
        {"link_in_use=--siglent", std::nullopt},
        {"bind_device_id=4242 --siglent", std::nullopt},
        {"link_in_use", std::nullopt},
    };
    for (const auto& l : lines)
        EXPECT_EQ(linkInUseLineProcess(l.line), l.pid) << l.line;
    EXPECT_EQ(linkInUseValue(7, LaunchSpec{}), "");
    LaunchSpec usbtmc;
    usbtmc.siglent = true;
    EXPECT_EQ(linkInUseValue(7, usbtmc), "7 --siglent");
}

// Whatever a bound device's identity holds, the reader takes it back as the
// bound device, with the row's own option text beside it.
TEST(WindowSet, EveryBoundDeviceReadsBackAsWritten) {
    testenv::ScopedHome home;
    const int32_t self = static_cast<int32_t>(::getpid());
    const struct {
        const char* identity;
        const char* field; // as written
    } cases[] = {
        {"FNIRSI,FNB58,,0", "FNIRSI,FNB58,,0"},
        {"--instance 0 BDM (BLE)", "\"--instance 0 BDM (BLE)\""},
        {"\"Q\" \\ (BLE)", "\"\\\"Q\\\" \\\\ (BLE)\""},
        {"-", "\"-\""},
        {"_", "\"_\""},
        {"-x (BLE)", "-x (BLE)"},
        {"a \"b\" (BLE)", "a \"b\" (BLE)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        const std::string identity = c.identity;
        const ProcessSource windows = [self, identity] {
            return std::vector<ProgramProcess>{
                {self, {"mervane"}},
                {self + 1, {"mervane", "--instance", "1", "--ble", "--bind-device", identity}}};
        };
        std::string error;
        serialtest::OutputCapture quiet;
        ASSERT_TRUE(saveRunningInstancesSnapshot(0, "", false, false, false, false, 0, 0, 500, 500, nullptr,
                                                 error, windows));
        EXPECT_NE(
            testenv::readText(startupInstancesPath()).find(std::string("\n1\t") + c.field + "\t--ble\n"),
            std::string::npos)
            << testenv::readText(startupInstancesPath());
        std::vector<SnapshotDataRow> rows;
        ASSERT_TRUE(parseSnapshotFileDataRows(startupInstancesPath(), rows));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].bindDeviceId, c.identity);
        EXPECT_EQ(rows[1].args, "--ble");
    }
}

// A port with a control character is left out of every row, whether it is
// this window's or on another window's command line, and said once; the row's
// other fields and its rectangle read back as written. A bound device's
// control characters become blanks.
TEST(WindowSet, NoRowCarriesAControlCharacter) {
    testenv::ScopedHome home;
    const int32_t self = static_cast<int32_t>(::getpid());
    const char* const controls[] = {"\t", "\r", "\n", "\x01", "\x1b", "\x7f"};
    for (const char* control : controls) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(*control)));
        const std::string port = std::string("/dev/ttyUSB") + control + "9";
        const ProcessSource windows = [&] {
            return std::vector<ProgramProcess>{{self, {"mervane"}},
                                               {self + 1, {"mervane", "--instance", "1", "--port", "1" + port}}};
        };
        const std::string bound = std::string("OWON,XDM1041,24") + control + "52011,V4";
        for (int save = 0; save < 2; ++save) {
            std::string error;
            serialtest::OutputCapture capture;
            ASSERT_TRUE(saveRunningInstancesSnapshot(0, "0" + port, false, false, false, false, 10, 20, 300, 200,
                                                     &bound, error, windows))
                << error;
            // Said in the first save only, once for each port.
            const std::string err = capture.err(), phrase = "out of the window set: it holds a control character";
            EXPECT_EQ(serialtest::countLines(err, phrase), save == 0 ? 2 : 0) << err;
        }
        const std::string text = withoutSaveTime(testenv::readText(startupInstancesPath()));
        EXPECT_EQ(text.substr(text.find("\nv3\n") + 4), "0\tOWON,XDM1041,24 52011,V4\t\twin\t10\t20\t300\t200\n"
                                                          "1\t-\t\n");
        EXPECT_EQ(loadPrimaryLaunchFromSnapshot().bindDeviceId, "OWON,XDM1041,24 52011,V4");
        const SnapshotWindowRect rect = loadSnapshotWindowRectForInstance(0);
        EXPECT_TRUE(rect.valid);
        EXPECT_EQ(rect.height, 200);
    }
}

TEST(WindowSet, RowsWithoutLinkAndSmallWindowsReadBackWhole) {
    testenv::ScopedHome home;
    const ProcessSource onlySelf = [] {
        return std::vector<ProgramProcess>{{static_cast<int32_t>(::getpid()), {"mervane"}}};
    };
    std::string error;
    serialtest::OutputCapture capture;
    // No link and no port: the option text is empty; the rectangle is kept.
    ASSERT_TRUE(saveRunningInstancesSnapshot(0, "", false, false, false, false, 1, 2, 300, 200, nullptr, error,
                                             onlySelf));
    EXPECT_NE(testenv::readText(startupInstancesPath()).find("\n0\t-\t\twin\t1\t2\t300\t200\n"), std::string::npos);
    SnapshotWindowRect rect = loadSnapshotWindowRectForInstance(0);
    EXPECT_TRUE(rect.valid);
    EXPECT_EQ(rect.width, 300);
    EXPECT_EQ(loadPrimaryLaunchFromSnapshot().port, "");
    // A window of 99 pixels keeps no rectangle.
    ASSERT_TRUE(saveRunningInstancesSnapshot(0, "", false, false, false, false, 1, 2, 99, 200, nullptr, error,
                                             onlySelf));
    EXPECT_FALSE(loadSnapshotWindowRectForInstance(0).valid);
}

TEST(WindowSet, ReaderTakesAllThreeVersionsLeniently) {
    testenv::ScopedHome home;
    const struct {
        const char* what;
        const char* text;
        std::vector<std::vector<std::string>> rows; // number, bound device, option text
    } cases[] = {
        {"rows before the header", "0\t-\t--ble\nv3\n", {}},
        {"v2 rows have no bound device", "v2\n0\t--ble\n4\t--port \"/dev/x\"\n", {{"0", "", "--ble"}, {"4", "", "--port \"/dev/x\""}}},
        {"v1 likewise", "# old\nv1\n2\t--unit\n", {{"2", "", "--unit"}}},
        {"v3 row of number and link only", "v3\n3\t--ble\n", {{"3", "", "--ble"}}},
        {"v3 placeholders", "v3\n1\t_\t--siglent\n2\t-\t--fnirsi\n", {{"1", "", "--siglent"}, {"2", "", "--fnirsi"}}},
        {"lines skipped", "v3\n\n# comment\nno tab here\nx\t-\t--ble\n", {{"0", "", "--ble"}}},
        {"CRLF lines", "v3\r\n5\tUNIT,UT61E+,,0\t--unit\r\n", {{"5", "UNIT,UT61E+,,0", "--unit"}}},
        {"bound device, no option text", "v3\n6\tOWON,XDM1041,1,V4\n", {{"6", "OWON,XDM1041,1,V4", ""}}},
        {"header switches back", "v3\n1\tB\t--ble\nv2\n2\tB\t--ble\n", {{"1", "B", "--ble"}, {"2", "", "B\t--ble"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::writeText(startupInstancesPath(), c.text);
        std::vector<SnapshotDataRow> rows = {SnapshotDataRow{}};
        ASSERT_TRUE(parseSnapshotFileDataRows(startupInstancesPath(), rows));
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(std::to_string(rows[i].instanceId), c.rows[i][0]);
            EXPECT_EQ(rows[i].bindDeviceId, c.rows[i][1]);
            EXPECT_EQ(rows[i].args, c.rows[i][2]);
        }
    }
    std::vector<SnapshotDataRow> rows = {SnapshotDataRow{}};
    EXPECT_FALSE(parseSnapshotFileDataRows(home.file("missing"), rows));
    EXPECT_TRUE(rows.empty());
}

// A window-set file that is not a small regular file is refused at once: the
// window starts without the set (the first read used to wait for ever on a
// FIFO, or fill the memory with a huge file) and says so once.
TEST(WindowSet, AFifoOrAHugeFileIsNoWindowSet) {
    for (const bool isFifo : {true, false}) {
        SCOPED_TRACE(isFifo ? "FIFO" : "larger than 1 MiB");
        testenv::ScopedHome home;
        const std::string path = startupInstancesPath();
        const auto fifo =
            testenv::refusedFileAt(path, isFifo, "# saved_at=1700000000\nv3\n0\t-\t--ble\n1\t-\t--unit\n");
        serialtest::OutputCapture capture;
        std::vector<SnapshotDataRow> rows;
        EXPECT_FALSE(parseSnapshotFileDataRows(path, rows));
        EXPECT_TRUE(rows.empty());
        EXPECT_FALSE(loadPrimaryLaunchFromSnapshot().ble);
        EXPECT_FALSE(loadSnapshotWindowRectForInstance(0).valid);
        EXPECT_EQ(windowSetLastSavedHint(), "");
        RelaunchEnvironment environment;
        environment.pauseMs = 0;
        environment.processes = [] { return std::vector<ProgramProcess>{}; };
        int started = 0;
        environment.start = [&started](const std::vector<std::string>&, std::string&) {
            return ++started > 0;
        };
        restoreSiblingInstancesFromSnapshot(environment);
        EXPECT_EQ(started, 0);
        if (fifo) {
            EXPECT_FALSE(fifo->someoneWasStuck());
        }
        EXPECT_EQ(serialtest::countLines(capture.err(), testenv::refusalMessage(path, isFifo)), 1)
            << capture.err();
    }
}

TEST(WindowSet, SavedRectangleRules) {
    testenv::ScopedHome home;
    const struct {
        const char* suffix;
        bool valid;
    } cases[] = {{"\twin\t10\t20\t100\t100", true},  {"\twin\t10\t20\t100\t99", false},
                 {"\twin\t10\t20\t99\t100", false},  {"\twin\t10\t20\t100", false},
                 {"\twin\t-5\t-6\t800\t600", true},  {"\twin\tx\t20\t100\t100", false},
                 {"\twin\t1 2 300 400", true},       {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        testenv::writeText(startupInstancesPath(), std::string("v3\n7\t-\t--ble") + c.suffix + "\n");
        EXPECT_EQ(loadSnapshotWindowRectForInstance(0).valid, c.valid);
        EXPECT_EQ(loadSnapshotWindowRectForInstance(7).valid, c.valid);
    }
    // Instance 0 takes the first row whatever its number; others the first row with theirs.
    testenv::writeText(startupInstancesPath(), "v3\n5\t-\t--ble\twin\t1\t1\t101\t101\n4\t-\t\twin\t2\t2\t102\t102\n"
                                               "4\t-\t--unit\twin\t3\t3\t103\t103\n");
    EXPECT_EQ(loadSnapshotWindowRectForInstance(0).width, 101);
    EXPECT_EQ(loadSnapshotWindowRectForInstance(4).width, 102);
    EXPECT_EQ(loadSnapshotWindowRectForInstance(5).width, 101);
}

TEST(WindowSet, LastSavedHint) {
    testenv::ScopedHome home;
    EXPECT_EQ(windowSetLastSavedHint(), "");
    testenv::writeText(startupInstancesPath(), "# saved_at=0\nv3\n");
    EXPECT_EQ(windowSetLastSavedHint(), "");
    testenv::writeText(startupInstancesPath(), "# Mervane\n  # saved_at=1700000000x\nv3\n");
    const std::time_t when = 1700000000;
    std::tm local{};
    localtime_r(&when, &local);
    char expected[64];
    std::strftime(expected, sizeof(expected), "Last saved: %Y-%m-%d %H:%M", &local);
    EXPECT_EQ(windowSetLastSavedHint(), expected);
}

TEST(WindowSet, FailedWriteIsToldNeverPrintedAsSaved) {
    testenv::ScopedHome home;
    testenv::writeText(startupInstancesPath(), "v3\n0\t-\t--ble\n");
    const ProcessSource none = [] { return std::vector<ProgramProcess>{}; };
    setAtomicWriteHookForTesting([](AtomicWriteStep step) { return step == AtomicWriteStep::Rename ? ENOSPC : 0; });
    std::string error;
    serialtest::OutputCapture capture;
    EXPECT_FALSE(saveRunningInstancesSnapshot(0, "", false, false, false, false, 0, 0, 500, 500, nullptr, error, none));
    setAtomicWriteHookForTesting({});
    EXPECT_EQ(error.rfind("Could not write " + startupInstancesPath() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_EQ(capture.out().find("Saved window set"), std::string::npos);
    EXPECT_EQ(testenv::readText(startupInstancesPath()), "v3\n0\t-\t--ble\n"); // the old set is intact

    testenv::ScopedHome unset(testenv::ScopedHome::Mode::Unset);
    EXPECT_FALSE(saveRunningInstancesSnapshot(0, "", false, false, false, false, 0, 0, 500, 500, nullptr, error, none));
    EXPECT_EQ(error, "Could not write the window set: HOME is not set");
}

TEST(WindowSet, SettingsReaders) {
    testenv::ScopedHome home;
    const std::string path = home.file("s.conf");
    const struct {
        const char* text;
        bool found;
        int32_t x, y, w, h;
    } cases[] = {
        {"window_pos_x=7\nwindow_pos_y=8\nwindow_width=640\nwindow_height=480\n", true, 7, 8, 640, 480},
        // Blanks around key and value are no part of them; a number followed by other text is not read.
        {" window_width = 640 \nwindow_height=480\nwindow_height=100\n", true, 0, 0, 640, 100},
        {"window_width=640px\nwindow_height=480\n", false, 0, 0, -1, 480},
        {"window_width=640\nwindow_height=99\n", false, 0, 0, 640, 99},
        {"window_width=640\n", false, 0, 0, 640, -1},
        {"window_width=99999999999\nwindow_height=480\n", false, 0, 0, -1, 480},
        {"window_pos_x=abc\nwindow_width=200\nwindow_height=200\n", true, 0, 0, 200, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testenv::writeText(path, c.text);
        int32_t x = -1, y = -1, w = -1, h = -1;
        EXPECT_EQ(parseWindowFromRavletConfig(path, x, y, w, h), c.found);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
    int32_t x = -1, y = -1, w = -1, h = -1;
    EXPECT_FALSE(parseWindowFromRavletConfig(home.file("missing"), x, y, w, h));
    EXPECT_EQ(x, -1);

    testenv::writeText(path, "bind_device_idx=no\n bind_device_id =  \n bind_device_id=second\n");
    EXPECT_EQ(readBindDeviceIdFromConfig(path), "");
    testenv::writeText(path, "a=b\nbind_device_id= OWON,XDM1041,1,V4 \r\n");
    EXPECT_EQ(readBindDeviceIdFromConfig(path), "OWON,XDM1041,1,V4");
    EXPECT_EQ(readBindDeviceIdFromConfig(home.file("missing")), "");
}

} // namespace
