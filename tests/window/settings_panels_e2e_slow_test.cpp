// The settings panels in the real program under Xvfb, used as a person would
// with the pointer and the keyboard (xdotool): CUSTOM, "Choose Folder..." with
// a stand-in zenity, "Record CSV" with a simulated multimeter, "Stop
// Recording", and the file holds the readings; Ctrl+O and back, after which
// the window is where it was; and on a small screen, a stored place partly off
// the screen or far beyond it and Ctrl+O and back on a narrow window keep the
// window on it.
//
// Where to click is worked out by the same window code in this process, laid
// out for a window of the same size with the same settings, fonts and an
// identical simulated meter, so the test follows the column wherever its
// contents move.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <sys/stat.h>

#include "platform/font_files.h"
#include "sim/scpi_dmm_sim.h"
#include "tests/support/text_files.h"
#include "tests/support/x_display.h"
#include "tests/support/x_keys.h"
#include "tests/window/gui_driver.h"
#include "window/overlay_geometry.h"

[[maybe_unused]] static void PrintTo(const WindowRect& r, std::ostream* os) {
    *os << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

namespace {

namespace fs = std::filesystem;
using wt::GuiDriver;
using wt::WindowHarness;

constexpr int kStartTimeoutMs = 2 * testenv::kEventuallyMs;
constexpr int kTimeoutMs = testenv::kEventuallyMs;
constexpr int kGeometryTimeoutMs = testenv::kEventuallyMs;
// A click on the folder button whose choice is not stored by then is taken as missed.
constexpr int kChoiceStoredMs = 3000;
constexpr int kWidth = 1300, kHeight = 2700; // tall enough for every panel without scrolling
constexpr const char* kProfile = ".ravlet-XDM1041-2452011.conf";

// The settings of both windows: base file and the meter's profile alike, so
// identifying the meter changes nothing on the screen.
std::string settingsText() {
    return "show_custom=0\nshow_graph=0\ntransparent_background=0\nwindow_pos_x=0\nwindow_pos_y=0\n"
           "window_width=" + std::to_string(kWidth) + "\nwindow_height=" + std::to_string(kHeight) + "\n";
}

void writeSettings(const fs::path& home) {
    testenv::writeText((home / ".ravlet.conf").string(), settingsText());
    testenv::writeText((home / kProfile).string(), settingsText());
}

// The in-process window: where each control of the column is, in window pixels.
class Layout {
  public:
    explicit Layout(const std::string& port)
        : h_(false, false, [](DiscoverySources& s) { s.fontFileForFamily = systemFontFileForFamily; }), gui_(h_) {
        ImGui::GetIO().DisplaySize = ImVec2(kWidth, kHeight);
        h_.ui->setForcedPort(port);
        identified_ = gui_.framesUntil([&] { return !h_.state.getDeviceId().empty(); }, kStartTimeoutMs);
        gui_.frames(10);
    }
    bool identified() const { return identified_; }
    UIRenderer& ui() { return *h_.ui; }
    // The pointer position that hovers the control, or nullopt when none does.
    std::optional<ImVec2> where(const char* label) {
        // Every control the test clicks is at least 20 pixels high.
        if (!gui_.point("/ModeButtons_", [&](ImGuiWindow& w) { return GuiDriver::button(w, label); }, 10.0f))
            return std::nullopt;
        const ImVec2 at = ImGui::GetIO().MousePos;
        ImGui::GetIO().MousePos = ImVec2(-1, -1);
        return at;
    }
    void stop() { h_.serial.stop(); }

  private:
    testenv::ScopedHome home_;
    bool written_ = (writeSettings(home_.path()), true);
    WindowHarness h_;
    GuiDriver gui_;
    bool identified_ = false;
};

std::string xdotool(const e2e::XServer& x, const fs::path& scratch, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runForOutput(argv, {"DISPLAY=" + x.display()}, scratch);
}

// The program's window as it is on the screen.
std::optional<WindowRect> windowGeometry(const e2e::XServer& x, const fs::path& scratch) {
    const std::string out =
        xdotool(x, scratch, {"search", "--limit", "1", "--name", "Mervane", "getwindowgeometry"});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(Position: (-?\d+),(-?\d+)[^\n]*\n\s*Geometry: (\d+)x(\d+))")))
        return std::nullopt;
    return WindowRect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

bool geometryBecomes(const e2e::XServer& x, const fs::path& scratch, const WindowRect& wanted) {
    return testenv::waitUntil([&] { return windowGeometry(x, scratch) == wanted; }, kGeometryTimeoutMs, 100);
}

// The pointer to the place, then the left button down and up, each held for a
// few frames even when the machine is busy.
void click(const e2e::XServer& x, const fs::path& scratch, ImVec2 at) {
    xdotool(x, scratch, {"mousemove", std::to_string(static_cast<int>(at.x)), std::to_string(static_cast<int>(at.y))});
    sleepMs(800);
    xdotool(x, scratch, {"mousedown", "1", "sleep", "0.4", "mouseup", "1"});
    sleepMs(800);
}

// Ctrl+O held until the window shows the press, and let go at once, before
// the key repeat could count it again. The title bar goes and comes with the
// column in the very frame that took the press, a frame before the window is
// moved, so that is what the press waits for.
bool pressCtrlO(const e2e::XServer& x, const std::function<bool(const e2e::XWindowState&)>& shown) {
    e2e::XKeys keys(x.display());
    return keys.pressUntil(keys.findWindow("Mervane"), {"Control_L", "o"}, shown, kTimeoutMs);
}

// The title bar goes with the control column and comes back with it.
std::function<bool(const e2e::XWindowState&)> titleBar(bool shown) {
    return [shown](const e2e::XWindowState& s) { return s.decorated == shown; };
}

// Whether the process has a descriptor open on path.
bool processHolds(pid_t pid, const std::string& path) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        if (fs::read_symlink(entry.path(), linkError) == path && !linkError) return true;
    }
    return false;
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(SettingsPanelsEndToEnd, RecordFromThePanel) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    if (systemFontFileForFamily("DejaVu Sans Mono").empty()) GTEST_SKIP() << "the DejaVu fonts are not installed";
    e2e::XServer x("1400x2800x24");
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

    const fs::path root = fs::path(testenv::home()) / "panels-e2e";
    const fs::path home = root / "home", noPorts = root / "no-ports", standIns = root / "bin";
    const fs::path folder = root / "recordings";
    const fs::path scratch = root / "xdotool.txt";
    for (const fs::path& dir : {home, noPorts, standIns, folder}) fs::create_directories(dir);
    writeSettings(home);
    // The desktop's folder dialog: answers with the recordings folder.
    testenv::writeText((standIns / "zenity").string(), "#!/bin/sh\nprintf '%s\\n' '" + folder.string() + "'\n");
    ::chmod((standIns / "zenity").c_str(), 0755);

    auto makeMeter = [] {
        auto meter = std::make_unique<sim::ScpiDmmSim>(sim::scpiDmmPreset(sim::ScpiDmmModel::OwonXdm1041V4));
        meter->setValue(4.321);
        return meter;
    };
    sim::SimPort meter, twin;
    ASSERT_TRUE(meter.start(makeMeter())) << meter.error();
    ASSERT_TRUE(twin.start(makeMeter())) << twin.error();

    const char* path = std::getenv("PATH");
    e2e::Program p(x.display(), {"--port", meter.path()}, noPorts.string(), home, {},
                   {"PATH=" + standIns.string() + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("Device: OWON,XDM1041,2452011", kStartTimeoutMs)) << p.output();
    const WindowRect normal{0, 0, kWidth, kHeight};
    ASSERT_TRUE(geometryBecomes(x, scratch, normal)) << xdotool(x, scratch, {"search", "--name", "Mervane"});

    // Where the controls are, from the same window code with the same settings and meter.
    Layout layout(twin.path());
    ASSERT_TRUE(layout.identified());
    const auto custom = layout.where("CUSTOM");
    ASSERT_TRUE(custom);
    layout.ui().showCustom = true;
    const auto chooseFolder = layout.where("Choose Folder...");
    ASSERT_TRUE(chooseFolder);
    layout.ui().csvSavePath = folder.string();
    const auto record = layout.where("Record CSV");
    ASSERT_TRUE(record);
    layout.stop();

    click(x, scratch, *custom);
    // The panel appears with the frames after the click: the button is pressed
    // again until its choice is stored (another choice of the same folder
    // changes nothing).
    const std::string profile = (home / kProfile).string();
    const auto chosen = [&] {
        return testenv::readText(profile).find("csv_save_path=" + folder.string() + "\n") !=
               std::string::npos;
    };
    ASSERT_TRUE(testenv::waitUntil(
        [&] {
            click(x, scratch, *chooseFolder);
            return testenv::waitUntil(chosen, kChoiceStoredMs, 100);
        },
        kTimeoutMs, 0))
        << p.output();

    click(x, scratch, *record);
    ASSERT_TRUE(p.waitForOutput("Recording started: " + folder.string() + "/Mervane-", kTimeoutMs)) << p.output();
    std::string csvPath;
    for (const auto& entry : fs::directory_iterator(folder)) csvPath = entry.path().string();
    ASSERT_FALSE(csvPath.empty());
    ASSERT_TRUE(testenv::waitUntil([&] { return lineCount(testenv::readText(csvPath)) >= 4; }, kTimeoutMs, 100));
    click(x, scratch, *record); // the same place now says "Stop Recording"
    // The recording ends with its file closed.
    ASSERT_TRUE(testenv::waitUntil([&] { return !processHolds(p.pid(), csvPath); }, kTimeoutMs, 100));
    const std::string afterStop = testenv::readText(csvPath);
    sleepMs(1500);
    EXPECT_EQ(testenv::readText(csvPath), afterStop) << "rows were still written after the stop";
    EXPECT_EQ(afterStop.rfind("Index,Timestamp,Mode,Value,Unit\n", 0), 0u) << afterStop;
    EXPECT_NE(afterStop.find(",Volts DC,4.32100000,V\n"), std::string::npos) << afterStop;

    EXPECT_EQ(p.terminate(), 0);
    EXPECT_NE(p.output().rfind("Done\n"), std::string::npos) << p.output();
    EXPECT_TRUE(fs::exists(p.screenshot()));
}

// The folders of one run of the program without serial ports, its settings
// putting the window at r (graph off, borders 8).
struct WindowRun {
    WindowRun(const char* name, const WindowRect& r)
        : root(fs::path(testenv::home()) / name), home(root / "home"), noPorts(root / "no-ports"),
          scratch(root / "xdotool.txt") {
        fs::create_directories(home);
        fs::create_directories(noPorts);
        testenv::writeText((home / ".ravlet.conf").string(),
                           "window_pos_x=" + std::to_string(r.x) + "\nwindow_pos_y=" + std::to_string(r.y) +
                               "\nwindow_width=" + std::to_string(r.width) +
                               "\nwindow_height=" + std::to_string(r.height) +
                               "\nshow_graph=0\nmeasurement_border_thickness=8\ngraph_border_thickness=8\n");
    }
    fs::path root, home, noPorts, scratch;
};

TEST(SettingsPanelsEndToEnd, CtrlOAndBackRestoresTheWindow) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    e2e::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const WindowRect normal{60, 50, 1000, 700};
    const WindowRun run("overlay-e2e", normal);
    const fs::path &home = run.home, &scratch = run.scratch;

    e2e::Program p(x.display(), {}, run.noPorts.string(), home);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("UI initialized, ready to connect", kStartTimeoutMs)) << p.output();
    ASSERT_TRUE(geometryBecomes(x, scratch, normal));
    // The pointer over the readout: keys go to the window under it.
    xdotool(x, scratch, {"mousemove", "700", "300"});
    sleepMs(500);

    // The overlay window keeps the readout where it was: 18 from the edges, 24 after the column's gap.
    const WindowRect overlay = *overlayShortcutRect(false, normal, {24, 18, 18, 18, 18});
    ASSERT_TRUE(pressCtrlO(x, titleBar(false)));
    EXPECT_TRUE(geometryBecomes(x, scratch, overlay)) << testing::PrintToString(windowGeometry(x, scratch));
    ASSERT_TRUE(pressCtrlO(x, titleBar(true)));
    EXPECT_TRUE(geometryBecomes(x, scratch, normal)) << testing::PrintToString(windowGeometry(x, scratch));
    sleepMs(1000); // and it stays there

    EXPECT_EQ(windowGeometry(x, scratch), normal);
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_NE(p.output().rfind("Done\n"), std::string::npos) << p.output();
    // Saved in the layout with the column, where it is.
    const std::string saved = testenv::readText((home / ".ravlet.conf").string());
    for (const char* line : {"window_pos_x=60\n", "window_pos_y=50\n", "window_width=1000\n", "window_height=700\n",
                             "controls_column_visible=1\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
}

// A 670-pixel window shown again after Ctrl+O widens by the column to the
// left of the screen's edge; a stored place below the bottom of a 1366 x 768
// screen, and one far beyond any screen. Without a window manager the work
// area is the whole screen.
TEST(SettingsPanelsEndToEnd, PlacedWindowsStayOnASmallScreen) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    e2e::XServer x("1366x768x24");
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const WindowRect screen{0, 0, 1366, 768}, stored{130, 400, 670, 500};
    const WindowRect started{130, 268, 670, 500}; // its bottom on the screen's
    ASSERT_EQ(fitWithinWorkArea(stored, screen), started);

    const WindowRun run("small-screen-e2e", stored);
    const fs::path& scratch = run.scratch;

    e2e::Program p(x.display(), {}, run.noPorts.string(), run.home);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("UI initialized, ready to connect", kStartTimeoutMs)) << p.output();
    EXPECT_TRUE(geometryBecomes(x, scratch, started));
    xdotool(x, scratch, {"mousemove", "600", "400"});
    sleepMs(500);
    // Too narrow for the overlay layout: only the column goes, and the title bar with it.
    ASSERT_TRUE(pressCtrlO(x, titleBar(false)));
    sleepMs(1000);
    EXPECT_EQ(windowGeometry(x, scratch), started);
    const WindowRect back = *overlayShortcutRect(true, started, {24, 18, 18, 18, 18});
    ASSERT_LT(back.x, 0);
    ASSERT_TRUE(pressCtrlO(x, titleBar(true)));
    EXPECT_TRUE(geometryBecomes(x, scratch, fitWithinWorkArea(back, screen)))
        << testing::PrintToString(windowGeometry(x, scratch));
    EXPECT_EQ(p.terminate(), 0);

    // A stored place near the end of int: brought within reach, then onto the screen.
    const WindowRun farOff("far-off-e2e",
                           {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 670, 500});
    e2e::Program q(x.display(), {}, farOff.noPorts.string(), farOff.home);
    ASSERT_TRUE(q.started());
    ASSERT_TRUE(q.waitForOutput("UI initialized, ready to connect", kStartTimeoutMs)) << q.output();
    EXPECT_TRUE(geometryBecomes(x, farOff.scratch, {696, 268, 670, 500}));
    EXPECT_EQ(q.terminate(), 0);
}

} // namespace
