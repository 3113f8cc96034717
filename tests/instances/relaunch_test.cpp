// Relaunching a saved window set: which windows start, under which numbers and
// with which arguments, given the windows that already run.
#include <gtest/gtest.h>

#include <unistd.h>

#include "instances/instance_paths.h"
#include "instances/window_set.h"
#include "tests/serial/output_capture.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

using Args = std::vector<std::string>;

// Stands in for the system during a relaunch: it supplies the list of running windows and notes
// each start instead of making one. The environment it hands out points back to it, so it has to
// live as long as that environment is used.
struct Recorder {
    std::vector<Args> started;
    RelaunchEnvironment environment(std::vector<std::vector<std::string>> running, bool failing = false) {
        RelaunchEnvironment env;
        env.pauseMs = 0;
        // The command lines are captured by value because the function runs after environment()
        // has returned. Process ids count up from 500, so each entry has its own.
        env.processes = [running] {
            std::vector<ProgramProcess> list;
            int32_t pid = 500;
            for (const auto& args : running) list.push_back({pid++, args});
            return list;
        };
        // The arguments are noted before the outcome is decided, so started counts attempts,
        // including those that fail.
        env.start = [this, failing](const Args& args, std::string& error) {
            started.push_back(args);
            if (failing) error = "Could not start another window: posix_spawn /x: Permission denied";
            return !failing;
        };
        return env;
    }
};

// Fields are separated by tabs: number, bound device, option text, then optionally "win" and four
// numbers. A "-" stands for no bound device, and the last row shows that the window part can be
// missing.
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
    // The quoted port of the row arrives as one argument without its quotes. The next row has "-"
    // as its device and so gets no --bind-device.
    EXPECT_EQ(r.started[0], (Args{"--instance", "1", "--bind-device", "OWON,XDM1041,2452099,V4", "--port",
                                  "/dev/my port"}));
    EXPECT_EQ(r.started[1], (Args{"--instance", "2", "--ble"}));

    // The first row stands for the window that reads it.
    const PrimaryLaunchFromSnapshot first = loadPrimaryLaunchFromSnapshot();
    EXPECT_TRUE(first.hasPort);
    EXPECT_EQ(first.port, "/dev/ttyACM0");
    EXPECT_EQ(first.bindDeviceId, "OWON,XDM1041,2452011,V4");
}

// A row keeps its number if that is above 0 and neither a running window nor an earlier row has
// it; otherwise it gets the lowest free one. With 1 and 2 running, rows 1 and 2 become 3 and 4. Of
// two rows with 3, the first keeps it and the second gets 1. Row 7 stays 7 although lower numbers
// are free.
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
        // The arguments begin with "--instance", so the number is the second one.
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
    // Two attempts show that the second row was still tried after the first had failed.
    EXPECT_EQ(failing.started.size(), 2u);
    EXPECT_NE(capture.err().find("Could not start another window: posix_spawn /x: Permission denied"),
              std::string::npos);
}

TEST(Relaunch, AHugeSetStartsAtMostThirtyTwoWindowsAndSaysSo) {
    testenv::ScopedHome home;
    // Row 0 stands for the window that reads the set, which leaves 40 further rows for the limit
    // to cut to 32.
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

// The window started for a row gets its number, its bound device and the link
// options of its text, from the parsed row: no word of the text can give it
// another number (as instance 0 it would restore the set again) or device.
TEST(Relaunch, FurtherWindowsGetOnlyTheirNumberDeviceAndLink) {
    testenv::ScopedHome home;
    // Words are judged in order, and a value option takes its value with it. So "--instance 0" is
    // dropped as a pair, while in "--port --instance" the second word is the port and stays. An
    // --instance at the very end has no value and is dropped alone. Several link flags in one row
    // are all passed on. In the last case the second field is the option text, as the row has no
    // device field.
    const struct {
        const char* what;
        const char* row;
        Args started;
        const char* dropped; // the words the message names; none when empty
    } cases[] = {
        {"an instance and a device among the options",
         "1\t-\t--port \"/dev/x\" --instance 0 --bind-device y",
         {"--instance", "1", "--port", "/dev/x"},
         "--instance 0 --bind-device y"},
        {"an instance 0 at the end",
         "1\t-\t--port \"/nonexistent/p1\" --instance 0",
         {"--instance", "1", "--port", "/nonexistent/p1"},
         "--instance 0"},
        {"device field and two links",
         "2\tOWON,XDM1041,1,V4\t--ble --unit\twin\t1\t2\t300\t400",
         {"--instance", "2", "--bind-device", "OWON,XDM1041,1,V4", "--ble", "--unit"},
         ""},
        {"a port that looks like an option",
         "1\t-\t--port --instance",
         {"--instance", "1", "--port", "--instance"},
         ""},
        {"unknown words, a value option last",
         "1\t-\t--BLE --fnirsi --instance",
         {"--instance", "1", "--fnirsi"},
         "--BLE --instance"},
        {"a v3 row of number and option text",
         "4\t--instance 0 --siglent",
         {"--instance", "4", "--siglent"},
         "--instance 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row under test comes second, after one for the reading window, which is why the
        // message calls it row 2.
        testenv::writeText(startupInstancesPath(), std::string("v3\n0\t-\t\n") + c.row + "\n");
        Recorder r;
        serialtest::OutputCapture capture;
        restoreSiblingInstancesFromSnapshot(r.environment({{"mervane"}}));
        ASSERT_EQ(r.started.size(), 1u);
        EXPECT_EQ(r.started[0], c.started);
        // The arguments are read back the way the new window would read them. The program name has
        // to go in front, because the parser skips the first word.
        Args commandLine = {"mervane"};
        commandLine.insert(commandLine.end(), r.started[0].begin(), r.started[0].end());
        EXPECT_EQ(std::to_string(specFromCommandLine(commandLine).instanceId), c.started[1]);
        const std::string message = "ignoring what is not a link option: ";
        // The line break after the dropped words makes sure that the message names nothing beyond
        // them. Where nothing is dropped, the message must not appear at all.
        if (*c.dropped)
            EXPECT_NE(capture.err().find("row 2: " + message + c.dropped + "\n"), std::string::npos)
                << capture.err();
        else
            EXPECT_EQ(capture.err().find(message), std::string::npos) << capture.err();
    }
}

// A Bluetooth LE meter's identity is the name it advertises, which anyone nearby
// chooses: saved as a window's bound device, it comes back as that and nothing else.
TEST(Relaunch, ABoundDeviceNamedLikeOptionsStaysABoundDevice) {
    testenv::ScopedHome home;
    const int32_t self = static_cast<int32_t>(::getpid());
    // Split at its blanks, this name would yield "--instance 0", so it has to stay one field in
    // the saved row and one argument at the start.
    const std::string name = "--instance 0 BDM (BLE)";
    // The first entry has this process's own id, as the window that saves; the other id only has
    // to differ from it.
    const ProcessSource windows = [self, name] {
        return std::vector<ProgramProcess>{
            {self, {"mervane"}}, {self + 1, {"mervane", "--instance", "1", "--ble", "--bind-device", name}}};
    };
    std::string error;
    {
        serialtest::OutputCapture quiet;
        ASSERT_TRUE(saveRunningInstancesSnapshot(0, "", false, false, false, false, 0, 0, 500, 500, nullptr,
                                                 error, windows))
            << error;
    }
    Recorder r;
    // Reads the file just saved. Only one window is listed as running now, so number 1 is free
    // again and the row keeps it.
    restoreSiblingInstancesFromSnapshot(r.environment({{"mervane"}}));
    ASSERT_EQ(r.started.size(), 1u);
    EXPECT_EQ(r.started[0], (Args{"--instance", "1", "--bind-device", name, "--ble"}));
}

} // namespace
