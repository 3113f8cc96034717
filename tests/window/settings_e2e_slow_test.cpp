// The program keeps its settings across runs: the real mervane under Xvfb with
// a home folder of its own, a simulated meter on a pseudo-terminal, ended with
// SIGTERM as a logout would, and started again.
#include "sim/scpi_dmm_sim.h"
#include "tests/support/text_files.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStartTimeoutMs = 2 * testenv::kEventuallyMs;
constexpr int kIdentifyTimeoutMs = 2 * testenv::kEventuallyMs;
constexpr const char* kMeterIdentity = "OWON,XDM1041,2452011,V4.3.0,3";
constexpr const char* kMeterTitle = "\"Mervane - By Quennor v2.2.5 - XDM1041 2452011\"";

bool hasLine(const fs::path& path, const std::string& line) {
    return ("\n" + testenv::readText(path)).find("\n" + line + "\n") != std::string::npos;
}

bool hasLineStartingWith(const fs::path& path, const std::string& start) {
    return ("\n" + testenv::readText(path)).find("\n" + start) != std::string::npos;
}

TEST(SettingsEndToEnd, SettingsAndTheDeviceProfileSurviveARestart) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    e2e::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const fs::path home = fs::path(testenv::home()) / "settings-e2e";
    const fs::path noPorts = home / "no-ports"; // the machine's own serial ports stay out of it
    fs::create_directories(noPorts);
    const fs::path base = home / ".ravlet.conf";
    const fs::path profile = home / ".ravlet-XDM1041-2452011.conf";
    testenv::writeText(base, "measurement_color=0.25,0.5,0.75\nmode_font_scale=4.5\nwindow_pos_x=40\n"
                             "window_pos_y=30\nwindow_width=1000\nwindow_height=700\nfuture_feature=on\n"
                             "telemetry_disabled=1\n");

    sim::SimPort meter;
    ASSERT_TRUE(meter.start(sim::makeScpiDmm(sim::ScpiDmmModel::OwonXdm1041V4))) << meter.error();

    // First run: the meter is identified and gets its own profile; the title names it.
    {
        e2e::Program run(x.display(), {"--port", meter.path()}, noPorts.string(), home);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.waitForOutput("Configuration loaded from " + base.string() + " (window: 1000x700)",
                                      kStartTimeoutMs))
            << run.output();
        ASSERT_TRUE(run.waitForOutput("Configuration saved to " + profile.string(), kIdentifyTimeoutMs))
            << run.output();
        std::string windows;
        EXPECT_TRUE(testenv::waitUntil(
            [&] {
                windows = e2e::runForOutput({"xwininfo", "-root", "-tree"}, {"DISPLAY=" + x.display()},
                                            home / "tree.txt");
                return windows.find(kMeterTitle) != std::string::npos;
            },
            testenv::kEventuallyMs, 100))
            << windows;
        EXPECT_EQ(run.terminate(), 0) << run.output();
        EXPECT_NE(run.output().rfind("Done\n"), std::string::npos);
    }
    // The base file kept what it held and names the meter; the profile holds the window's settings.
    for (const char* line : {"measurement_color=0.25,0.5,0.75", "mode_font_scale=4.5", "future_feature=on",
                             "telemetry_disabled=1"})
        EXPECT_TRUE(hasLine(base, line)) << line << "\n" << testenv::readText(base);
    EXPECT_TRUE(hasLine(base, std::string("bind_device_id=") + kMeterIdentity)) << testenv::readText(base);
    for (const char* line : {"measurement_color=0.25,0.5,0.75", "window_width=1000", "window_height=700",
                             "last_device_model=XDM1041", "show_graph=1"})
        EXPECT_TRUE(hasLine(profile, line)) << line << "\n" << testenv::readText(profile);
    const std::string profileAfterFirstRun = testenv::readText(profile);

    // Second run, no meter: the bound device's profile is read back and written unchanged.
    meter.stop();
    {
        e2e::Program run(x.display(), {}, noPorts.string(), home);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.waitForOutput("UI initialized, ready to connect", kStartTimeoutMs)) << run.output();
        EXPECT_NE(run.output().find("Configuration loaded from " + profile.string() + " (window: 1000x700)"),
                  std::string::npos)
            << run.output();
        EXPECT_NE(run.output().find("Loaded dedicated device profile from " + profile.string()),
                  std::string::npos);
        sleepMs(500);
        EXPECT_EQ(run.terminate(), 0) << run.output();
    }
    EXPECT_EQ(testenv::readText(profile), profileAfterFirstRun);
}

// A stored window larger than the screen (a hand edit, a file from another
// machine) opens no larger than the screen, stays up and draws, and the exit
// writes the size the window has. Beyond 32767 X11 refuses a side (BadValue,
// which ends the program), and a window of 32767 x 32767 ended every start in
// the OpenGL driver.
TEST(SettingsEndToEnd, AWindowSizeBeyondTheScreenOpensWithinIt) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    e2e::XServer x("1600x1000x24");
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const struct {
        const char* name;
        const char* settings;
        const char* size; // as xwininfo shows it
        const char* width;
        const char* height;
    } rows[] = {
        {"both sides", "window_width=65536\nwindow_height=40000\n", "1600x1000", "1600", "1000"},
        {"one side, placed far off", "window_width=65536\nwindow_height=300\nwindow_pos_x=70000\n", "1600x300",
         "1600", "300"},
        {"the width alone", "window_width=99999\n", "1600x775", "1600", "775"},
    };
    int run = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path home = fs::path(testenv::home()) / ("huge-window-e2e-" + std::to_string(run++));
        const fs::path noPorts = home / "no-ports";
        fs::create_directories(noPorts);
        const fs::path base = home / ".ravlet.conf";
        testenv::writeText(base, std::string(row.settings) + "telemetry_disabled=1\n");
        e2e::Program program(x.display(), {}, noPorts.string(), home);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.waitForOutput("UI initialized, ready to connect", kStartTimeoutMs)) << program.output();
        // The load line names the size the window opens with.
        EXPECT_NE(program.output().find("Configuration loaded from " + base.string() + " (window: " + row.size + ")"),
                  std::string::npos)
            << program.output();
        std::string windows;
        EXPECT_TRUE(testenv::waitUntil(
            [&] {
                windows = e2e::runForOutput({"xwininfo", "-root", "-tree"}, {"DISPLAY=" + x.display()},
                                            home / "tree.txt");
                return windows.find(std::string(" ") + row.size + "+0+") != std::string::npos;
            },
            testenv::kEventuallyMs, 100))
            << windows << program.output();
        // The frame loop's first look at the window's place, after its first 60 frames, records it.
        EXPECT_TRUE(testenv::waitUntil([&] { return hasLineStartingWith(base, "window_place="); },
                                       kStartTimeoutMs, 100))
            << testenv::readText(base) << program.output();
        EXPECT_EQ(program.terminate(), 0) << program.output();
        EXPECT_NE(program.output().rfind("Done\n"), std::string::npos) << program.output();
        EXPECT_TRUE(hasLine(base, std::string("window_width=") + row.width)) << testenv::readText(base);
        EXPECT_TRUE(hasLine(base, std::string("window_height=") + row.height)) << testenv::readText(base);
        // The last frame is drawn: the readout's orange border shows.
        EXPECT_GT(e2e::countPixels(program.screenshot(), 255, 153, 0), 1000);
    }
}

} // namespace
