// Test helpers for code that prints and runs threads: capture of the standard
// streams, waiting for a condition with a generous bound, and looks at this
// process's descriptors and a port's lock.
#pragma once

#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace serialtest {

// Redirects descriptors 1 and 2 into temporary files for its lifetime; what
// was written so far can be read at any time, also while other threads write.
// GoogleTest's own failure reports land in the capture too, so a failed test
// gets everything played back when the capture ends.
class OutputCapture {
  public:
    OutputCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        outFile_ = tempFile();
        errFile_ = tempFile();
        ::dup2(outFile_, 1);
        ::dup2(errFile_, 2);
    }
    ~OutputCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, 1);
        ::dup2(savedErr_, 2);
        if (::testing::Test::HasFailure()) {
            const std::string text = "--- captured output ---\n" + contents(outFile_) + "--- captured errors ---\n" +
                                     contents(errFile_) + "--- end of capture ---\n";
            if (::write(1, text.data(), text.size()) < 0) {
            }
        }
        for (int fd : {savedOut_, savedErr_, outFile_, errFile_}) ::close(fd);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string out() const {
        std::fflush(stdout);
        return contents(outFile_);
    }
    std::string err() const {
        std::fflush(stderr);
        return contents(errFile_);
    }

  private:
    static int tempFile() {
        char name[] = "/tmp/mervane-capture-XXXXXX";
        const int fd = ::mkostemp(name, O_CLOEXEC);
        if (fd >= 0) ::unlink(name);
        return fd;
    }
    static std::string contents(int fd) {
        std::string text;
        char buf[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            offset += n;
        }
        return text;
    }

    int savedOut_ = -1;
    int savedErr_ = -1;
    int outFile_ = -1;
    int errFile_ = -1;
};

// Polls cond every 2 ms until it holds or timeoutMs (scaled for slow runs)
// passed; its last value.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = testenv::kEventuallyMs) {
    return testenv::waitUntil(cond, timeoutMs);
}

// How many lines of text contain needle.
inline int countLines(const std::string& text, const std::string& needle) {
    int count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(needle) != std::string::npos) ++count;
        start = end + 1;
    }
    return count;
}

// Whether this process has a descriptor open on path.
inline bool processHoldsPath(const std::string& path) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && target == path) return true;
    }
    return false;
}

// Whether path can be opened and exclusively locked right now by a new descriptor.
inline bool canLockPort(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

inline int64_t msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

} // namespace serialtest
