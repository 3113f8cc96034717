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

void writeScript(const fs::path& path, const std::string& text) {
    testenv::writeText(path.string(), "#!/bin/sh\n" + text);
    ::chmod(path.c_str(), 0755);
}

// installExit is what the stand-in install step ends with. With a build tree
// given, the build step is a stand-in that succeeds, and build/ holds a CTest
// file of that text, so the script's ctest calls run on it.
ScriptRun runTestScript(const std::vector<std::string>& args, int installExit = 3,
                        const char* ctestFile = nullptr) {
    const fs::path root = fs::path(testenv::home()) / "script-copy";
    fs::remove_all(root);
    fs::create_directories(root / "scripts");
    fs::copy_file(fs::path(testenv::sourceDir()) / "scripts" / "test", root / "scripts" / "test");
    const fs::path mark = root / "installed";
    writeScript(root / "scripts" / "install-deps",
                "touch '" + mark.string() + "'\nexit " + std::to_string(installExit) + "\n");
    if (ctestFile) {
        writeScript(root / "scripts" / "build", "exit 0\n");
        fs::create_directories(root / "build");
        testenv::writeText((root / "build" / "CTestTestfile.cmake").string(), ctestFile);
    }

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

struct OptionCase {
    std::vector<std::string> args;
    int exitCode;
    bool installs;
    const char* says;
};

TEST(TestScript, ReadsItsOptionsBeforeItInstallsOrBuildsAnything) {
    const OptionCase cases[] = {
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
    for (const OptionCase& c : cases) {
        const ScriptRun run = runTestScript(c.args);
        const std::string name = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << name << run.output;
        EXPECT_EQ(run.installed, c.installs) << name << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << name << run.output;
    }
}

// A selection that holds no test, or a suite without tests, is a failure that
// names it: a typo in -R or -L must not read as a passing run.
TEST(TestScript, ASelectionThatHoldsNoTestFails) {
    const char* oneTest = "add_test(Stand.In \"true\")\n"
                          "set_tests_properties(Stand.In PROPERTIES LABELS unit)\n";
    const struct {
        std::vector<std::string> args;
        const char* ctestFile;
        int exitCode;
        const char* says;
    } cases[] = {
        {{"-R", "NoSuchName"}, oneTest, 1, "scripts/test: no test in build matches -R NoSuchName"},
        {{"-L", "thread"}, oneTest, 1, "scripts/test: no test in build matches -L thread"},
        {{"-R", "Stand", "-L", "slow"}, oneTest, 1, "matches -R Stand -L slow"},
        {{"--plain"}, "", 1, "scripts/test: the suite in build holds no test"},
        {{"-R", "Stand"}, oneTest, 0, "100% tests passed"},
        {{"-L", "unit"}, oneTest, 0, "100% tests passed"},
    };
    for (const auto& c : cases) {
        const ScriptRun run = runTestScript(c.args, 0, c.ctestFile);
        const std::string name = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << name << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << name << run.output;
    }
}

} // namespace
