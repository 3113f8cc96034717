// The socket stand-in for the USB bus: the link finds a simulated meter served
// on a Unix socket, in this process and from mervane-sim, loses it when its
// host hangs up, the presence test follows the socket, and a stop does not wait
// for a meter that never introduces itself.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "base/test_hooks.h"
#include "links/usb/usbtmc_thread.h"
#include "model/steady_clock.h"
#include "platform/fd_wait.h"
#include "sim/socket_path.h"
#include "sim/usbtmc_socket_server.h"
#include "tests/serial/output_capture.h"
#include "tests/support/stale_socket.h"
#include "tests/support/stop_bound.h"
#include "tests/support/test_env.h"
#include "tests/support/x_display.h"

namespace {

using serialtest::OutputCapture;
using serialtest::waitFor;

// How long the link waits for a served meter's descriptors before it gives up
// (the socket layer's own time-out).
constexpr int kDescriptorsTimeoutMs = 2000;
// A stop ends the wait slice under way: about 50 ms, well within the common stop bound.

std::string socketPath(const char* name) {
    return testenv::home() + "/" + name + ".sock";
}

// The variable for the lifetime of the object.
class ScopedSocketVariable {
  public:
    explicit ScopedSocketVariable(const std::string& path) {
        ::setenv(testhooks::kUsbtmcSocket, path.c_str(), 1);
    }
    ~ScopedSocketVariable() { ::unsetenv(testhooks::kUsbtmcSocket); }
};

TEST(UsbtmcSocket, LinkReadsAServedMeterAndLosesItWithItsHost) {
    OutputCapture capture;
    sim::UsbtmcSocketServer server;
    ASSERT_TRUE(server.start(socketPath("served"), sim::makeSiglentSdm3065xUsbtmc())) << server.error();

    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> transportConnected{false};
    UsbtmcThread link(state, queue, makeSocketUsbBus(server.path()), sleepMs);
    link.start(transportConnected);
    ASSERT_TRUE(waitFor([&] { return state.connected.load(); })) << capture.err();
    EXPECT_NE(capture.err().find("[USBTMC] libusb: SDM3065X if=0 alt=0 pass=0\n"), std::string::npos);
    MeasurementData reading;
    ASSERT_TRUE(waitFor([&] { return queue.tryDequeue(reading); }));
    EXPECT_DOUBLE_EQ(reading.value, 4.2315);

    // The host is dropped: every transfer fails at once and the link searches again.
    server.hangUp();
    ASSERT_TRUE(waitFor([&] { return !state.connected.load(); })) << capture.err();
    ASSERT_TRUE(waitFor([&] { return state.connected.load(); })) << capture.err();
    EXPECT_EQ(server.hostsServed(), 2u);
    link.stop();
}

// Two meters started together at a socket that a killed simulator left, the
// second while the first has found it stale and not yet removed it (when a
// second one could bind there and then lose its socket file to the first):
// exactly one serves, the other says why, and the socket reaches the one that
// serves.
TEST(UsbtmcSocket, OfTwoMetersStartedTogetherAtAStaleSocketOneServesThere) {
    const std::string path = socketPath("left");
    ASSERT_TRUE(testenv::leaveStaleSocket(path));
    sim::UsbtmcSocketServer first, second;
    bool paused = false, secondStarted = false;
    sim::setStaleSocketHookForTesting([&](const std::string& stale) {
        EXPECT_EQ(stale, path);
        if (paused) return;
        paused = true;
        secondStarted = second.start(path, sim::makeSiglentSdm3065xUsbtmc());
    });
    const bool firstStarted = first.start(path, sim::makeSiglentSdm3065xUsbtmc());
    sim::setStaleSocketHookForTesting({});
    ASSERT_TRUE(paused);
    ASSERT_NE(firstStarted, secondStarted) << "exactly one serves";
    sim::UsbtmcSocketServer& serving = firstStarted ? first : second;
    const sim::UsbtmcSocketServer& refused = firstStarted ? second : first;
    EXPECT_EQ(refused.error(), "another simulator serves at " + path);

    OutputCapture capture;
    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> transportConnected{false};
    UsbtmcThread link(state, queue, makeSocketUsbBus(path), sleepMs);
    link.start(transportConnected);
    EXPECT_TRUE(waitFor([&] { return state.connected.load(); })) << capture.err();
    EXPECT_EQ(serving.hostsServed(), 1u);
    link.stop();
    serving.stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".lock")) << "the lock file beside it goes with it";
}

// A socket that takes the link's connection and never sends the meter's
// descriptors: the link waits for them, and a stop must not wait as long. The
// wait cannot end by itself before its time-out has passed since the link was
// started, so a stop that returns earlier cut it short.
TEST(UsbtmcSocket, StopCutsTheWaitForTheMetersDescriptorsShort) {
    const std::string path = socketPath("silent");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    OutputCapture capture;
    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> transportConnected{false};
    UsbtmcThread link(state, queue, makeSocketUsbBus(path), sleepMs);
    const int64_t startedNs = steadyNowNs();
    link.start(transportConnected);
    // The connection waits in the backlog, never accepted: the link now waits
    // for the first packet.
    ASSERT_EQ(waitReadable(listener, testenv::scaledMs(testenv::kEventuallyMs)), FdWait::Ready);
    EXPECT_TRUE(stopbound::stopsInTime([&] { link.stop(); }));
    EXPECT_LT(steadyNowNs() - startedNs, int64_t{kDescriptorsTimeoutMs} * 1'000'000)
        << "the stop waited for the descriptors' time-out";
    EXPECT_EQ(link.status.load(), LinkStatus::Idle);
    EXPECT_EQ(capture.err().find("no usable bulk"), std::string::npos) << "a stop is no failed search";
    ::close(listener);
    ::unlink(path.c_str());
}

TEST(UsbtmcSocket, MervaneSimServesAMeterThatTheVariableLeadsTo) {
    const std::filesystem::path tool = std::filesystem::path(executablePath()).parent_path() / "mervane-sim";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = e2e::spawn({tool.string(), "siglent-sdm3065x-usbtmc"}, {}, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    std::string path;
    char c = 0;
    while (waitReadable(fds[0], testenv::scaledMs(testenv::kEventuallyMs)) == FdWait::Ready &&
           ::read(fds[0], &c, 1) == 1 && c != '\n')
        path.push_back(c);
    ASSERT_TRUE(std::filesystem::is_socket(path)) << path;

    ScopedSocketVariable variable(path);
    std::string model = "stale";
    EXPECT_TRUE(siglentUsbtmcPresent(&model));
    EXPECT_EQ(model, "");
    {
        OutputCapture capture;
        MeterState state;
        MeasurementQueue queue;
        std::atomic<bool> transportConnected{false};
        UsbtmcThread link(state, queue); // the program's own constructor
        link.start(transportConnected);
        EXPECT_TRUE(waitFor([&] { return state.connected.load(); })) << capture.err();
        EXPECT_EQ(state.getDeviceId(), "Siglent Technologies,SDM3065X,SDM36GBQ6R0456,3.01.01.10");
        link.stop();
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with the tool";
    EXPECT_FALSE(siglentUsbtmcPresent(nullptr));
}

} // namespace
