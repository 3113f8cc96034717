// A decimal-comma LC_NUMERIC for tests that prove a reader or writer of
// numbers ignores the locale: an installed one when there is, else one built
// with localedef into the test's HOME.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

#include "tests/support/test_env.h"

extern char** environ;

namespace testenv {

inline bool decimalCommaActive() {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5); // the locale-dependent form, on purpose
    return std::strcmp(text, "1,5") == 0;
}

// Builds a locale whose only difference from C is a decimal comma, for
// machines that have no such locale installed. Needs localedef (glibc).
inline bool buildCommaLocale(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string source = folder + "/comma-source";
    {
        std::ofstream f(source);
        f << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
             "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3\nEND LC_NUMERIC\n";
    }
    const std::string out = folder + "/comma.UTF-8";
    const char* argv[] = {"localedef", "-c", "-i", source.c_str(), "-f", "UTF-8", out.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "localedef", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return fs::exists(out + "/LC_NUMERIC");
}

// Switches the whole process to a decimal-comma LC_NUMERIC for its lifetime.
class DecimalCommaLocale {
  public:
    DecimalCommaLocale() {
        const char* current = std::setlocale(LC_NUMERIC, nullptr);
        saved_ = current ? current : "C";
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"})
            if (std::setlocale(LC_NUMERIC, name) && decimalCommaActive()) return;
        const std::string folder = testenv::home() + "/locales";
        if (!testenv::home().empty() && buildCommaLocale(folder)) {
            ::setenv("LOCPATH", folder.c_str(), 1);
            std::setlocale(LC_NUMERIC, "comma.UTF-8");
            ::unsetenv("LOCPATH");
        }
    }
    ~DecimalCommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  private:
    std::string saved_;
};

} // namespace testenv
