// The real helper program run as Mervane runs it, on the bus at an address
// of our choosing, its output read line by line with deadlines.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "base/test_hooks.h"
#include "model/steady_clock.h"
#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "platform/fd_wait.h"
#include "tests/support/test_env.h"

namespace bletest {

constexpr int kLineTimeoutMs = testenv::kEventuallyMs;

// The helper as Mervane runs it, its output read line by line.
class HelperUnderTest {
  public:
    explicit HelperUnderTest(const std::string& busAddress) {
        ::setenv(testhooks::kSystemBusAddress, busAddress.c_str(), 1);
        const std::string path = std::filesystem::path(executablePath()).parent_path() / "mervane-ble-helper";
        SpawnOptions options;
        options.output = ChildOutput::Pipe;
        options.errors = ChildOutput::Discard;
        std::string error;
        started_ = child_.start({path}, options, error);
    }
    bool started() const { return started_; }
    // The next line, or "(none)" when none came in time.
    std::string line(int timeoutMs = kLineTimeoutMs) {
        const int64_t end = steadyNowNs() / 1000000 + testenv::scaledMs(timeoutMs);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const int64_t left = end - steadyNowNs() / 1000000;
            if (left <= 0 || waitReadable(child_.outputFd(), static_cast<int>(left)) != FdWait::Ready)
                return "(none)";
            char chunk[256];
            const ssize_t n = ::read(child_.outputFd(), chunk, sizeof chunk);
            if (n == 0) return "(end)";
            if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // SIGTERM, then its exit code when it ended by itself within timeoutMs
    // (-1 otherwise).
    int terminate(int timeoutMs = testenv::kEventuallyMs) {
        child_.signal(SIGTERM);
        if (!child_.waitExit(testenv::scaledMs(timeoutMs))) return -1;
        return child_.wait();
    }
    void kill() {
        child_.signal(SIGKILL);
        child_.wait();
    }
    ~HelperUnderTest() {
        child_.signal(SIGKILL);
        child_.wait();
    }

  private:
    ChildProcess child_;
    bool started_ = false;
    std::string buffer_;
};

} // namespace bletest
