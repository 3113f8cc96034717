// The link a window has in use, kept in its own settings file for the other
// windows' saves: every link the window switches on by itself, without a
// command-line option, reaches the row that another window's save collects for
// it, and leaves it again when the window no longer uses it.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error_log.h"
#include "base/test_hooks.h"
#include "instances/window_set.h"
#include "base/settings_line.h"
#include "platform/atomic_file.h"
#include "sim/sim_registry.h"
#include "sim/usbtmc_meter_sim.h"
#include "sim/usbtmc_socket_server.h"
#include "tests/serial/output_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"
#include "window/settings_keys.h"

namespace {

using wt::WindowHarness;

// A window's row as another window's save collects it: from its process (this
// one, unless another is named), whose command line names its number and no link.
LaunchSpec rowForOtherWindows(int32_t instance = 0, int32_t pid = static_cast<int32_t>(::getpid())) {
    const std::vector<RunningInstanceRow> rows = collectRunningInstanceRows([pid, instance] {
        return std::vector<ProgramProcess>{{pid, {"mervane", "--instance", std::to_string(instance)}}};
    });
    return rows.empty() ? LaunchSpec{} : rows.front().spec;
}

// The lines of the link in use in a settings file, in file order.
std::vector<std::string> linkInUseLines(const std::string& path) {
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(testenv::readText(path)))
        if (line.rfind("link_in_use=", 0) == 0) lines.push_back(line);
    return lines;
}

// This window's line of the instrument it holds, while it holds none: the
// window keeps it beside the line of the link in use.
std::string holdsNoInstrument() {
    return std::string(kInstrumentInUseKey) + "=" + instrumentInUseValue(static_cast<int32_t>(::getpid()), "") +
           "\n";
}

// A process id that no process carries: that of a child that has ended.
int32_t endedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<int32_t>(child);
}

// Frames until the row that other windows collect has this link (as a row writes it).
bool rowReaches(WindowHarness& h, const std::string& link, int32_t instance = 0) {
    return wt::waitFor(
        [&] {
            h.holdProbe();
            h.updateWithCheckDue();
            return linkOptionText(rowForOtherWindows(instance)) == link;
        },
        10000);
}

TEST(LinkInUse, LinksTheWindowSwitchesOnByItselfReachItsRowForOtherWindows) {
    sim::SimPort meter;
    ASSERT_TRUE(meter.start(sim::findSimInstrument("owon-xdm1041")->make())) << meter.error();
    // A meter of this kind is plugged in after the window started.
    const auto plugIn = [](std::atomic<bool> WindowHarness::*plugged, const char* link) {
        return [plugged, link](WindowHarness& h) {
            (h.*plugged) = true;
            return std::string(link);
        };
    };
    const struct {
        const char* what;
        bool usbtmcAtStart;
        std::function<std::string(WindowHarness&)> switchOn; // returns the link as the row writes it
    } cases[] = {
        {"USBTMC meter found at start", true, [](WindowHarness&) { return std::string("--siglent"); }},
        {"USBTMC meter plugged in", false, plugIn(&WindowHarness::siglentAttached, "--siglent")},
        {"FNIRSI meter plugged in", false, plugIn(&WindowHarness::fnirsiAttached, "--fnirsi")},
        {"UNI-T meter plugged in", false, plugIn(&WindowHarness::unitAttached, "--unit")},
        {"Bluetooth LE switched on in the column", false,
         [](WindowHarness& h) {
             h.ui->bleEnabled = true;
             return std::string("--ble");
         }},
        {"a port that serial auto-connect found", false,
         [&meter](WindowHarness& h) {
             const std::string path = h.devices.addPort("ttyACM0", meter.path());
             std::lock_guard<std::mutex> lock(h.ui->presenceMutex);
             h.ui->presenceSerialPorts = {path};
             return "--port " + quoteOptionValue(path);
         }},
    };
    const std::string pid = std::to_string(::getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowHarness h(false, c.usbtmcAtStart);
        h.usbtmc.worker.behaviour.connects = true;
        h.fnirsi.worker.behaviour.connects = true;
        h.unitHid.worker.behaviour.connects = true;
        h.ble.worker.behaviour.connects = true;
        testenv::writeText(h.ui->baseConfigPath, "keep=1\n");
        EXPECT_EQ(linkOptionText(rowForOtherWindows()), "");
        const std::string link = c.switchOn(h);
        EXPECT_TRUE(rowReaches(h, link)) << testenv::readText(h.ui->baseConfigPath);
        // The link the window's own save writes for it; the file's other lines are kept.
        EXPECT_EQ(linkOptionText(h.ui->windowSetSelf()), link);
        EXPECT_EQ(readConfigKeyValue(h.ui->baseConfigPath, kLinkInUseKey), pid + " " + link);
        EXPECT_NE(testenv::readText(h.ui->baseConfigPath).find("keep=1\n"), std::string::npos);
        h.serial.stop();
    }
}

TEST(LinkInUse, GoesWithTheLinkAndOutlivesAWholeFileSave) {
    WindowHarness h;
    h.ble.worker.behaviour.connects = true;
    h.ui->bleEnabled = true;
    ASSERT_TRUE(rowReaches(h, "--ble"));
    h.ui->saveConfig(); // the window's own file is the current one: rewritten whole
    EXPECT_EQ(linkOptionText(rowForOtherWindows()), "--ble");

    h.ui->bleEnabled = false;
    EXPECT_TRUE(rowReaches(h, ""));
    EXPECT_EQ(testenv::readText(h.ui->baseConfigPath).find("link_in_use="), std::string::npos)
        << testenv::readText(h.ui->baseConfigPath);

    // Under another instance number, the file of that number is told.
    h.ui->setInstanceId(3);
    h.ui->bleEnabled = true;
    EXPECT_TRUE(rowReaches(h, "--ble", 3));
}

// Auto-connect that only tries a port (the adapter is silent, the link still
// looks for an instrument there) names no link: the window would come back tied
// to that adapter and search no more. A port given with --port is the link
// from the start; one found by auto-connect once an instrument was identified
// there (see the first test).
TEST(LinkInUse, APortIsTheLinkOnlyWhenGivenOrOnceAnInstrumentIsIdentifiedOnIt) {
    const struct {
        const char* what;
        bool given;
        bool named;
    } cases[] = {
        {"a silent adapter that auto-connect tries", false, false},
        {"a silent adapter given with --port", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowHarness h;
        sim::SimPort adapter;
        ASSERT_TRUE(adapter.start(std::make_unique<wt::SilentInstrument>())) << adapter.error();
        const std::string path = h.devices.addPort("ttyUSB0", adapter.path());
        {
            std::lock_guard<std::mutex> lock(h.ui->presenceMutex);
            h.ui->presenceSerialPorts = {path};
        }
        if (c.given) h.ui->setForcedPort(path);
        const std::string link = c.named ? "--port " + quoteOptionValue(path) : "";
        // Looked at only while the link runs on the port without an instrument.
        const auto trying = [&] { return h.serial.running.load() && h.state.getDeviceId().empty(); };
        ASSERT_TRUE(wt::waitFor([&] {
            h.holdProbe();
            h.updateWithCheckDue();
            if (!trying()) return false;
            const std::string self = linkOptionText(h.ui->windowSetSelf());
            const std::string row = linkOptionText(rowForOtherWindows());
            if (!trying()) return false;
            EXPECT_EQ(self, link);
            EXPECT_EQ(row, link);
            return true;
        }));
        h.serial.stop();
    }
}

// An identity belongs to the link that read it from its instrument. The USBTMC
// link leaves its meter's identity on show when it stops, and a Bluetooth LE
// scan that finds nothing does not clear it; a silent adapter that auto-connect
// then tries holds no instrument all the same. The serial link asks it for its
// identity as on any port (and never polls it), and the window names no port as
// its link, lists no meter of its own and keeps the serial meter it remembers;
// a window set saved meanwhile starts the next run on no port.
TEST(LinkInUse, AnIdentityAnotherLinkLeftIdentifiesNoPort) {
    constexpr const char* kUsbtmcMeter = "Siglent Technologies,SDM3065X,SDM36GBQ6R0456,3.01.01.10";
    constexpr const char* kRememberedMeter = "2UUL,2UUL - POWERMAC,A1B2C3,0";
    testenv::ScopedHome home;
    // The window's USBTMC link reaches the meter on this socket.
    testenv::ScopedEnv socket(testhooks::kUsbtmcSocket, home.file("usbtmc.sock").c_str());
    sim::UsbtmcSocketServer usbtmcMeter;
    ASSERT_TRUE(usbtmcMeter.start(home.file("usbtmc.sock"), sim::makeSiglentSdm3065xUsbtmc()))
        << usbtmcMeter.error();
    WindowHarness h(false, true); // the USBTMC meter is attached at start
    h.usbtmc.real = true;
    sim::SimPort adapter;
    ASSERT_TRUE(adapter.start(std::make_unique<wt::SilentInstrument>())) << adapter.error();
    const std::string path = h.devices.addPort("ttyUSB0", adapter.path());
    {
        std::lock_guard<std::mutex> lock(h.ui->presenceMutex);
        h.ui->presenceSerialPorts = {path};
    }
    serialtest::OutputCapture capture;
    const auto frame = [&] {
        h.holdProbe();
        h.updateWithCheckDue();
    };

    // The USBTMC meter connected, then no longer seen (so nothing switches it on again).
    ASSERT_TRUE(wt::waitFor([&] {
        frame();
        return h.usbtmc.status.load() == LinkStatus::Connected && h.state.getDeviceId() == kUsbtmcMeter;
    }));
    h.siglentAttached = false;
    ASSERT_TRUE(wt::waitFor([&] {
        frame();
        return !h.ui->siglentPresent.load();
    }));
    // Bluetooth LE on: the USBTMC link stops and leaves its identity on show.
    h.ui->bleEnabled = true;
    frame();
    ASSERT_FALSE(h.usbtmc.running.load());
    ASSERT_EQ(h.state.getDeviceId(), kUsbtmcMeter);
    // A serial meter remembered since (a 2UUL meter, found again by its port).
    h.ui->lastUulPowermacReconnectPort = h.devices.dev() + "/ttyACM7";
    h.ui->lastUulPowermacReconnectDeviceId = kRememberedMeter;
    // Bluetooth LE off again, without a meter: auto-connect tries the silent adapter.
    h.ui->bleEnabled = false;
    ASSERT_TRUE(wt::waitFor([&] {
        frame();
        return h.serial.running.load();
    }));
    ASSERT_EQ(h.state.getDeviceId(), kUsbtmcMeter);

    // The window, while the link tries the adapter.
    const auto trying = [&] { return h.serial.running.load() && h.state.getDeviceId() == kUsbtmcMeter; };
    const auto windowNamesNoPort = [&] {
        frame();
        const std::string self = linkOptionText(h.ui->windowSetSelf());
        const std::string row = linkOptionText(rowForOtherWindows());
        const std::vector<OpenMeterItem> items = h.ui->openMeterItems();
        const std::string remembered = h.ui->lastUulPowermacReconnectDeviceId;
        ASSERT_TRUE(trying()) << "the link left the adapter while the window was read";
        EXPECT_EQ(self, "");
        EXPECT_EQ(row, "");
        for (const OpenMeterItem& item : items)
            EXPECT_NE(item.id, "own-serial") << item.label;
        EXPECT_EQ(remembered, kRememberedMeter);
    };
    // Once the link asks the adapter for an identity.
    ASSERT_TRUE(wt::waitFor([&] {
        frame();
        return serialtest::countLines(adapter.receivedText(), "*IDN?") >= 1;
    }));
    ASSERT_TRUE(trying());
    ASSERT_NO_FATAL_FAILURE(windowNamesNoPort());

    // A window set saved now: its first row starts the next run on no port.
    std::string error;
    ASSERT_TRUE(h.ui->saveStartupWindowSet(error)) << error;
    ASSERT_TRUE(trying());
    const PrimaryLaunchFromSnapshot next = loadPrimaryLaunchFromSnapshot();
    EXPECT_FALSE(next.hasPort) << next.port;

    // The link asks for an identity five times, as on any port, and polls nothing.
    ASSERT_TRUE(wt::waitFor([&] {
        frame();
        return serialtest::countLines(adapter.receivedText(), "*IDN?") >= 5 || !trying();
    }));
    ASSERT_TRUE(trying()) << "the link left the adapter before it finished asking";
    const std::string asked = adapter.receivedText();
    EXPECT_EQ(serialtest::countLines(asked, "*IDN?"), 5) << asked;
    EXPECT_EQ(asked.find("MEAS?"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("FUNC?"), std::string::npos) << asked;
    EXPECT_EQ(capture.err().find("Identified:"), std::string::npos) << capture.err();
    ASSERT_NO_FATAL_FAILURE(windowNamesNoPort());
    h.serial.stop();
}

// A write of the line that fails (a full disk here) leaves the line to be
// written: the failure is said once, on standard error and in the error log,
// the write is not tried in every frame, and the next try puts the line there.
TEST(LinkInUse, AFailedWriteIsSaidOnceAndTriedAgainLater) {
    WindowHarness h;
    const std::string kept = "keep=1\n" + holdsNoInstrument();
    testenv::writeText(h.ui->baseConfigPath, kept);
    const std::string logPath = testenv::home() + "/link-in-use-error.log";
    ASSERT_TRUE(openErrorLog(logPath));
    std::atomic<int> attempts{0};
    std::atomic<bool> diskFull{true};
    setAtomicWriteHookForTesting([&](AtomicWriteStep step) {
        if (step == AtomicWriteStep::CreateTemp) ++attempts;
        return diskFull.load() && step == AtomicWriteStep::Rename ? ENOSPC : 0;
    });
    struct Unhook {
        ~Unhook() {
            setAtomicWriteHookForTesting({});
            closeErrorLog();
        }
    } unhook;
    const std::string line = "link_in_use=" + std::to_string(::getpid()) + " --ble";
    const std::string said = "Could not record the link in use in " + h.ui->baseConfigPath;
    {
        serialtest::OutputCapture capture;
        h.ble.worker.behaviour.connects = true;
        h.ui->bleEnabled = true;
        ASSERT_TRUE(wt::waitFor([&] {
            h.ui->update();
            return attempts.load() > 0;
        }));
        const int64_t failedNs = steadyNowNs();
        EXPECT_GT(h.ui->linkInUseRetryAtNs.value_or(0), failedNs);
        // Not in every frame: the frames of the next second leave the file alone.
        for (int frame = 0; frame < 20 && steadyNowNs() - failedNs < 1'000'000'000; ++frame)
            h.ui->update();
        EXPECT_EQ(attempts.load(), 1);
        EXPECT_EQ(testenv::readText(h.ui->baseConfigPath), kept);
        // Its time come, the next try fails too, and is not said again.
        h.ui->linkInUseRetryAtNs = steadyNowNs();
        h.ui->update();
        EXPECT_EQ(attempts.load(), 2);
        EXPECT_EQ(serialtest::countLines(capture.err(), said), 1) << capture.err();
    }
    EXPECT_EQ(serialtest::countLines(testenv::readText(logPath), said), 1) << testenv::readText(logPath);

    // The disk has room again: the next try writes the line.
    diskFull = false;
    h.ui->linkInUseRetryAtNs = steadyNowNs();
    h.ui->update();
    EXPECT_EQ(testenv::readText(h.ui->baseConfigPath), kept + line + "\n");
    EXPECT_EQ(linkOptionText(rowForOtherWindows()), "--ble");
    h.ui->bleEnabled = false;
    h.ui->update();
}

// A run of failed writes ends when the line is no longer to be written: the
// link went back to what the file holds. A failure for the next link begins a
// new run, and is said again.
TEST(LinkInUse, ALinkBackAtWhatTheFileHoldsEndsARunOfFailures) {
    WindowHarness h;
    const std::string kept = "keep=1\n" + holdsNoInstrument();
    testenv::writeText(h.ui->baseConfigPath, kept);
    h.ui->update(); // no link: the file already says so
    const std::string logPath = testenv::home() + "/link-in-use-error.log";
    ASSERT_TRUE(openErrorLog(logPath));
    std::atomic<int> attempts{0};
    setAtomicWriteHookForTesting([&](AtomicWriteStep step) {
        if (step == AtomicWriteStep::CreateTemp) ++attempts;
        return step == AtomicWriteStep::Rename ? ENOSPC : 0;
    });
    struct Unhook {
        ~Unhook() {
            setAtomicWriteHookForTesting({});
            closeErrorLog();
        }
    } unhook;
    const std::string said = "Could not record the link in use in " + h.ui->baseConfigPath;
    serialtest::OutputCapture capture;
    h.ble.worker.behaviour.connects = true;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        h.ui->bleEnabled = true;
        ASSERT_TRUE(wt::waitFor([&] {
            h.ui->update();
            return attempts.load() == run;
        }));
        EXPECT_EQ(serialtest::countLines(capture.err(), said), run) << capture.err();
        // Switched off again: the file, without a line, is right as it is.
        h.ui->bleEnabled = false;
        h.ui->update();
    }
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_EQ(testenv::readText(h.ui->baseConfigPath), kept);
}

// A line that another writer lost (an older copy of the program, an edit by
// hand) is noticed at the next look at the file, not in every frame, and
// written again; so is a line put back that the window had removed.
TEST(LinkInUse, ALineGoneFromTheFileIsWrittenAgain) {
    WindowHarness h;
    const std::string base = h.ui->baseConfigPath;
    const std::string line = "link_in_use=" + std::to_string(::getpid()) + " --ble";
    testenv::writeText(base, "keep=1\n");
    h.ble.worker.behaviour.connects = true;
    h.ui->bleEnabled = true;
    ASSERT_TRUE(rowReaches(h, "--ble"));
    // The look at the line of the instrument, kept the same way, does not fall due meanwhile.
    h.ui->instrumentInUseCheckAtNs = INT64_MAX;
    const struct {
        const char* what;
        std::string lostWith; // the file as the other writer left it
        std::string restored;
    } cases[] = {
        {"line lost", "keep=1\n", "keep=1\n" + line + "\n"},
        {"line of another link put back", "keep=1\n" + line + "x\n", "keep=1\n" + line + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::writeText(base, c.lostWith);
        // The file is not read in every frame.
        std::atomic<int> reads{0};
        setFileReadHookForTesting([&](FileReadStep step) {
            if (step == FileReadStep::Open) ++reads;
            return 0;
        });
        const int64_t lostNs = steadyNowNs();
        for (int frame = 0; frame < 20 && steadyNowNs() - lostNs < 1'000'000'000; ++frame)
            h.ui->update();
        setFileReadHookForTesting({});
        EXPECT_EQ(reads.load(), 0);
        EXPECT_EQ(testenv::readText(base), c.lostWith);
        // Its time come, the look finds the line not as written and writes it.
        h.ui->linkInUseCheckAtNs = steadyNowNs();
        h.ui->update();
        EXPECT_EQ(testenv::readText(base), c.restored);
    }
    h.ui->bleEnabled = false;
    ASSERT_TRUE(rowReaches(h, ""));
    testenv::writeText(base, "keep=1\n" + line + "\n");
    h.ui->linkInUseCheckAtNs = steadyNowNs();
    h.ui->update();
    EXPECT_EQ(testenv::readText(base), "keep=1\n");
}

// Two windows of one number share their settings file: each replaces or
// removes only the line of its own process. A window writes its line once at
// start, link or not, so a line that an ended process of its id left does not
// speak for it; lines of processes that have ended go with it.
TEST(LinkInUse, AWindowWritesOnlyTheLineOfItsOwnProcess) {
    WindowHarness h;
    const std::string self = std::to_string(::getpid());
    const int32_t other = static_cast<int32_t>(::getppid()); // another window of number 0, running
    const std::string otherLine = "link_in_use=" + std::to_string(other) + " --unit";
    const std::string kept = "keep=1\n" + holdsNoInstrument();
    testenv::writeText(h.ui->baseConfigPath, kept + "link_in_use=" + self + " --siglent\n" + otherLine +
                                                 "\nlink_in_use=" + std::to_string(endedProcessId()) +
                                                 " --fnirsi\n");
    h.ui->update();
    EXPECT_EQ(testenv::readText(h.ui->baseConfigPath), kept + otherLine + "\n");
    EXPECT_EQ(linkOptionText(rowForOtherWindows()), "");

    h.ble.worker.behaviour.connects = true;
    h.ui->bleEnabled = true;
    ASSERT_TRUE(rowReaches(h, "--ble"));
    EXPECT_EQ(linkInUseLines(h.ui->baseConfigPath),
              (std::vector<std::string>{otherLine, "link_in_use=" + self + " --ble"}));
    EXPECT_EQ(linkOptionText(rowForOtherWindows(0, other)), "--unit");

    h.ui->bleEnabled = false;
    ASSERT_TRUE(rowReaches(h, ""));
    EXPECT_EQ(testenv::readText(h.ui->baseConfigPath), kept + otherLine + "\n");
    EXPECT_EQ(linkOptionText(rowForOtherWindows(0, other)), "--unit");
}

// A port given with a line feed in it is no link: the line of the link in use
// would name another port (a settings line drops its line feeds), and a row
// would break.
TEST(LinkInUse, APortWithAControlCharacterIsNoLink) {
    WindowHarness h;
    const std::string kept = "keep=1\n" + holdsNoInstrument();
    testenv::writeText(h.ui->baseConfigPath, kept);
    serialtest::OutputCapture capture;
    h.ui->setForcedPort(h.devices.dev() + "/ttyUSB0\nbind_device_id=Forged,Meter,1,1");
    for (int frame = 0; frame < 3; ++frame)
        h.ui->update();
    EXPECT_EQ(h.ui->windowSetSelf().port, "");
    EXPECT_EQ(testenv::readText(h.ui->baseConfigPath), kept);
    // Said once, not in every frame.
    const std::string said = "out of the window set: it holds a control character";
    const std::string err = capture.err();
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << err;
}

// One window of several that share their settings file (the program started
// more than once gives windows of one number), run in a child process. Once
// built it says so with a byte on doneFd; then in each round it waits for a go
// byte, writes its line of the link in use (window 0 first saves its settings
// whole, with a value of the round), and says so with a byte on doneFd. A
// write not done now is tried again, as the window does. It ends when goFd
// closes; its exit code tells what failed.
int runWindowSharingTheFile(int window, int goFd, int doneFd) {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0) return 10;
    WindowHarness h;
    const int32_t pid = static_cast<int32_t>(::getpid());
    if (::write(doneFd, "r", 1) != 1) return 11;
    char go = 0;
    for (int round = 0; ::read(goFd, &go, 1) == 1; ++round) {
        if (window == 0) {
            h.ui->csvSavePath = "/data/round-" + std::to_string(round);
            h.ui->settingsSavePending = true;
            for (int attempt = 0; h.ui->settingsSavePending; ++attempt) {
                if (attempt == 1000) return 12;
                h.ui->saveConfig();
            }
        }
        LaunchSpec link;
        link.port = "/dev/ttyW" + std::to_string(window) + "R" + std::to_string(round);
        std::string error;
        for (int attempt = 0; !h.ui->persistLinkInUseToBase(linkInUseValue(pid, link), error); ++attempt)
            if (attempt == 1000) return 13;
        if (::write(doneFd, "d", 1) != 1) return 14;
    }
    return 0;
}

// The windows of the test below, each a child process: a go pipe each, and
// one pipe on which they all say they are done. Going out of scope ends them.
struct SharingWindows {
    std::vector<int> go;
    std::vector<pid_t> pids;
    int done = -1;
    SharingWindows(const SharingWindows&) = delete;
    SharingWindows& operator=(const SharingWindows&) = delete;
    SharingWindows() = default;
    ~SharingWindows() { (void)end(); }

    // Reads count bytes from the done pipe while every window still runs;
    // false when one ended before (it failed: the others would wait for ever).
    bool awaitDone(int count) const {
        while (count > 0) {
            pollfd readable{done, POLLIN, 0};
            if (::poll(&readable, 1, 100) > 0) {
                char bytes[16];
                const ssize_t n =
                    ::read(done, bytes, std::min<size_t>(sizeof bytes, static_cast<size_t>(count)));
                if (n <= 0) return false;
                count -= static_cast<int>(n);
                continue;
            }
            for (const pid_t pid : pids) {
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                    info.si_pid != 0)
                    return false;
            }
        }
        return true;
    }
    // Closes the go pipes, which ends the windows; their exit statuses.
    std::vector<int> end() {
        for (const int fd : go)
            ::close(fd);
        go.clear();
        if (done >= 0) ::close(done);
        done = -1;
        std::vector<int> statuses;
        for (const pid_t pid : pids) {
            int status = -1;
            statuses.push_back(::waitpid(pid, &status, 0) == pid ? status : -1);
        }
        pids.clear();
        return statuses;
    }
};

// The program started more than once gives windows of one number, each a
// process, that share one settings file. They write it at the same instant,
// round after round: each its line of the link in use, one of them its whole
// settings. Every edit must see the others' last writes: no window's line is
// lost, no saved setting is put back to an older value, and the lines that
// other writers own stay.
TEST(LinkInUse, WindowsSharingTheFileLoseNoLineAndNoSettingWritingAtOneInstant) {
    testenv::ScopedHome home;
    const std::string base = home.file(".ravlet.conf");
    const std::vector<std::string> kept = {"keep=1", "last_pld_reconnect_port=/dev/ttyPLD"};
    testenv::writeText(base, kept[0] + "\n" + kept[1] + "\n");
    constexpr int kWindows = 3, kRounds = 40;
    SharingWindows windows;
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    windows.done = done[0];
    for (int window = 0; window < kWindows; ++window) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only its own go pipe: the others must see theirs close.
            for (const int fd : windows.go)
                ::close(fd);
            ::close(ends[1]);
            ::close(done[0]);
            ::_exit(runWindowSharingTheFile(window, ends[0], done[1]));
        }
        ::close(ends[0]);
        windows.go.push_back(ends[1]);
        windows.pids.push_back(child);
    }
    ::close(done[1]);
    // All windows are built before the first round: they write at one instant.
    ASSERT_TRUE(windows.awaitDone(kWindows)) << "a window ended early";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const int fd : windows.go)
            ASSERT_EQ(::write(fd, "g", 1), 1);
        ASSERT_TRUE(windows.awaitDone(kWindows)) << "a window ended early";
        std::vector<std::string> expected;
        for (int window = 0; window < kWindows; ++window) {
            LaunchSpec link;
            link.port = "/dev/ttyW" + std::to_string(window) + "R" + std::to_string(round);
            expected.push_back(settingLine(kLinkInUseKey, linkInUseValue(windows.pids[window], link)));
        }
        std::vector<std::string> links = linkInUseLines(base);
        std::sort(links.begin(), links.end());
        std::sort(expected.begin(), expected.end());
        const std::string text = testenv::readText(base);
        const std::vector<std::string> lines = splitLines(text);
        const auto holds = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        const bool whole = links == expected && holds("csv_save_path=/data/round-" + std::to_string(round)) &&
                           holds(kept[0]) && holds(kept[1]);
        EXPECT_TRUE(whole) << text;
        if (!whole) break;
    }
    for (const int status : windows.end())
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
