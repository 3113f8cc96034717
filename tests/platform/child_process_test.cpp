// Starting programs for real: what a child inherits (only standard input,
// output and error, its arguments exactly as given, a session of its own), the
// output pipe, failures, and reaping without blocking.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "platform/fd_read.h"
#include "tests/support/test_child.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace {

TEST(ChildProcess, ChildGetsItsArgumentsAndNoDescriptorOfOurs) {
    // Descriptors a careless caller left inheritable: a port's lock, a pipe end.
    const int leaked = ::open("/dev/null", O_RDONLY);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_GE(leaked, 3);

    const std::string report = testenv::home() + "/report-" + std::to_string(::getpid()) + ".txt";
    const std::vector<std::string> argv = {executablePath(), "--instance", "3", "--bind-device",
                                           "Keysight Technologies,34465A,MY1,1.0", "a \"b\" \\c", ""};
    ::setenv(testchild::kVariable, ("report:" + report).c_str(), 1);
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(argv, SpawnOptions{}, error)) << error;
    ::unsetenv(testchild::kVariable);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(child.running());

    std::string expected;
    for (const std::string& a : argv)
        expected += "arg " + a + "\n";
    expected += "fd 0\nfd 1\nfd 2\nsession-leader yes\ngroup-leader yes\n";
    EXPECT_EQ(testenv::readText(report), expected);
    ::close(leaked);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(ChildProcess, OutputPipeFailuresAndExitCodes) {
    ChildProcess echo;
    std::string error;
    SpawnOptions piped;
    piped.output = ChildOutput::Pipe;
    ASSERT_TRUE(echo.start({"echo", "two words"}, piped, error)) << error;
    ASSERT_GE(echo.outputFd(), 3);
    char buffer[64] = {};
    const long n = readWithin(echo.outputFd(), buffer, sizeof(buffer) - 1, testenv::scaledMs(5000));
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "two words\n");
    EXPECT_EQ(echo.wait(), 0);

    // What the child prints on standard error can be thrown away.
    SpawnOptions quiet = piped;
    quiet.errors = ChildOutput::Discard;
    quiet.output = ChildOutput::Discard;
    ChildProcess ls;
    ASSERT_TRUE(ls.start({"ls", "/no/such/folder"}, quiet, error)) << error;
    EXPECT_NE(ls.wait(), 0);

    ChildProcess missing;
    EXPECT_FALSE(missing.start({"mervane-no-such-program"}, SpawnOptions{}, error));
    EXPECT_EQ(error, "posix_spawn mervane-no-such-program: No such file or directory");
    EXPECT_FALSE(missing.running());

    EXPECT_EQ(runAndWait({"true"}), 0);
    EXPECT_EQ(runAndWait({"false"}), 1);
    EXPECT_EQ(runAndWait({"mervane-no-such-program"}), -1);
}

TEST(ChildProcess, WaitsForTheEndWithoutCollectingItAndNoSignalOutlivesTheReaping) {
    ChildProcess child;
    std::string error;
    SpawnOptions piped;
    piped.output = ChildOutput::Pipe;
    ASSERT_TRUE(child.start({"sh", "-c", "echo up; exec sleep 30"}, piped, error)) << error;
    EXPECT_EQ(child.waitOutputOrExit(), ChildProcess::Wake::Output);
    EXPECT_FALSE(child.waitExit(50));
    EXPECT_TRUE(child.signal(SIGTERM));
    EXPECT_TRUE(child.waitExit(testenv::scaledMs(5000)));
    // Ended but not collected: the output is at its end, the end is seen.
    EXPECT_NE(child.waitOutputOrExit(), ChildProcess::Wake::Error);
    EXPECT_EQ(child.wait(), -1); // a signal ended it
    EXPECT_TRUE(child.waitExit(0));
    EXPECT_FALSE(child.signal(SIGKILL)); // its number may be someone else's by now
}

TEST(ChildProcess, DetachedChildrenAreReapedWithoutBlocking) {
    reapDetachedChildren();
    const size_t before = detachedChildCount();
    std::string error;
    pid_t sleeper = -1;
    {
        ChildProcess longRunning;
        ASSERT_TRUE(longRunning.start({"sleep", "30"}, SpawnOptions{}, error)) << error;
        sleeper = longRunning.pid();
        ChildProcess quick;
        ASSERT_TRUE(quick.start({"true"}, SpawnOptions{}, error)) << error;
        quick.detach();
    } // dropping a running child hands it over; it is neither waited for nor killed
    EXPECT_TRUE(testenv::waitUntil(
        [&] {
            reapDetachedChildren();
            return detachedChildCount() == before + 1; // the quick one is gone
        },
        5000, 10));
    EXPECT_EQ(::kill(sleeper, 0), 0); // still running
    ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(testenv::waitUntil(
        [&] {
            reapDetachedChildren();
            return detachedChildCount() == before;
        },
        5000, 10));
    EXPECT_NE(::kill(sleeper, 0), 0); // reaped: no zombie left
}

} // namespace
