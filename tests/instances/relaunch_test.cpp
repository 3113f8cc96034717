// Relaunching a saved window set: which windows start, under which numbers and
// with which arguments, given the windows that already run.
#include <gtest/gtest.h>

#include "instances/instance_paths.h"
#include "instances/window_set.h"
#include "tests/serial/output_capture.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

using Args = std::vector<std::string>;

struct Recorder {
    std::vector<Args> started;
    RelaunchEnvironment environment(std::vector<std::vector<std::string>> running, bool failing = false) {
        RelaunchEnvironment env;
        env.pauseMs = 0;
        env.processes = [running] {
            std::vector<ProgramProcess> list;
            int32_t pid = 500;
            for (const auto& args : running) list.push_back({pid++, args});
            return list;
        };
        env.start = [this, failing](const Args& args, std::string& error) {
            started.push_back(args);
            if (failing) error = "Could not start another window: posix_spawn /x: Permission denied";
            return !failing;
        };
        return env;
    }
};

const char* kSet = "# Mervane\n# saved_at=1700000000\nv3\n"
                   "0\tOWON,XDM1041,2452011,V4\t--port \"/dev/ttyACM0\"\twin\t10\t20\t1274\t775\n"
                   "1\tOWON,XDM1041,2452099,V4\t--port \"/dev/my port\"\twin\t700\t20\t900\t600\n"
                   "2\t-\t--ble\n";

TEST(Relaunch, FreshStartStartsTheOtherRowsWithTheirDevicesAndLinks) {
    testenv::ScopedHome home;
    testenv::writeText(startupInstancesPath(), kSet);
    Recorder r;
    restoreSiblingInstancesFromSnapshot(r.environment({{"mervane"}}));
    ASSERT_EQ(r.started.size(), 2u);
    EXPECT_EQ(r.started[0], (Args{"--instance", "1", "--bind-device", "OWON,XDM1041,2452099,V4", "--port",
                                  "/dev/my port"}));
    EXPECT_EQ(r.started[1], (Args{"--instance", "2", "--ble"}));

    // The first row stands for the window that reads it.
    const PrimaryLaunchFromSnapshot first = loadPrimaryLaunchFromSnapshot();
    EXPECT_TRUE(first.hasPort);
    EXPECT_EQ(first.port, "/dev/ttyACM0");
    EXPECT_EQ(first.bindDeviceId, "OWON,XDM1041,2452011,V4");
}

TEST(Relaunch, NumbersAvoidRunningWindowsAndClashes) {
    testenv::ScopedHome home;
    const struct {
        const char* what;
        const char* rows;
        std::vector<std::vector<std::string>> running;
        std::vector<std::string> numbers;
    } cases[] = {
        {"1 and 2 still run", "0\t-\t\n1\t-\t--ble\n2\t-\t--unit\n",
         {{"mervane"}, {"mervane", "--instance", "1"}, {"mervane", "--instance", "2"}}, {"3", "4"}},
        {"two rows carry 3", "0\t-\t\n3\t-\t--ble\n3\t-\t--unit\n", {{"mervane"}}, {"3", "1"}},
        {"0 and negative after the first", "5\t-\t\n0\t-\t--ble\n-2\t-\t--unit\n", {{"mervane"}}, {"1", "2"}},
        {"a gap is kept", "0\t-\t\n7\t-\t--ble\n", {{"mervane", "--instance", "4"}}, {"7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::writeText(startupInstancesPath(), std::string("v3\n") + c.rows);
        Recorder r;
        restoreSiblingInstancesFromSnapshot(r.environment(c.running));
        ASSERT_EQ(r.started.size(), c.numbers.size());
        for (size_t i = 0; i < c.numbers.size(); ++i) EXPECT_EQ(r.started[i][1], c.numbers[i]);
    }
}

TEST(Relaunch, NothingToStartAndFailuresDoNotStopTheRest) {
    testenv::ScopedHome home;
    Recorder none;
    restoreSiblingInstancesFromSnapshot(none.environment({{"mervane"}})); // no file
    testenv::writeText(startupInstancesPath(), "v3\n0\t-\t--ble\n");
    restoreSiblingInstancesFromSnapshot(none.environment({{"mervane"}})); // one row: this window
    EXPECT_TRUE(none.started.empty());

    testenv::writeText(startupInstancesPath(), kSet);
    Recorder failing;
    serialtest::OutputCapture capture;
    restoreSiblingInstancesFromSnapshot(failing.environment({{"mervane"}}, true));
    EXPECT_EQ(failing.started.size(), 2u);
    EXPECT_NE(capture.err().find("Could not start another window: posix_spawn /x: Permission denied"),
              std::string::npos);
}

TEST(Relaunch, AHugeSetStartsAtMostThirtyTwoWindowsAndSaysSo) {
    testenv::ScopedHome home;
    std::string text = "v3\n0\t-\t\n";
    for (int i = 1; i <= 40; ++i) text += std::to_string(i) + "\t-\t--ble\n";
    testenv::writeText(startupInstancesPath(), text);
    Recorder r;
    serialtest::OutputCapture capture;
    restoreSiblingInstancesFromSnapshot(r.environment({{"mervane"}}));
    EXPECT_EQ(r.started.size(), kMaxRelaunchedWindows);
    EXPECT_NE(capture.err().find("The saved window set lists 40 further windows; starting the first 32"),
              std::string::npos);
}

} // namespace
