// The program end to end under a virtual X server (Xvfb, Mesa's software
// OpenGL), with its own HOME: `mervane --port` to a simulated multimeter, auto-
// connect without options, and SIGTERM as an orderly close ending in "Done".
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/steady_clock.h"
#include "platform/app_paths.h"
#include "platform/fd_wait.h"
#include "tests/sim/scpi_dmm_sim.h"
#include "tests/sim/sim_registry.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kConnectTimeoutMs = 30000;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int outFd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The inherited environment, less the variables given anew.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const std::string& x : extraEnv) overridden = overridden || x.rfind(name, 0) == 0;
        if (!overridden) envStrings.push_back(entry);
    }
    for (const std::string& e : extraEnv) envStrings.push_back(e);
    std::vector<char*> env;
    for (std::string& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// An Xvfb of its own, on a display number it picks itself.
class XServer {
  public:
    XServer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // -displayfd needs a descriptor the server inherits.
        const int inherited = ::dup(fds[1]);
        pid_ = spawn({"Xvfb", "-displayfd", std::to_string(inherited), "-screen", "0", "1600x1000x24", "-nolisten",
                      "tcp"},
                     {}, -1);
        ::close(inherited);
        ::close(fds[1]);
        char buffer[32] = {};
        if (pid_ > 0 && waitReadable(fds[0], 10000) == FdWait::Ready) {
            const ssize_t n = ::read(fds[0], buffer, sizeof(buffer) - 1);
            if (n > 0) display_ = ":" + std::string(buffer, static_cast<size_t>(n - (buffer[n - 1] == '\n' ? 1 : 0)));
        }
        ::close(fds[0]);
    }
    ~XServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// One run of the program with its output in a file under its own HOME.
class Program {
  public:
    Program(const std::string& display, const std::vector<std::string>& args, const std::string& deviceDir = "") {
        static int counter = 0;
        home_ = fs::path(testenv::home()) / ("e2e-" + std::to_string(counter++));
        fs::create_directories(home_);
        output_ = home_ / "output.txt";
        screenshot_ = home_ / "screenshot.png";
        const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string exe = fs::path(executablePath()).parent_path() / "mervane";
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"HOME=" + home_.string(), "DISPLAY=" + display, "MERVANE_NO_TELEMETRY=1",
                                        "MERVANE_SCREENSHOT=" + screenshot_.string()};
        if (!deviceDir.empty()) env.push_back("MERVANE_DEVICE_DIR=" + deviceDir);
        // Under AddressSanitizer the OpenGL driver, unloaded at exit, leaves
        // allocations the leak checker cannot attribute; our own code's leaks are
        // covered by the tests that build the window object in-process.
        if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
        pid_ = spawn(argv, env, out);
        ::close(out);
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const {
        std::ifstream in(output_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool waitForOutput(const std::string& text, int timeoutMs) const {
        const int64_t deadline = steadyNowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
        while (output().find(text) == std::string::npos) {
            if (steadyNowNs() > deadline) return false;
            sleepMs(50);
        }
        return true;
    }
    // SIGTERM, then the exit code (-1 when it did not exit normally in time).
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            sleepMs(50);
        }
        return -1;
    }
    const fs::path& screenshot() const { return screenshot_; }
    const fs::path& home() const { return home_; }
    bool started() const { return pid_ > 0; }

  private:
    fs::path home_, output_, screenshot_;
    pid_t pid_ = -1;
};

// Pixels of the picture close to a colour.
int countPixels(const fs::path& png, int r, int g, int b) {
    int w = 0, h = 0, n = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (!pixels) return -1;
    int count = 0;
    for (int i = 0; i < w * h; ++i) {
        const unsigned char* p = pixels + i * 3;
        if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40) ++count;
    }
    stbi_image_free(pixels);
    return count;
}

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

    Program p(x.display(), {"--port", port.path()});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("Device: OWON,XDM1041,2452011", kConnectTimeoutMs)) << p.output();
    sleepMs(1500); // a few readings reach the window
    EXPECT_EQ(p.terminate(), 0);
    const std::string out = p.output();
    EXPECT_NE(out.find("Mervane - By Quennor v2.2.5\n"), std::string::npos);
    EXPECT_NE(out.find("UI initialized, ready to connect\n"), std::string::npos);
    EXPECT_NE(out.find("Shutting down...\n"), std::string::npos);
    EXPECT_NE(out.rfind("Done\n"), std::string::npos);
    // The window shows the reading in the measurement colour and the function in white.
    ASSERT_TRUE(fs::exists(p.screenshot()));
    EXPECT_GT(countPixels(p.screenshot(), 255, 153, 0), 20000);
    EXPECT_GT(countPixels(p.screenshot(), 255, 255, 255), 200);
    // The error log was opened in HOME.
    EXPECT_TRUE(fs::exists(p.home() / ".ravlet-error.log"));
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

TEST_F(EndToEnd, SigtermWithoutAnInstrumentEndsWithDone) {
    Program p(x.display(), {"--instance", "99999999999999999999", "--port"});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("UI initialized, ready to connect", kConnectTimeoutMs)) << p.output();
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_NE(p.output().rfind("Done\n"), std::string::npos);
    EXPECT_EQ(p.output().find("FATAL"), std::string::npos);
}

} // namespace
