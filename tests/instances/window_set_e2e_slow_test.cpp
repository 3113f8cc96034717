// Several windows end to end, the real program under a virtual X server with
// two simulated multimeters on two ports: the second meter, clicked in the
// OPEN METER list, comes up in a window of its own; "Save window set"; both
// windows quit; the next start brings both back, each on its meter, each at its
// place, and no more (a row's words cannot make a further window restore the
// set again). Pictures of the windows land in the test's home folder, or in the
// folder MERVANE_TEST_SHOT_DIR names, to be looked at. And a window that found
// a USBTMC meter by itself gets it back from a set that another window saved.
//
// The program runs from a copy of its executable: windows are the processes of
// one executable file, so the windows of other tests running at the same time
// never join this test's window set.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "base/test_hooks.h"
#include "instances/device_identity.h"
#include "instances/window_set.h"
#include "sim/sim_port.h"
#include "sim/sim_registry.h"
#include "sim/usbtmc_socket_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_files.h"
#include "tests/support/x_windows.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStartTimeoutMs = 60000;
constexpr const char* kFirstTitle = "XDM1041 2452011";
constexpr const char* kSecondTitle = "LB1041 2301001";
constexpr const char* kFirstIdentity = "OWON,XDM1041,2452011,V4.3.0,3";
constexpr const char* kSecondIdentity = "LABLOOT,LB1041,2301001,V4.4.0";

// Colours of the control column: a button, and this window's own meter in the list.
constexpr int kButton[3] = {43, 77, 119};
constexpr int kConnected[3] = {26, 102, 26};
constexpr int kReadout[3] = {255, 153, 0};
constexpr int kMinButtonRows = 15;
constexpr int kNarrowButtonPx = 180; // the width of "Save window set"
constexpr int kColumnPx = 290;       // the control column's buttons, less its scroll bar

int pixelsOf(const e2e::Picture& p, const int (&c)[3]) {
    int n = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            n += p.is(x, y, c[0], c[1], c[2]) ? 1 : 0;
    return n;
}

// The pixels of the control column from row top down to the window's bottom.
std::vector<uint8_t> columnEnd(const e2e::Picture& p, int left, int top) {
    std::vector<uint8_t> out;
    for (int y = std::max(top, 0); y < p.height; ++y)
        for (int x = std::max(left, 0); x < std::min(left + kColumnPx, p.width); ++x)
            out.insert(out.end(), &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3],
                       &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3] + 3);
    return out;
}

struct Rows {
    int top = 0, bottom = 0;
    int middle() const { return (top + bottom) / 2; }
};

// The control column's buttons as seen down one pixel column just inside their left edge.
struct Column {
    int left = -1;
    std::vector<Rows> buttons, connected;
    std::vector<bool> narrow; // per button: no wider than "Save window set"

    explicit Column(const e2e::Picture& p) {
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width / 2 && (left < 0 || x < left); ++x)
                if (p.is(x, y, kButton[0], kButton[1], kButton[2])) left = x;
        if (left < 0) return;
        const int x = left + 2;
        buttons = runs(p, x, kButton);
        connected = runs(p, x, kConnected);
        for (const Rows& b : buttons)
            narrow.push_back(
                !p.is(left + kNarrowButtonPx + 20, b.middle(), kButton[0], kButton[1], kButton[2]));
    }
    static std::vector<Rows> runs(const e2e::Picture& p, int x, const int (&c)[3]) {
        std::vector<Rows> out;
        int start = -1;
        for (int y = 0; y <= p.height; ++y) {
            const bool on = y < p.height && p.is(x, y, c[0], c[1], c[2]);
            if (on && start < 0) start = y;
            if (!on && start >= 0) {
                if (y - start >= kMinButtonRows) out.push_back({start, y - 1});
                start = -1;
            }
        }
        return out;
    }
    // Buttons below this window's own meter: the other meters found, then "BLE Meter".
    std::vector<Rows> belowConnected() const {
        std::vector<Rows> out;
        if (connected.empty()) return out;
        for (const Rows& b : buttons)
            if (b.top > connected.front().bottom) out.push_back(b);
        return out;
    }
};

class WindowSetEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xwd", "/usr/bin/xwininfo"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        static int tests = 0;
        home = fs::path(testenv::home()) /
               ("window-set-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(tests++));
        fs::create_directories(home / "bin");
        exe = home / "bin" / "mervane";
        fs::copy_file(fs::path(executablePath()).parent_path() / "mervane", exe);
        scratch = home / "scratch";
        const char* shots = std::getenv("MERVANE_TEST_SHOT_DIR");
        shotDir = shots && *shots ? fs::path(shots) : home;
        fs::create_directories(shotDir);

        ASSERT_TRUE(first.start(sim::findSimInstrument("owon-xdm1041")->make())) << first.error();
        ASSERT_TRUE(second.start(sim::findSimInstrument("labloot-lb1041")->make())) << second.error();
        devices = home / "devices";
        fs::create_directories(devices / "serial" / "by-id");
        fs::create_symlink(first.path(), devices / "ttyACM0");
        fs::create_symlink(second.path(), devices / "ttyACM1");
        testenv::writeText((home / ".ravlet.conf").string(), "transparent_background=0\nwindow_pos_x=20\n"
                                                             "window_pos_y=30\nwindow_width=900\n"
                                                             "window_height=950\ntelemetry_disabled=1\n");
    }
    void TearDown() override {
        for (pid_t pid : windowPids)
            ::kill(pid, SIGKILL);
        // Windows that a relaunch started.
        for (const ProgramProcess& window : copyProcesses())
            ::kill(window.pid, SIGKILL);
    }

    e2e::XWindow waitForWindow(const std::string& title) {
        e2e::XWindow w;
        testenv::waitUntil(
            [&] {
                w = e2e::findWindow(x.display(), title, scratch);
                return !w.id.empty();
            },
            kStartTimeoutMs, 200);
        return w;
    }
    e2e::Picture capture(const e2e::XWindow& w, const std::string& name) {
        const e2e::Picture p = e2e::captureWindow(x.display(), w.id, scratch);
        p.writePng((shotDir / (name + ".png")).string());
        return p;
    }
    void click(const e2e::XWindow& w, const Column& c, const Rows& button) {
        e2e::clickAt(x.display(), w.x + c.left + 40, w.y + button.middle(), 1, 1, scratch);
    }
    // The processes of the test's copy of the program, with their arguments.
    std::vector<ProgramProcess> copyProcesses() const {
        std::vector<ProgramProcess> found;
        std::error_code error;
        const fs::path program = fs::canonical(exe, error);
        if (error) return found;
        // Processes come and go while the folder is read: nothing here may throw.
        for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            std::error_code unreadable;
            if (name.find_first_not_of("0123456789") != std::string::npos ||
                fs::read_symlink(it->path() / "exe", unreadable) != program)
                continue;
            found.push_back({static_cast<int32_t>(std::strtol(name.c_str(), nullptr, 10)),
                             splitCommandLine(testenv::readText(it->path() / "cmdline"))});
        }
        return found;
    }
    int windowsRunning() const { return static_cast<int>(copyProcesses().size()); }
    // SIGTERM to a window this test did not start itself; true once it is gone.
    bool quit(pid_t pid) {
        ::kill(pid, SIGTERM);
        return testenv::waitUntil([&] { return ::kill(pid, 0) != 0; }, testenv::kEventuallyMs, 50);
    }

    e2e::XServer x;
    fs::path home, exe, scratch, shotDir, devices;
    sim::SimPort first, second;
    std::vector<pid_t> windowPids;
};

TEST_F(WindowSetEndToEnd, SecondMeterGetsAWindowAndTheSavedSetComesBack) {
    {
        e2e::Program one(x.display(), {"--port", (devices / "ttyACM0").string()}, devices.string(), home,
                         exe);
        ASSERT_TRUE(one.waitForOutput(std::string("Identified: ") + kFirstIdentity, kStartTimeoutMs))
            << one.output();
        const e2e::XWindow w0 = waitForWindow(kFirstTitle);
        ASSERT_FALSE(w0.id.empty());

        // The list's probe finds the second meter on the other port; click it.
        Column column(e2e::Picture{});
        ASSERT_TRUE(testenv::waitUntil(
            [&] {
                column = Column(capture(w0, "1-open-meter-list"));
                return column.belowConnected().size() >= 2;
            },
            kStartTimeoutMs, 500))
            << one.output();
        click(w0, column, column.belowConnected().front());

        const e2e::XWindow w1 = waitForWindow(kSecondTitle);
        ASSERT_FALSE(w1.id.empty()) << one.output();
        const pid_t child = e2e::windowProcess(x.display(), w1.id, scratch);
        ASSERT_GT(child, 0);
        windowPids.push_back(child);
        e2e::moveWindow(x.display(), w1.id, 950, 40, scratch);
        e2e::runForOutput({"xdotool", "windowsize", w1.id, "600", "700"}, {"DISPLAY=" + x.display()},
                          scratch);
        // The window stores its new place every 2 s, in the profile of the meter it is bound to; on a
        // busy machine a frame may take far longer.
        const std::string profile = (home / deviceProfileFileName(kSecondIdentity)).string();
        ASSERT_TRUE(testenv::waitUntil(
            [&] {
                int32_t px = 0, py = 0, pw = 0, ph = 0;
                return parseWindowFromRavletConfig(profile, px, py, pw, ph) &&
                       std::vector<int>({px, py, pw, ph}) == std::vector<int>({950, 40, 600, 700});
            },
            kStartTimeoutMs, 200))
            << (fs::exists(profile) ? testenv::readText(profile) : "no " + profile);
        capture(waitForWindow(kSecondTitle), "2-second-window");

        // CUSTOM, down to the end of the panels, "Save window set".
        const e2e::Picture beforeCustom = capture(w0, "3-before-custom");
        column = Column(beforeCustom);
        ASSERT_FALSE(column.connected.empty());
        Rows custom;
        for (const Rows& b : column.buttons)
            if (b.bottom < column.connected.front().top) custom = b;
        // The pointer stays on the button until the click has been seen: the panels open at
        // the end of the column, below its last button.
        const int columnEndTop = column.buttons.back().bottom + 4;
        click(w0, column, custom);
        ASSERT_TRUE(testenv::waitUntil(
            [&] {
                return columnEnd(capture(w0, "4-custom-open"), column.left, columnEndTop) !=
                       columnEnd(beforeCustom, column.left, columnEndTop);
            },
            kStartTimeoutMs, 300))
            << "the panels did not open: see 4-custom-open.png";
        // Scrolled to their end (more scrolling there changes nothing) until the button rests
        // in the same place twice; the pointer leaves the column before each look, so that no
        // button shows hovered.
        const int wheelX = w0.x + column.left + 40, wheelY = w0.y + column.connected.front().middle();
        Rows save;
        int seenAt = -1;
        ASSERT_TRUE(testenv::waitUntil(
            [&] {
                e2e::clickAt(x.display(), wheelX, wheelY, 5, 40, scratch);
                e2e::runForOutput({"xdotool", "mousemove", "--sync", std::to_string(w0.x + w0.width - 40),
                                   std::to_string(w0.y + 40)},
                                  {"DISPLAY=" + x.display()}, scratch);
                column = Column(capture(w0, "4-multi-instance-panel"));
                int at = -1;
                for (size_t i = 0; i < column.buttons.size(); ++i) {
                    if (!column.narrow[i]) continue;
                    save = column.buttons[i];
                    at = save.middle();
                }
                const bool rests = at >= 0 && at == seenAt;
                seenAt = at;
                return rests;
            },
            kStartTimeoutMs, 300))
            << "no \"Save window set\" button: see 4-multi-instance-panel.png";
        click(w0, column, save);
        ASSERT_TRUE(one.waitForOutput("Window set saved for next launch.", kStartTimeoutMs)) << one.output();
        capture(w0, "5-saved");

        std::vector<SnapshotDataRow> rows;
        const std::string setFile = (home / ".ravlet-startup-instances").string();
        ASSERT_TRUE(parseSnapshotFileDataRows(setFile, rows)) << setFile;
        ASSERT_EQ(rows.size(), 2u) << testenv::readText(setFile);
        EXPECT_EQ(rows[0].bindDeviceId, kFirstIdentity);
        EXPECT_EQ(rows[1].instanceId, 1);
        EXPECT_EQ(rows[1].bindDeviceId, kSecondIdentity) << testenv::readText(setFile);

        EXPECT_TRUE(quit(child));
        EXPECT_EQ(one.terminate(), 0);
    }

    // A word in a row's option text that would make the further window an
    // instance 0 (which restores the set again, window after window) is dropped,
    // and the log that says so is not emptied by the window started next.
    const std::string setFile = (home / ".ravlet-startup-instances").string();
    std::string set = testenv::readText(setFile);
    const size_t secondRowSuffix = set.find("\twin\t", set.find("\n1\t"));
    ASSERT_NE(secondRowSuffix, std::string::npos) << set;
    set.insert(secondRowSuffix, " --instance 0");
    testenv::writeText(setFile, set);

    // The next start: both windows, each on its meter, each at its place.
    e2e::Program again(x.display(), {}, devices.string(), home, exe);
    const e2e::XWindow a = waitForWindow(kFirstTitle);
    const e2e::XWindow b = waitForWindow(kSecondTitle);
    ASSERT_FALSE(a.id.empty()) << again.output();
    ASSERT_FALSE(b.id.empty()) << again.output();
    windowPids.push_back(e2e::windowProcess(x.display(), b.id, scratch));
    EXPECT_NE(testenv::readText((home / ".ravlet-error.log").string())
                  .find("Saved window set, row 2: ignoring what is not a link option: --instance 0\n"),
              std::string::npos)
        << testenv::readText((home / ".ravlet-error.log").string());
    EXPECT_EQ(std::vector<int>({a.x, a.y, a.width, a.height}), std::vector<int>({20, 30, 900, 950}));
    EXPECT_EQ(std::vector<int>({b.x, b.y, b.width, b.height}), std::vector<int>({950, 40, 600, 700}));
    // Each shows a reading of its meter (the title names the meter it is connected to).
    EXPECT_TRUE(testenv::waitUntil([&] { return pixelsOf(capture(a, "6-again-first"), kReadout) > 5000; },
                                   kStartTimeoutMs, 200));
    EXPECT_TRUE(testenv::waitUntil([&] { return pixelsOf(capture(b, "7-again-second"), kReadout) > 5000; },
                                   kStartTimeoutMs, 200));
    EXPECT_EQ(windowsRunning(), 2);
    EXPECT_TRUE(quit(windowPids.back()));
    EXPECT_EQ(again.terminate(), 0);
}

// A window started without options switches to the USBTMC meter it finds by
// itself. The set is saved by another window: this test, running the save of
// "Save window set" as a window of number 1 on FNIRSI would. At the next start
// the first window connects to the meter again.
TEST_F(WindowSetEndToEnd, UsbtmcMeterAWindowFoundByItselfComesBackFromASetAnotherWindowSaved) {
    sim::UsbtmcSocketServer meter;
    ASSERT_TRUE(meter.start((home / "usbtmc.sock").string(), sim::makeSiglentSdm3065xUsbtmc()))
        << meter.error();
    const fs::path nothing = home / "no-devices";
    fs::create_directories(nothing);
    const std::vector<std::string> env = {std::string(testhooks::kUsbtmcSocket) + "=" + meter.path(),
                                          std::string(testhooks::kSysfsRoot) + "=" + nothing.string()};
    const std::string connected = "[USBTMC] Connected: Siglent Technologies,SDM3065X,";
    const std::string setFile = (home / ".ravlet-startup-instances").string();
    {
        e2e::Program one(x.display(), {}, nothing.string(), home, exe, env);
        ASSERT_TRUE(one.waitForOutput(connected, kStartTimeoutMs)) << one.output();
        EXPECT_NE(one.output().find("USBTMC instrument detected \xE2\x80\x94 enabling transport"),
                  std::string::npos);

        // The other window sees the first on the meter's link, as its panel would show it.
        testenv::ScopedEnv sameHome("HOME", home.c_str());
        const ProcessSource windows = [this] { return copyProcesses(); };
        std::vector<SnapshotSaveRow> rows;
        ASSERT_TRUE(testenv::waitUntil(
            [&] {
                rows = listSnapshotRowsForSave(1, "", false, false, true, false, nullptr, windows);
                return rows.size() == 2 && rows[0].siglent &&
                       rows[0].bindDeviceId.rfind("Siglent Technologies,SDM3065X,", 0) == 0;
            },
            kStartTimeoutMs, 100))
            << testenv::readText((home / ".ravlet.conf").string()) << one.output();
        std::string error;
        ASSERT_TRUE(saveRunningInstancesSnapshot(1, "", false, false, true, false, 950, 40, 600, 700, nullptr,
                                                 error, windows))
            << error;
        std::vector<SnapshotDataRow> saved;
        ASSERT_TRUE(parseSnapshotFileDataRows(setFile, saved));
        ASSERT_EQ(saved.size(), 2u) << testenv::readText(setFile);
        EXPECT_EQ(stripSnapshotWinSuffix(saved[0].args), "--siglent") << testenv::readText(setFile);
        EXPECT_EQ(stripSnapshotWinSuffix(saved[1].args), "--fnirsi") << testenv::readText(setFile);

        ::kill(one.pid(), SIGTERM);
        ASSERT_TRUE(one.waitForOutput("\nDone\n", kStartTimeoutMs)) << one.output();
    }

    e2e::Program again(x.display(), {}, nothing.string(), home, exe, env);
    EXPECT_TRUE(again.waitForOutput(connected, kStartTimeoutMs)) << again.output();
    ::kill(again.pid(), SIGTERM);
    EXPECT_TRUE(again.waitForOutput("\nDone\n", kStartTimeoutMs)) << again.output();
}

} // namespace
