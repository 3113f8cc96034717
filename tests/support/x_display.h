// End-to-end runs of the real program under a virtual X server (Xvfb, Mesa's
// software OpenGL): the server, one run of the program with its output in a
// file, and other X tools. Everything is started with an argument vector,
// never through a shell.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stb_image.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "model/steady_clock.h"
#include "platform/app_paths.h"
#include "platform/fd_wait.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

// Starts argv[0] (looked up on PATH) with our environment plus extraEnv
// ("NAME=value", replacing ours), standard output and error on outFd when it is
// not -1. The process id, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   int outFd) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The inherited environment, less the variables given anew.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const std::string& x : extraEnv)
            overridden = overridden || x.rfind(name, 0) == 0;
        if (!overridden) envStrings.push_back(entry);
    }
    for (const std::string& e : extraEnv)
        envStrings.push_back(e);
    std::vector<char*> env;
    for (std::string& e : envStrings)
        env.push_back(e.data());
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
    explicit XServer(const std::string& screen = "1600x1000x24") {
        // Two servers that start at once may both reach for the same free
        // number, and the loser ends: start again, up to a few times.
        for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
            stop();
            start(screen);
        }
    }
    ~XServer() { stop(); }
    const std::string& display() const { return display_; }

  private:
    void start(const std::string& screen) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // -displayfd needs a descriptor the server inherits.
        const int inherited = ::dup(fds[1]);
        pid_ = spawn(
            {"Xvfb", "-displayfd", std::to_string(inherited), "-screen", "0", screen, "-nolisten", "tcp"}, {},
            -1);
        ::close(inherited);
        ::close(fds[1]);
        // The server writes the number, then a line feed: read up to it, and keep
        // the pipe open while the server runs (a closed pipe makes it give up).
        readFd_ = fds[0];
        std::string number;
        while (pid_ > 0 &&
               waitReadable(readFd_, testenv::scaledMs(testenv::kEventuallyMs)) == FdWait::Ready) {
            char c = 0;
            if (::read(readFd_, &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        if (!number.empty()) display_ = ":" + number;
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (readFd_ >= 0) ::close(readFd_);
        readFd_ = -1;
    }
    pid_t pid_ = -1;
    int readFd_ = -1;
    std::string display_;
};

// One run of the program with its output in a file under its own HOME.
class Program {
  public:
    // A fresh HOME under the test's own unless home is given (a later run of the same user);
    // the build's mervane unless executable names another copy. extraEnv ("NAME=value")
    // is added last and replaces a variable of the same name set here.
    Program(const std::string& display, const std::vector<std::string>& args,
            const std::string& deviceDir = "", const fs::path& home = {}, const fs::path& executable = {},
            const std::vector<std::string>& extraEnv = {}) {
        static int counter = 0;
        home_ = !home.empty() ? home : fs::path(testenv::home()) / ("e2e-" + std::to_string(counter++));
        fs::create_directories(home_);
        static int runs = 0;
        const std::string run = std::to_string(runs++);
        output_ = home_ / ("output-" + run + ".txt");
        screenshot_ = home_ / ("screenshot-" + run + ".png");
        const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string exe =
            !executable.empty() ? executable : fs::path(executablePath()).parent_path() / "mervane";
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"HOME=" + home_.string(), "DISPLAY=" + display,
                                        "MERVANE_NO_TELEMETRY=1",
                                        "MERVANE_SCREENSHOT=" + screenshot_.string()};
        if (!deviceDir.empty()) env.push_back("MERVANE_DEVICE_DIR=" + deviceDir);
        // Under AddressSanitizer the OpenGL driver, unloaded at exit, leaves
        // allocations the leak checker cannot attribute; our own code's leaks are
        // covered by the tests that build the window object in-process.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        for (const std::string& extra : extraEnv) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            env.push_back(extra);
        }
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
        return testenv::waitUntil([&] { return output().find(text) != std::string::npos; }, timeoutMs, 50);
    }
    // SIGTERM, then the exit code (-1 when it did not exit normally in time).
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!testenv::waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                testenv::kEventuallyMs, 50))
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const fs::path& screenshot() const { return screenshot_; }
    const fs::path& home() const { return home_; }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

  private:
    fs::path home_, output_, screenshot_;
    pid_t pid_ = -1;
};

// Runs a tool to its end and returns what it printed (standard output and error).
inline std::string runForOutput(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extraEnv, const fs::path& scratch) {
    const int out = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = spawn(argv, extraEnv, out);
    ::close(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    std::ifstream in(scratch);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Pixels of the picture close to a colour.
inline int countPixels(const fs::path& png, int r, int g, int b) {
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

} // namespace e2e
