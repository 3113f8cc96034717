// The program end to end under a virtual X server with a USBTMC meter: a
// simulated SDM3065X served on a Unix socket, which the variable for tests puts
// in place of the USB bus. "--siglent" finds it, and its reading fills the readout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/test_hooks.h"
#include "platform/fd_wait.h"
#include "sim/scpi_dmm_sim.h"
#include "sim/usbtmc_socket_server.h"
#include "tests/support/test_env.h"
#include "tests/support/x_display.h"
#include "tests/support/x_screen.h"

namespace fs = std::filesystem;

namespace {

constexpr int kConnectTimeoutMs = 2 * testenv::kEventuallyMs;

TEST(UsbtmcEndToEnd, SiglentOptionShowsTheUsbtmcMetersReading) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    e2e::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

    sim::UsbtmcSocketServer server;
    ASSERT_TRUE(server.start(testenv::home() + "/e2e-usbtmc.sock", sim::makeSiglentSdm3065xUsbtmc()))
        << server.error();
    server.withMeter([](sim::UsbtmcMeterSim& m) { m.model<sim::ScpiDmmSim>().setValue(7.654); });
    // The program inherits the variable that leads it to the socket.
    ::setenv(testhooks::kUsbtmcSocket, server.path().c_str(), 1);
    e2e::Program p(x.display(), {"--siglent"});
    ::unsetenv(testhooks::kUsbtmcSocket);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("[USBTMC] Connected: Siglent Technologies,SDM3065X,SDM36GBQ6R0456",
                                kConnectTimeoutMs))
        << p.output();
    // The reading reaches the window: in the measurement colour, the function and the model in white.
    ASSERT_TRUE(e2e::waitForColours(x.display(), p.home() / "screen.xwd",
                                    {{255, 153, 0, 20000}, {255, 255, 255, 200}}, kConnectTimeoutMs));
    EXPECT_EQ(p.terminate(), 0);
    const std::string out = p.output();
    EXPECT_NE(out.find("[USBTMC] libusb: SDM3065X if=0 alt=0 pass=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[USBTMC] Disconnected from SDM3065X\n"), std::string::npos) << out;
    EXPECT_NE(out.rfind("Done\n"), std::string::npos);
    // The reading in the measurement colour, the function and the model in white.
    ASSERT_TRUE(fs::exists(p.screenshot()));
    EXPECT_GT(e2e::countPixels(p.screenshot(), 255, 153, 0), 20000);
    EXPECT_GT(e2e::countPixels(p.screenshot(), 255, 255, 255), 200);
    // The profile of the Siglent meter was written for it.
    EXPECT_TRUE(fs::exists(p.home() / ".ravlet-Siglent-SDM-USBTMC.conf"));
}

} // namespace
