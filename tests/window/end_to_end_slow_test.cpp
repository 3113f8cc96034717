// The program end to end under a virtual X server (Xvfb, Mesa's software
// OpenGL), with its own HOME: `mervane --port` to a simulated multimeter, auto-
// connect without options, a FNIRSI meter found by hot-plug in a fake sysfs
// tree, and SIGTERM as an orderly close ending in "Done".
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "model/steady_clock.h"
#include "platform/app_paths.h"
#include "platform/fd_wait.h"
#include "sim/fake_sysfs.h"
#include "sim/fnirsi_meter_sim.h"
#include "sim/hid_sim_port.h"
#include "sim/scpi_dmm_sim.h"
#include "sim/sim_registry.h"
#include "tests/support/test_child.h"
#include "tests/support/test_env.h"
#include "tests/support/x_display.h"
#include "tests/support/x_screen.h"

namespace fs = std::filesystem;

namespace {

using e2e::countPixels;
using e2e::Program;
using e2e::XServer;

constexpr int kConnectTimeoutMs = 2 * testenv::kEventuallyMs;

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    }
    XServer x;
};

TEST_F(EndToEnd, PortOptionShowsTheSimulatedMultimetersReading) {
    auto config = sim::scpiDmmPreset(sim::ScpiDmmModel::OwonXdm1041V4);
    auto meter = std::make_unique<sim::ScpiDmmSim>(config);
    meter->setValue(4.321);
    sim::SimPort port;
    ASSERT_TRUE(port.start(std::move(meter))) << port.error();

    // The reading gets a colour of its own, which nothing else on screen has:
    // a disconnected window (dashes, orange border) shows none of it.
    const fs::path home = fs::path(testenv::home()) / "port-option";
    fs::create_directories(home);
    std::ofstream(home / ".ravlet.conf") << "measurement_color=0,1,1\n";
    // What a save killed half way left behind goes at the start.
    const fs::path leftOver =
        home / ("..ravlet.conf.tmp-" + std::to_string(testchild::endedProcessId()) + "-0");
    std::ofstream(leftOver) << "measurement_color=1,0,0\n";
    Program p(x.display(), {"--port", port.path()}, "", home);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("Device: OWON,XDM1041,2452011", kConnectTimeoutMs)) << p.output();
    // The reading reaches the window.
    ASSERT_TRUE(e2e::waitForColours(x.display(), p.home() / "screen.xwd",
                                    {{0, 255, 255, 5000}, {255, 255, 255, 200}}, kConnectTimeoutMs));
    EXPECT_EQ(p.terminate(), 0);
    const std::string out = p.output();
    EXPECT_NE(out.find("Mervane - By Quennor v2.2.5\n"), std::string::npos);
    EXPECT_NE(out.find("UI initialized, ready to connect\n"), std::string::npos);
    EXPECT_NE(out.find("Shutting down...\n"), std::string::npos);
    EXPECT_NE(out.rfind("Done\n"), std::string::npos);
    // The window shows the reading in the measurement colour and the function in white.
    ASSERT_TRUE(fs::exists(p.screenshot()));
    EXPECT_GT(countPixels(p.screenshot(), 0, 255, 255), 5000);
    EXPECT_GT(countPixels(p.screenshot(), 255, 255, 255), 200);
    // The error log was opened in HOME.
    EXPECT_TRUE(fs::exists(p.home() / ".ravlet-error.log"));
    EXPECT_FALSE(fs::exists(leftOver));
}

TEST_F(EndToEnd, AutoConnectFindsAMultimeterAndAModbusSupplyByItself) {
    for (const char* instrument : {"owon-xdm1041", "riden-rd6006"}) {
        SCOPED_TRACE(instrument);
        sim::SimPort port;
        ASSERT_TRUE(port.start(sim::findSimInstrument(instrument)->make())) << port.error();
        const fs::path devices = fs::path(testenv::home()) / (std::string("devices-") + instrument);
        fs::create_directories(devices / "serial" / "by-id");
        fs::create_symlink(port.path(), devices / "ttyACM0");
        fs::create_symlink("../../ttyACM0", devices / "serial" / "by-id" / "usb-Sim_Instrument_0001-if00");

        Program p(x.display(), {}, devices.string());
        ASSERT_TRUE(p.started());
        EXPECT_TRUE(p.waitForOutput("Device: ", kConnectTimeoutMs)) << p.output();
        EXPECT_EQ(p.terminate(), 0);
        EXPECT_NE(p.output().rfind("Done\n"), std::string::npos);
    }
}

TEST_F(EndToEnd, HotPlugFindsASimulatedFnirsiMeterAndShowsItsVoltage) {
    sim::FakeSysfs sysfs((fs::path(testenv::home()) / "fnirsi-sysfs").string());
    const std::string node = sysfs.addHidDevice({0x2E3C, 0x5558, "FNB58"});
    auto meter = std::make_unique<sim::FnirsiMeterSim>();
    meter->setVolts(5.1234);
    meter->setAmps(1.5);
    sim::HidSimPort port;
    ASSERT_TRUE(port.start(node, std::move(meter))) << port.error();

    Program p(x.display(), {}, sysfs.devRoot(), {}, {}, {"MERVANE_SYSFS_ROOT=" + sysfs.sysRoot()});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("[FNIRSI] Connected to FNB58", kConnectTimeoutMs)) << p.output();
    // Samples and the power-meter values reach the window.
    ASSERT_TRUE(e2e::waitForColours(x.display(), p.home() / "screen.xwd",
                                    {{204, 51, 51, 3000}, {77, 153, 255, 3000}}, kConnectTimeoutMs));
    EXPECT_EQ(p.terminate(), 0);
    const std::string out = p.output();
    EXPECT_NE(out.find("FNIRSI USB meter hotplug \xE2\x80\x94 enabling transport\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[FNIRSI] Disconnected\n"), std::string::npos) << out;
    EXPECT_NE(out.rfind("Done\n"), std::string::npos);
    ASSERT_TRUE(fs::exists(p.screenshot()));
    // The power-meter readout: Vbus and its value in the voltage colour, the current in blue.
    EXPECT_GT(countPixels(p.screenshot(), 204, 51, 51), 3000);
    EXPECT_GT(countPixels(p.screenshot(), 77, 153, 255), 3000);
}

// "mervane | head -3": the reader goes away while the program runs. Its output
// then goes nowhere, but the program runs on, saves its settings and ends in order.
TEST_F(EndToEnd, OutputToAClosedPipeEndsNothing) {
    const fs::path home = fs::path(testenv::home()) / "closed-pipe";
    fs::create_directories(home);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string exe = fs::path(executablePath()).parent_path() / "mervane";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const pid_t pid = e2e::spawn({exe}, {"HOME=" + home.string(), "DISPLAY=" + x.display(), "MERVANE_NO_TELEMETRY=1",
                                         std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"},
                                 fds[1]);
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    // Read as "head" would, up to the line that says the window is up; then go away.
    std::string seen;
    const bool up = testenv::waitUntil(
        [&] {
            char buffer[256];
            while (waitReadable(fds[0], 0) == FdWait::Ready) {
                const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
                if (n <= 0) return true;
                seen.append(buffer, static_cast<size_t>(n));
            }
            return seen.find("UI initialized, ready to connect") != std::string::npos;
        },
        kConnectTimeoutMs, 50);
    ::close(fds[0]);
    EXPECT_TRUE(up) << seen;
    sleepMs(300); // a few frames with nobody reading

    ::kill(pid, SIGTERM); // printing "Shutting down..." now meets the closed pipe
    int status = 0;
    const bool ended = testenv::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                          testenv::kEventuallyMs, 50);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_TRUE(fs::exists(home / ".ravlet.conf")); // the settings were saved at shutdown
}

TEST_F(EndToEnd, SigtermWithoutAnInstrumentEndsWithDone) {
    Program p(x.display(), {"--instance", "99999999999999999999", "--port"});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("UI initialized, ready to connect", kConnectTimeoutMs)) << p.output();
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_NE(p.output().rfind("Done\n"), std::string::npos);
    EXPECT_EQ(p.output().find("FATAL"), std::string::npos);
}

// The window frame benchmark builds a whole window object, which saves its
// settings: into a home of its own, never the user's.
TEST(Benchmarks, WindowFrameBenchmarkLeavesTheUsersHomeAlone) {
    const fs::path bench = fs::path(executablePath()).parent_path() / "mervane-bench-window-frame";
    if (!fs::exists(bench)) GTEST_SKIP() << "benchmarks are not built in this tree";
    const fs::path home = fs::path(testenv::home()) / "bench-user";
    fs::create_directories(home);
    const std::string out = e2e::runForOutput(
        {bench.string(), "--benchmark_filter=BM_WindowFrame", "--benchmark_min_time=0.01"}, {"HOME=" + home.string()},
        fs::path(testenv::home()) / "bench-output.txt");
    EXPECT_NE(out.find("BM_WindowFrame"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_empty(home)) << fs::directory_iterator(home)->path();
}

// Xvfb started with -displayfd picks a free number itself; two started at once
// can reach for the same one and the loser ends without a number. A stand-in
// Xvfb first on PATH ends that way at its first start: the next start is real.
TEST(XServerStart, AServerThatEndsWithoutANumberIsStartedAgain) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    const fs::path dir = fs::path(testenv::home()) / "xvfb-loses-once";
    fs::create_directories(dir);
    const fs::path marker = dir / "lost";
    {
        std::ofstream script(dir / "Xvfb");
        script << "#!/bin/sh\n"
               << "if [ ! -e '" << marker.string() << "' ]; then : > '" << marker.string()
               << "'; exit 1; fi\n"
               << "exec /usr/bin/Xvfb \"$@\"\n";
    }
    fs::permissions(dir / "Xvfb", fs::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    {
        XServer x;
        EXPECT_TRUE(fs::exists(marker)) << "the stand-in was not the one started";
        EXPECT_FALSE(x.display().empty()) << "no server after the first one ended";
    }
    ::setenv("PATH", saved.c_str(), 1);
}

} // namespace
