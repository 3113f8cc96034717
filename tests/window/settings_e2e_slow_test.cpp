// The program keeps its settings across runs: the real mervane on a private X
// server with a home folder of its own, a simulated meter on a pseudo-terminal,
// ended with SIGTERM as a logout would, and started again.
#include <filesystem>
#include <fstream>

#include "platform/app_paths.h"
#include "tests/sim/scpi_dmm_sim.h"
#include "tests/support/test_env.h"
#include "tests/support/x_display.h"

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kIdentifyTimeoutMs = 30000;
constexpr int kShutdownTimeoutMs = 20000;
constexpr const char* kMeterIdentity = "OWON,XDM1041,2452011,V4.3.0,3";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool hasLine(const std::string& path, const std::string& line) {
    const std::string text = "\n" + slurp(path);
    return text.find("\n" + line + "\n") != std::string::npos;
}

std::string programPath() {
    const std::string self = executablePath();
    return self.substr(0, self.rfind('/')) + "/mervane";
}

// The names of the top-level windows on the display.
std::string windowNames(const std::string& display, const std::string& scratch) {
    e2e::ChildRun tree;
    if (!tree.start({"xwininfo", "-root", "-tree"}, scratch, {{"DISPLAY", display}})) return {};
    tree.waitExit(10000);
    return tree.output();
}

TEST(SettingsEndToEnd, SettingsAndTheDeviceProfileSurviveARestart) {
    ASSERT_TRUE(std::filesystem::exists(programPath())) << programPath();
    e2e::XvfbDisplay x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    testenv::ScopedHome home;
    const std::string base = home.file(".ravlet.conf");
    const std::string profile = home.file(".ravlet-XDM1041-2452011.conf");
    {
        std::ofstream out(base);
        out << "measurement_color=0.25,0.5,0.75\nmode_font_scale=4.5\nwindow_pos_x=40\nwindow_pos_y=30\n"
               "window_width=1000\nwindow_height=700\nfuture_feature=on\ntelemetry_disabled=1\n";
    }
    const std::map<std::string, std::string> env = {
        {"HOME", home.path()}, {"DISPLAY", x.display()}, {"MERVANE_NO_TELEMETRY", "1"}};

    sim::SimPort meter;
    ASSERT_TRUE(meter.start(sim::makeScpiDmm(sim::ScpiDmmModel::OwonXdm1041V4))) << meter.error();

    // First run: the meter is identified and gets its own profile; the title names it.
    {
        e2e::ChildRun run;
        ASSERT_TRUE(run.start({programPath(), "--port", meter.path()}, home.file("run1.out"), env));
        ASSERT_TRUE(
            run.waitForOutput("Configuration loaded from " + base + " (window: 1000x700)", kStartTimeoutMs))
            << run.output();
        ASSERT_TRUE(run.waitForOutput("Configuration saved to " + profile, kIdentifyTimeoutMs))
            << run.output();
        bool titled = false;
        for (int i = 0; i < 50 && !titled; ++i, sleepMs(100))
            titled = windowNames(x.display(), home.file("tree.out"))
                         .find("\"Mervane - By Quennor v2.2.5 - XDM1041 2452011\"") != std::string::npos;
        EXPECT_TRUE(titled) << windowNames(x.display(), home.file("tree.out"));
        EXPECT_EQ(run.stop(SIGTERM, kShutdownTimeoutMs), 0) << run.output();
        EXPECT_NE(run.output().find("Done"), std::string::npos);
    }
    // The base file kept what it held and names the meter; the profile holds the window's settings.
    for (const char* line : {"measurement_color=0.25,0.5,0.75", "mode_font_scale=4.5", "future_feature=on",
                             "telemetry_disabled=1"})
        EXPECT_TRUE(hasLine(base, line)) << line << "\n" << slurp(base);
    EXPECT_TRUE(hasLine(base, std::string("bind_device_id=") + kMeterIdentity)) << slurp(base);
    for (const char* line : {"measurement_color=0.25,0.5,0.75", "window_width=1000", "window_height=700",
                             "last_device_model=XDM1041", "show_graph=1"})
        EXPECT_TRUE(hasLine(profile, line)) << line << "\n" << slurp(profile);
    const std::string profileAfterFirstRun = slurp(profile);

    // Second run, no meter: the bound device's profile is read back and written unchanged.
    meter.stop();
    {
        e2e::ChildRun run;
        ASSERT_TRUE(run.start({programPath()}, home.file("run2.out"), env));
        ASSERT_TRUE(run.waitForOutput("UI initialized, ready to connect", kStartTimeoutMs)) << run.output();
        EXPECT_NE(run.output().find("Configuration loaded from " + profile + " (window: 1000x700)"),
                  std::string::npos)
            << run.output();
        EXPECT_NE(run.output().find("Loaded dedicated device profile from " + profile), std::string::npos);
        sleepMs(500);
        EXPECT_EQ(run.stop(SIGTERM, kShutdownTimeoutMs), 0) << run.output();
    }
    EXPECT_EQ(slurp(profile), profileAfterFirstRun);
}

} // namespace
