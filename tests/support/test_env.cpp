/*
 * Gives the test process a throw-away home folder and waits that stretch on slow machines. setUp()
 * must come first: it creates the folder, points HOME at it and has it removed at exit. ScopedHome
 * then swaps HOME for a scope, using folders inside that one.
 */
#include "tests/support/test_env.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <unistd.h>

namespace testenv {

namespace {
std::string homeDir;

void removeHome() {
    if (homeDir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(homeDir, ec);
}
} // namespace

const std::string& home() {
    return homeDir;
}

std::string sourceDir() {
    const char* s = std::getenv("MERVANE_TEST_SRC");
    return s ? s : MERVANE_SOURCE_DIR;
}

int scaledMs(int ms) {
    // Read once, at the first call. Anything outside 1 to 100, or not a number, counts as 1; a
    // scale of 3 turns 2000 ms into 6000.
    static const int scale = [] {
        const char* s = std::getenv("MERVANE_TEST_TIME_SCALE");
        const int v = s ? std::atoi(s) : 1;
        return v >= 1 && v <= 100 ? v : 1;
    }();
    return ms * scale;
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs, int pollMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    // One last look, for a condition that came true during the final sleep or a time-out of zero.
    return cond();
}

void setUp() {
    ::setenv("MERVANE_NO_TELEMETRY", "1", 1);
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/mervane-test-home-XXXXXX";
    if (char* d = ::mkdtemp(tmpl)) {
        homeDir = d;
        ::setenv("HOME", d, 1);
        std::atexit(removeHome);
    }
}

namespace {
int scopedHomes = 0;
// Only goes up, so folder names do not repeat within a process, unlike the count of live objects
// above.
int scopedHomeCounter = 0;
} // namespace

ScopedHome::ScopedHome(Mode mode) {
    if (const char* current = std::getenv("HOME")) previous_ = current;
    ++scopedHomes;
    if (mode == Mode::Unset) {
        ::unsetenv("HOME");
        return;
    }
    path_ = homeDir + "/home-" + std::to_string(::getpid()) + "-" + std::to_string(scopedHomeCounter++);
    std::filesystem::create_directories(path_);
    ::setenv("HOME", path_.c_str(), 1);
}

ScopedHome::~ScopedHome() {
    if (previous_)
        ::setenv("HOME", previous_->c_str(), 1);
    else
        ::unsetenv("HOME");
    --scopedHomes;
    // Empty in Unset mode, where no folder was made.
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

bool ScopedHome::active() {
    return scopedHomes > 0;
}

} // namespace testenv
