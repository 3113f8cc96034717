// Finding the running windows: numbering from a listed set of processes, and
// the real process list with a real child started as a further window.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "instances/running_instances.h"
#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "tests/support/test_child.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;

ProcessSource listed(std::vector<std::vector<std::string>> commandLines) {
    return [commandLines] {
        std::vector<ProgramProcess> processes;
        int32_t pid = 100;
        for (const auto& args : commandLines)
            processes.push_back({pid++, args});
        return processes;
    };
}

TEST(RunningInstances, NextNumberAndNumbersInUse) {
    const struct {
        std::vector<std::vector<std::string>> running;
        int next;
    } rows[] = {
        {{}, 1},
        {{{"mervane"}}, 1},
        {{{"mervane"}, {"mervane", "--instance", "2"}, {"mervane", "--instance", "5", "--ble"}}, 6},
        {{{"mervane", "--instance", "-3"}}, 1},
        {{{"mervane", "--instance", "2147483647"}}, 2147483647},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(allocateNextMervaneInstanceId(listed(row.running)), row.next) << row.running.size();
    }
    const ProcessSource one = listed({{"mervane"}});
    EXPECT_TRUE(instanceAlreadyRunning(0, one));
    EXPECT_FALSE(instanceAlreadyRunning(1, one));
    EXPECT_TRUE(instanceAlreadyRunning(5, listed({{"mervane", "--instance", "5"}})));
    EXPECT_FALSE(instanceAlreadyRunning(0, listed({})));
}

// The error log is emptied at start only when no other window writes to it.
TEST(RunningInstances, AnotherWindowIsAnyProcessButThisOne) {
    const int32_t self = ownProcessId();
    const struct {
        std::vector<int32_t> pids;
        bool another;
    } rows[] = {{{}, false}, {{self}, false}, {{self, self + 1}, true}, {{self - 1}, true}};
    for (const auto& row : rows) {
        const ProcessSource source = [&row] {
            std::vector<ProgramProcess> processes;
            for (const int32_t pid : row.pids)
                processes.push_back({pid, {"mervane"}});
            return processes;
        };
        EXPECT_EQ(anotherWindowRuns(source), row.another) << row.pids.size();
    }
}

// A child started from our own executable as a further window, and the same
// arguments run by a copy of the executable elsewhere.
TEST(RunningInstances, FindsARealFurtherWindowWithItsWholeIdentityButNotACopy) {
    const std::string self = executablePath();
    ASSERT_FALSE(self.empty());
    const fs::path copyDir = fs::path(testenv::home()) / ("copy-" + std::to_string(::getpid()));
    fs::create_directories(copyDir);
    const fs::path copy = copyDir / "mervane";
    fs::copy_file(self, copy, fs::copy_options::overwrite_existing);

    const std::string identity = "Keysight Technologies,34465A,MY1,1.0";
    const std::vector<std::string> options = {"--instance", "3", "--bind-device", identity};
    ::setenv(testchild::kVariable, "wait", 1);
    ChildProcess ours, other;
    std::string error;
    std::vector<std::string> argv = {self};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(ours.start(argv, SpawnOptions{}, error)) << error;
    argv[0] = copy.string();
    ASSERT_TRUE(other.start(argv, SpawnOptions{}, error)) << error;
    ::unsetenv(testchild::kVariable);

    const std::vector<ProgramProcess> found = listProgramProcesses();
    const auto has = [&](pid_t pid) {
        for (const ProgramProcess& p : found)
            if (p.pid == pid) return true;
        return false;
    };
    EXPECT_TRUE(has(::getpid()));
    EXPECT_TRUE(has(ours.pid()));
    EXPECT_FALSE(has(other.pid()));

    bool seen = false;
    for (const RunningInstanceRow& row : acceptedProcesses()) {
        if (row.pid != ours.pid()) continue;
        seen = true;
        EXPECT_EQ(row.spec.instanceId, 3);
        EXPECT_EQ(row.spec.bindDeviceId, identity);
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(instanceAlreadyRunning(3));
    EXPECT_GE(allocateNextMervaneInstanceId(), 4);

    ours.signal(SIGKILL);
    other.signal(SIGKILL);
    ours.wait();
    other.wait();
    fs::remove_all(copyDir);
}

// A further window leaves the terminal's Ctrl+C and hang-up to the window that
// started it (a process group of its own) but stays in our session, where the
// scheduler shares the processor with it as with us.
TEST(RunningInstances, AFurtherWindowStartsInAProcessGroupOfItsOwnInOurSession) {
    const std::string report = testenv::home() + "/further-" + std::to_string(::getpid()) + ".txt";
    ::setenv(testchild::kVariable, ("report:" + report).c_str(), 1);
    std::string error;
    const bool started = startFurtherInstance({"--instance", "4"}, error);
    ::unsetenv(testchild::kVariable);
    ASSERT_TRUE(started) << error;

    const auto complete = [&] {
        return fs::exists(report) && testenv::readText(report).find("group-leader ") != std::string::npos;
    };
    ASSERT_TRUE(testenv::waitUntil(complete, testenv::scaledMs(10000), 10));
    const std::string text = testenv::readText(report);
    EXPECT_NE(text.find("arg --instance\narg 4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("session-leader no\ngroup-leader yes\n"), std::string::npos) << text;
    fs::remove(report);
}

} // namespace
