// scripts/test reads its options before it installs or builds anything: run
// from a copy whose install step is a stand-in that leaves a mark, so nothing
// real is ever installed or built.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/support/text_files.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;

struct ScriptRun {
    int exitCode = -1;
    std::string output;
    bool installed = false; // the script went on to its install step
};

ScriptRun runTestScript(const std::vector<std::string>& args) {
    const fs::path root = fs::path(testenv::home()) / "script-copy";
    fs::remove_all(root);
    fs::create_directories(root / "scripts");
    fs::copy_file(fs::path(testenv::sourceDir()) / "scripts" / "test", root / "scripts" / "test");
    const fs::path mark = root / "installed";
    testenv::writeText((root / "scripts" / "install-deps").string(),
                       "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 3\n");
    ::chmod((root / "scripts" / "install-deps").c_str(), 0755);

    std::vector<std::string> argv = {"bash", (root / "scripts" / "test").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = root / "output.txt";
    ScriptRun run;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = e2e::spawn(argv, {}, fd);
    ::close(fd);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.output = testenv::readText(out.string());
    run.installed = fs::exists(mark);
    return run;
}

struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool installs;
    const char* says;
};

TEST(TestScript, ReadsItsOptionsBeforeItInstallsOrBuildsAnything) {
    const Case cases[] = {
        {{"--help"}, 0, false, "usage: scripts/test"},
        {{"-h"}, 0, false, "-R REGEX"},
        {{"--bogus"}, 2, false, "unknown option: --bogus"},
        {{"--plain", "extra"}, 2, false, "unknown option: extra"},
        {{"-R"}, 2, false, "-R needs a value"},
        {{"-L", ""}, 2, false, "-L needs a value"},
        // Known options go on to the install step (the stand-in's failure ends the run).
        {{"--plain"}, 3, true, ""},
        {{"-R", "Fonts", "-L", "unit"}, 3, true, ""},
    };
    for (const Case& c : cases) {
        const ScriptRun run = runTestScript(c.args);
        const std::string name = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << name << run.output;
        EXPECT_EQ(run.installed, c.installs) << name << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << name << run.output;
    }
}

} // namespace
