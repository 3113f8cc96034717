// The real helper program on a private bus with the fake BlueZ: the lines it
// prints for a meter, identical notifications, the disconnect on SIGTERM, and
// devices connected already: a meter left connected by a helper that was
// killed, another program's devices, and a meter whose services come late.
#include <gtest/gtest.h>

#include "tests/ble/helper_under_test.h"
#include "sim/fake_bluez.h"
#include "sim/private_bus.h"
#include "tests/support/test_env.h"

namespace {

using bletest::HelperUnderTest;
using bletest::kLineTimeoutMs;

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

// The next line other than skipped, waiting up to the common patience in all.
std::string lineOtherThan(HelperUnderTest& helper, const std::string& skipped) {
    const int64_t end = steadyNowNs() / 1000000 + testenv::scaledMs(kLineTimeoutMs);
    for (;;) {
        std::string line = helper.line();
        if (line != skipped || steadyNowNs() / 1000000 >= end) return line;
    }
}

TEST_F(BleHelper, FindsConnectsAndPrintsExactlyTheProtocolLines) {
    sim::FakeMeter meter;
    meter.name = "BDM B41 Meter";
    const std::string device = bluez.addMeter(meter);
    HelperUnderTest helper(bus.address());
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
    HelperUnderTest helper(bus.address());
    ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kLineTimeoutMs)));
    for (int i = 0; i < 3; ++i) bluez.notify(device, kOnePointTwoThreeFourVolts);
    // A different reading after them: every line for the three comes before its line.
    bluez.notify(device, sim::bleMeterFrame(1, 2, 0, -1234));
    int values = 0;
    for (std::string l = helper.line(); l != "VALUE 1 -12.34"; l = helper.line()) {
        ASSERT_NE(l, "(none)");
        ASSERT_NE(l, "(end)");
        if (l.rfind("VALUE ", 0) == 0) {
            EXPECT_EQ(l, "VALUE 0 1.234");
            ++values;
        }
    }
    EXPECT_EQ(values, 3);
}

TEST_F(BleHelper, SigtermDisconnectsTheMeterBeforeTheHelperEnds) {
    const std::string device = bluez.addMeter({});
    HelperUnderTest helper(bus.address());
    ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kLineTimeoutMs)));
    ASSERT_TRUE(bluez.isConnected(device));
    EXPECT_EQ(helper.terminate(), 0);
    EXPECT_EQ(bluez.countCalls("Disconnect " + device), 1);
    EXPECT_FALSE(bluez.isConnected(device));
}

TEST_F(BleHelper, AMeterLeftConnectedByAKilledHelperIsTakenOverAtTheNextScan) {
    sim::FakeMeter meter;
    meter.name = "OWON B35T+";
    const std::string device = bluez.addMeter(meter);
    {
        HelperUnderTest first(bus.address());
        ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kLineTimeoutMs)));
        first.kill(); // no chance to disconnect: BlueZ keeps the connection
    }
    ASSERT_TRUE(bluez.isConnected(device));
    // The meter no longer advertises while it is connected.
    HelperUnderTest second(bus.address());
    EXPECT_EQ(second.line(), "STATUS starting");
    EXPECT_EQ(second.line(), "STATUS scanning");
    EXPECT_EQ(second.line(), "DEVICE OWON B35T+");
    EXPECT_EQ(second.line(), "STATUS connected");
    ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kLineTimeoutMs), 2));
    bluez.notify(device, kOnePointTwoThreeFourVolts);
    EXPECT_EQ(second.line(), "VALUE 0 1.234");
}

// Another program's device that offers the meters' service too, connected
// before the helper starts and listed before the meter: the helper takes over
// only the meter, and ends only the meter's connection when it stops.
TEST_F(BleHelper, AConnectedDeviceIsTakenOverOnlyByAMetersName) {
    sim::FakeMeter keyboard;
    keyboard.address = "AA:BB:CC:DD:EE:01";
    keyboard.name = "Keyboard";
    keyboard.connectedAlready = true;
    sim::FakeMeter meter;
    meter.address = "AA:BB:CC:DD:EE:02";
    meter.name = "OWON B35T+";
    meter.connectedAlready = true;
    const std::string keyboardPath = bluez.addMeter(keyboard);
    const std::string meterPath = bluez.addMeter(meter);

    HelperUnderTest helper(bus.address());
    EXPECT_EQ(helper.line(), "STATUS starting");
    EXPECT_EQ(helper.line(), "STATUS scanning");
    EXPECT_EQ(helper.line(), "DEVICE OWON B35T+");
    EXPECT_EQ(helper.line(), "STATUS connected");
    ASSERT_TRUE(bluez.waitForCall("StartNotify " + meterPath, testenv::scaledMs(kLineTimeoutMs)));
    EXPECT_EQ(helper.terminate(), 0);

    EXPECT_EQ(bluez.countCalls("Connect " + keyboardPath), 0);
    EXPECT_EQ(bluez.countCalls("Disconnect " + keyboardPath), 0);
    EXPECT_TRUE(bluez.isConnected(keyboardPath));
    EXPECT_EQ(bluez.countCalls("Disconnect " + meterPath), 1);
    EXPECT_FALSE(bluez.isConnected(meterPath));
}

// Another program's device with a meter's name but only a battery service:
// the helper looks at its services, lets it go still connected, announces
// nothing for it, and goes on to find the meter that comes into range.
TEST_F(BleHelper, AConnectedDeviceWithoutTheMetersServiceIsLetGoUnended) {
    sim::FakeMeter other;
    other.name = "OWON B35T";
    other.advertisesMeterService = false;
    other.offersMeterService = false;
    other.connectedAlready = true;
    const std::string otherPath = bluez.addMeter(other);

    HelperUnderTest helper(bus.address());
    EXPECT_EQ(helper.line(), "STATUS starting");
    EXPECT_EQ(helper.line(), "STATUS scanning");
    // Let go: the scan starts again.
    EXPECT_EQ(helper.line(), "STATUS scanning");
    EXPECT_EQ(bluez.countCalls("Connect " + otherPath), 1);

    sim::FakeMeter meter;
    meter.address = "AA:BB:CC:DD:EE:02";
    const std::string meterPath = bluez.addMeter(meter);
    // A slow machine may see a retry check's scan start first.
    EXPECT_EQ(lineOtherThan(helper, "STATUS scanning"), "DEVICE BDM");
    EXPECT_EQ(helper.line(), "STATUS connected");
    ASSERT_TRUE(bluez.waitForCall("StartNotify " + meterPath, testenv::scaledMs(kLineTimeoutMs)));
    EXPECT_EQ(helper.terminate(2000), 0);

    EXPECT_EQ(bluez.countCalls("Connect " + otherPath), 1) << "taken over once, not at every scan start";
    EXPECT_EQ(bluez.countCalls("Disconnect " + otherPath), 0);
    EXPECT_TRUE(bluez.isConnected(otherPath));
    EXPECT_EQ(bluez.countCalls("Disconnect " + meterPath), 1);
}

// A meter connected by someone else, listing FFF0, whose services are found
// only after the helper's check has let it go: it is taken again once they
// come, announced and read, and its connection is never ended on the way.
TEST_F(BleHelper, AConnectedMeterWhoseServicesComeAfterTheCheckIsTakenOnceTheyCome) {
    sim::FakeMeter meter;
    meter.name = "OWON B35T+";
    meter.connectedAlready = true;
    meter.servicesLate = true;
    const std::string device = bluez.addMeter(meter);

    HelperUnderTest helper(bus.address());
    EXPECT_EQ(helper.line(), "STATUS starting");
    EXPECT_EQ(helper.line(), "STATUS scanning");
    ASSERT_TRUE(bluez.waitForCall("Connect " + device, testenv::scaledMs(kLineTimeoutMs)));
    // The check lets it go without its services, and the scan starts again.
    EXPECT_EQ(helper.line(), "STATUS scanning");
    EXPECT_EQ(bluez.countCalls("Disconnect " + device), 0);

    bluez.resolveServices(device);
    // A slow machine may see a later check's scan start first.
    EXPECT_EQ(lineOtherThan(helper, "STATUS scanning"), "DEVICE OWON B35T+");
    EXPECT_EQ(helper.line(), "STATUS connected");
    ASSERT_TRUE(bluez.waitForCall("StartNotify " + device, testenv::scaledMs(kLineTimeoutMs)));
    bluez.notify(device, kOnePointTwoThreeFourVolts);
    EXPECT_EQ(helper.line(), "VALUE 0 1.234");
    EXPECT_EQ(bluez.countCalls("Disconnect " + device), 0);
    EXPECT_TRUE(bluez.isConnected(device));
}

TEST_F(BleHelper, AdapterPoweredOffAndOnAgain) {
    bluez.setPowered(false);
    HelperUnderTest helper(bus.address());
    EXPECT_EQ(helper.line(), "STATUS starting");
    EXPECT_EQ(helper.line(), "STATUS error_off");
    bluez.setPowered(true);
    EXPECT_EQ(helper.line(), "STATUS scanning");
}

TEST(BleHelperBus, NoBluetoothServiceUntilOneAppearsAndARefusingPolicy) {
    {
        sim::PrivateBus bus;
        ASSERT_TRUE(bus.start()) << bus.error();
        HelperUnderTest helper(bus.address());
        EXPECT_EQ(helper.line(), "STATUS starting");
        EXPECT_EQ(helper.line(), "STATUS error_unknown");
        sim::FakeBluez bluez;
        ASSERT_TRUE(bluez.start(bus.address())) << bluez.error();
        EXPECT_EQ(helper.line(), "STATUS scanning");
        bluez.vanish();
        EXPECT_EQ(helper.line(), "STATUS error_unknown");
    }
    sim::PrivateBus bus;
    ASSERT_TRUE(bus.start(true)) << bus.error();
    sim::FakeBluez bluez;
    ASSERT_TRUE(bluez.start(bus.address())) << bluez.error();
    HelperUnderTest helper(bus.address());
    EXPECT_EQ(helper.line(), "STATUS starting");
    EXPECT_EQ(helper.line(), "STATUS error_unauthorized");
}

} // namespace
