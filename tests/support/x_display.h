// End-to-end helpers: a private X server (Xvfb) for the real window, and a
// child process whose standard output and error go to a file that the test
// reads while the child runs. Both are started with an argument vector (no
// shell) and ended when their object goes.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "model/steady_clock.h"
#include "platform/fd_wait.h"

extern char** environ;

namespace e2e {

// A child process; its output (standard output and error together) lands in outputPath.
class ChildRun {
  public:
    ChildRun() = default;
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    ~ChildRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // env: variables set (or, with an empty optional-like value "\x01unset", removed) over ours.
    bool start(const std::vector<std::string>& argv, const std::string& outputPath,
               const std::map<std::string, std::string>& env = {}) {
        outputPath_ = outputPath;
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
        }
        for (const auto& [name, value] : env)
            if (value != kUnset) envText.push_back(name + "=" + value);
        std::vector<char*> args, envp;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : envText)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    std::string output() const {
        std::ifstream in(outputPath_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Waits until the output holds text; false at the time-out or when the child ended first.
    bool waitForOutput(const std::string& text, int timeoutMs) {
        const int64_t deadline = steadyNowNs() + int64_t{timeoutMs} * 1'000'000;
        while (steadyNowNs() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            if (!running()) return output().find(text) != std::string::npos;
            sleepMs(20);
        }
        return false;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        exitStatus_ = status;
        pid_ = -1;
        return false;
    }

    // Sends sig and waits for the child to end; its exit code, or -1 when it
    // was killed by a signal or did not end within timeoutMs.
    int stop(int sig, int timeoutMs) {
        if (pid_ > 0) ::kill(pid_, sig);
        return waitExit(timeoutMs);
    }

    int waitExit(int timeoutMs) {
        const int64_t deadline = steadyNowNs() + int64_t{timeoutMs} * 1'000'000;
        while (running() && steadyNowNs() < deadline)
            sleepMs(20);
        if (running()) return -1;
        return WIFEXITED(exitStatus_) ? WEXITSTATUS(exitStatus_) : -1;
    }

    static constexpr const char* kUnset = "\x01unset";

  private:
    pid_t pid_ = -1;
    int exitStatus_ = 0;
    std::string outputPath_;
};

// A private X server on a display number of its own choosing.
class XvfbDisplay {
  public:
    XvfbDisplay() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                              "1600x1200x24", "-nolisten",  "tcp", nullptr};
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(ready[0]);
            return;
        }
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        pollfd p{ready[0], POLLIN, 0};
        while (::poll(&p, 1, kStartTimeoutMs) > 0) {
            char c = 0;
            if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(ready[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XvfbDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& display() const { return display_; } // empty when the server did not start

  private:
    static constexpr int kStartTimeoutMs = 10000;
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace e2e
