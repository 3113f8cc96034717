// The real helper program on a private bus with the fake BlueZ: the lines it
// prints for a meter, identical notifications, the disconnect on SIGTERM, and
// a meter left connected by a helper that was killed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "platform/fd_wait.h"
#include "model/steady_clock.h"
#include "tests/sim/fake_bluez.h"
#include "tests/sim/private_bus.h"
#include "tests/support/test_env.h"

namespace {

constexpr int kLineTimeoutMs = 5000;

// The helper as Mervane runs it, its output read line by line.
class Helper {
  public:
    explicit Helper(const std::string& busAddress) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
        const std::string path = std::filesystem::path(executablePath()).parent_path() / "mervane-ble-helper";
        started_ = child_.start(path, {}, "");
    }
    bool started() const { return started_; }
    // The next line, or "(none)" when none came in time.
    std::string line(int timeoutMs = kLineTimeoutMs) {
        const int64_t end = steadyNowNs() / 1000000 + testenv::scaledMs(timeoutMs);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const int64_t left = end - steadyNowNs() / 1000000;
            if (left <= 0 || waitReadable(child_.outputFd(), static_cast<int>(left)) != FdWait::Ready)
                return "(none)";
            char chunk[256];
            const ssize_t n = ::read(child_.outputFd(), chunk, sizeof chunk);
            if (n == 0) return "(end)";
            if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // SIGTERM, then whether it exited by itself within timeoutMs.
    bool terminate(int timeoutMs) {
        child_.signal(SIGTERM);
        return child_.waitExit(testenv::scaledMs(timeoutMs));
    }
    void kill() {
        child_.signal(SIGKILL);
        child_.reap();
    }

  private:
    ChildProcess child_;
    bool started_ = false;
    std::string buffer_;
};

class BleHelper : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.start()) << bus.error();
        ASSERT_TRUE(bluez.start(bus.address())) << bluez.error();
    }
    sim::PrivateBus bus;
    sim::FakeBluez bluez;
};

const std::vector<uint8_t> kOnePointTwoThreeFourVolts = sim::bleMeterFrame(0, 3, 0, 1234);

TEST_F(BleHelper, FindsConnectsAndPrintsExactlyTheProtocolLines) {
    sim::FakeMeter meter;
    meter.name = "BDM B41 Meter";
    const std::string device = bluez.addMeter(meter);
    Helper helper(bus.address());
    ASSERT_TRUE(helper.started());
    EXPECT_EQ(helper.line(), "STATUS starting");
    EXPECT_EQ(helper.line(), "STATUS scanning");
    EXPECT_EQ(helper.line(), "DEVICE BDM B41 Meter");
    EXPECT_EQ(helper.line(), "STATUS connected");
    ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kLineTimeoutMs)));
    bluez.notify(device, kOnePointTwoThreeFourVolts);
    bluez.notify(device, {0x42, 0xF0, 0x00, 0x00, 0xD2}); // 5 bytes: nothing
    bluez.notify(device, sim::bleMeterFrame(1, 2, 0, -1234));
    EXPECT_EQ(helper.line(), "VALUE 0 1.234");
    EXPECT_EQ(helper.line(), "VALUE 1 -12.34");
    EXPECT_EQ(helper.line(300), "(none)");

    const std::vector<std::string> calls = bluez.calls();
    const std::vector<std::string> expected = {"SetDiscoveryFilter DuplicateData=true Transport=le",
                                               "StartDiscovery", "StopDiscovery", "Connect " + device,
                                               "StartNotify " + device + "/service000c/char0010"};
    EXPECT_EQ(calls, expected);
}

TEST_F(BleHelper, ThreeIdenticalNotificationsGiveThreeValueLines) {
    const std::string device = bluez.addMeter({});
    Helper helper(bus.address());
    ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kLineTimeoutMs)));
    for (int i = 0; i < 3; ++i) bluez.notify(device, kOnePointTwoThreeFourVolts);
    int values = 0;
    for (std::string l = helper.line(); l != "(none)"; l = helper.line(500))
        if (l.rfind("VALUE ", 0) == 0) {
            EXPECT_EQ(l, "VALUE 0 1.234");
            ++values;
        }
    EXPECT_EQ(values, 3);
}

TEST_F(BleHelper, SigtermDisconnectsTheMeterBeforeTheHelperEnds) {
    const std::string device = bluez.addMeter({});
    Helper helper(bus.address());
    ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kLineTimeoutMs)));
    ASSERT_TRUE(bluez.isConnected(device));
    EXPECT_TRUE(helper.terminate(2000));
    EXPECT_EQ(bluez.countCalls("Disconnect " + device), 1);
    EXPECT_FALSE(bluez.isConnected(device));
}

TEST_F(BleHelper, AMeterLeftConnectedByAKilledHelperIsTakenOverAtTheNextScan) {
    sim::FakeMeter meter;
    meter.name = "OWON B35T+";
    const std::string device = bluez.addMeter(meter);
    {
        Helper first(bus.address());
        ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kLineTimeoutMs)));
        first.kill(); // no chance to disconnect: BlueZ keeps the connection
    }
    ASSERT_TRUE(bluez.isConnected(device));
    // The meter no longer advertises while it is connected.
    Helper second(bus.address());
    EXPECT_EQ(second.line(), "STATUS starting");
    EXPECT_EQ(second.line(), "STATUS scanning");
    EXPECT_EQ(second.line(), "DEVICE OWON B35T+");
    EXPECT_EQ(second.line(), "STATUS connected");
    ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kLineTimeoutMs), 2));
    bluez.notify(device, kOnePointTwoThreeFourVolts);
    EXPECT_EQ(second.line(), "VALUE 0 1.234");
}

TEST_F(BleHelper, AdapterPoweredOffAndOnAgain) {
    bluez.setPowered(false);
    Helper helper(bus.address());
    EXPECT_EQ(helper.line(), "STATUS starting");
    EXPECT_EQ(helper.line(), "STATUS error_off");
    bluez.setPowered(true);
    EXPECT_EQ(helper.line(), "STATUS scanning");
}

} // namespace
