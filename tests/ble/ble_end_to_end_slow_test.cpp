// `mervane --ble` under a virtual X server against a fake BlueZ on a private
// bus: the window shows the meter's reading, and closing the window ends the
// helper, which disconnects the meter first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "base/test_hooks.h"
#include "sim/fake_bluez.h"
#include "sim/private_bus.h"
#include "tests/support/test_env.h"
#include "tests/support/x_display.h"
#include "tests/support/x_screen.h"

namespace {

constexpr int kConnectTimeoutMs = 2 * testenv::kEventuallyMs;

TEST(BleEndToEnd, BleOptionShowsTheMetersReadingAndClosingDisconnectsIt) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    e2e::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    sim::PrivateBus bus;
    ASSERT_TRUE(bus.start()) << bus.error();
    sim::FakeBluez bluez;
    ASSERT_TRUE(bluez.start(bus.address())) << bluez.error();
    sim::FakeMeter meter;
    meter.name = "BDM Bench Meter";
    const std::string device = bluez.addMeter(meter);
    bluez.notifyEvery(device, 100, [](int) { return sim::bleMeterFrame(0, 3, 0, 4321); }); // 4.321 V DC

    // The program hands its environment to the helper.
    ::setenv(testhooks::kSystemBusAddress, bus.address().c_str(), 1);
    e2e::Program p(x.display(), {"--ble"});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(bluez.waitForCall("StartNotify", testenv::scaledMs(kConnectTimeoutMs))) << p.output();
    // The reading reaches the window: in the measurement colour, the function and the name in white.
    ASSERT_TRUE(e2e::waitForColours(x.display(), p.home() / "screen.xwd",
                                    {{255, 153, 0, 20000}, {255, 255, 255, 200}}, kConnectTimeoutMs));
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_NE(p.output().rfind("Done\n"), std::string::npos) << p.output();
    EXPECT_EQ(bluez.countCalls("Disconnect " + device), 1);
    EXPECT_FALSE(bluez.isConnected(device));

    // The reading in the measurement colour, the function and the meter's name in white.
    ASSERT_TRUE(std::filesystem::exists(p.screenshot()));
    EXPECT_GT(e2e::countPixels(p.screenshot(), 255, 153, 0), 20000);
    EXPECT_GT(e2e::countPixels(p.screenshot(), 255, 255, 255), 200);
}

} // namespace
