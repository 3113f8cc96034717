// `mervane --port PATH` after a window set was saved whose first row binds an
// instrument, under a virtual X server (Xvfb) with its own HOME: the bound
// instrument wins and the port is not used, which the window says once; the
// two ways round it that the README gives bring the meter on the port back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "sim/scpi_dmm_sim.h"
#include "tests/serial/output_capture.h"
#include "tests/support/test_env.h"
#include "tests/support/x_display.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMeter = "OWON,XDM1041,2452011,V4.3.0,3";

TEST(WindowSetPortEndToEnd, APortDroppedForTheSetsBoundMeterIsSaidOnceAndTheRemediesWork) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    e2e::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    sim::SimPort port;
    ASSERT_TRUE(port.start(std::make_unique<sim::ScpiDmmSim>(sim::scpiDmmPreset(sim::ScpiDmmModel::OwonXdm1041V4))))
        << port.error();
    const fs::path home = fs::path(testenv::home()) / "set-binds-a-meter";
    const fs::path devices = home / "no-adapters";
    fs::create_directories(devices);
    const fs::path set = home / ".ravlet-startup-instances";
    // As a save writes the row of a window that identified the meter on a port.
    std::ofstream(set) << "# Mervane \xE2\x80\x94 saved window set (do not edit unless you know the format)\n"
                       << "# saved_at=1700000000\nv3\n0\t" << kMeter << "\t--port \"/dev/ttyUSB9\"\n";
    const int connectMs = 2 * testenv::kEventuallyMs;
    const std::string connected = std::string("Device: ") + kMeter;

    {
        e2e::Program p(x.display(), {"--port", port.path()}, devices.string(), home);
        ASSERT_TRUE(p.started());
        const std::string said = std::string("The saved window set binds this window to ") + kMeter +
                                 ": the port " + port.path() + " is not used";
        ASSERT_TRUE(p.waitForOutput("UI initialized, ready to connect", connectMs)) << p.output();
        EXPECT_EQ(p.terminate(), 0);
        const std::string out = p.output();
        EXPECT_EQ(serialtest::countLines(out, said), 1) << out;
        EXPECT_EQ(out.find(connected), std::string::npos) << out;
    }
    // The README's remedies: a window number of its own, or no saved set.
    {
        e2e::Program p(x.display(), {"--instance", "7", "--port", port.path()}, devices.string(), home);
        ASSERT_TRUE(p.started());
        EXPECT_TRUE(p.waitForOutput(connected, connectMs)) << p.output();
        EXPECT_EQ(p.terminate(), 0);
    }
    fs::remove(set);
    {
        e2e::Program p(x.display(), {"--port", port.path()}, devices.string(), home);
        ASSERT_TRUE(p.started());
        EXPECT_TRUE(p.waitForOutput(connected, connectMs)) << p.output();
        EXPECT_EQ(p.terminate(), 0);
        EXPECT_EQ(p.output().find("The saved window set binds"), std::string::npos);
    }
}

} // namespace
