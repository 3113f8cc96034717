// Stand-in programs for tests: small shell scripts in a folder of their own
// that PATH names alone for this object's lifetime, so a test decides which
// desktop tools exist and what they answer. Main thread, one at a time.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_env.h"

namespace testenv {

class StandInPath {
  public:
    StandInPath() {
        static int counter = 0;
        dir_ = home() + "/stand-ins-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::filesystem::create_directories(dir_);
        if (const char* path = std::getenv("PATH")) previous_ = path;
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~StandInPath() {
        if (previous_)
            ::setenv("PATH", previous_->c_str(), 1);
        else
            ::unsetenv("PATH");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    StandInPath(const StandInPath&) = delete;
    StandInPath& operator=(const StandInPath&) = delete;

    // An executable /bin/sh script named name with body (commands by full path:
    // PATH names only this folder).
    void add(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << "#!/bin/sh\n" << body << "\n";
        }
        ::chmod(path.c_str(), 0755);
    }
    // A script that writes its arguments, one a line, to argsFile() and then runs body.
    void addRecording(const std::string& name, const std::string& body) {
        add(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile() + "'\n" + body);
    }
    std::string argsFile() const { return dir_ + "/args.txt"; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    std::optional<std::string> previous_;
};

} // namespace testenv
