#include "tests/support/test_env.h"

#include <cstdlib>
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

const std::string& home() { return homeDir; }

std::string sourceDir() {
    const char* s = std::getenv("MERVANE_TEST_SRC");
    return s ? s : MERVANE_SOURCE_DIR;
}

void setUp() {
    ::setenv("MERVANE_NO_TELEMETRY", "1", 1);
    char tmpl[] = "/tmp/mervane-test-home-XXXXXX";
    if (char* d = ::mkdtemp(tmpl)) {
        homeDir = d;
        ::setenv("HOME", d, 1);
        std::atexit(removeHome);
    }
}

} // namespace testenv
