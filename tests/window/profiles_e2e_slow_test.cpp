// Device profiles across runs of the real program under Xvfb, with a home
// folder of its own: a serial meter on a pseudo-terminal, then a USBTMC meter
// that the window finds by itself, then a start bound to the first meter with
// nothing attached, then starts without options. Every profile keeps naming its
// own meter, and the window's bound device stays the first meter.
#include "base/test_hooks.h"
#include "instances/device_identity.h"
#include "platform/atomic_file.h"
#include "sim/scpi_dmm_sim.h"
#include "sim/usbtmc_socket_server.h"
#include "tests/support/text_files.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRunTimeoutMs = 2 * testenv::kEventuallyMs;
constexpr const char* kSerialMeter = "OWON,XDM1041,2452011,V4.3.0,3";
constexpr const char* kUsbtmcMeter = "Siglent Technologies,SDM3065X,SDM36GBQ6R0456,3.01.01.10";

TEST(ProfilesEndToEnd, EachProfileNamesItsOwnMeterAndTheBoundDeviceStaysPut) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    e2e::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const fs::path home = fs::path(testenv::home()) / "profiles-e2e";
    // No serial port, HID device or USB instrument of the machine takes part.
    const fs::path nothing = home / "nothing";
    fs::create_directories(nothing);
    const fs::path socket = home / "usbtmc.sock";
    const std::vector<std::string> env = {std::string(testhooks::kUsbtmcSocket) + "=" + socket.string(),
                                          std::string(testhooks::kSysfsRoot) + "=" + nothing.string()};
    const fs::path base = home / ".ravlet.conf";
    const fs::path serialProfile = home / deviceProfileFileName(kSerialMeter);
    const fs::path usbtmcProfile = home / deviceProfileFileName(kUsbtmcMeter);
    testenv::writeText(base, "telemetry_disabled=1\n");
    const auto files = [&] {
        std::string all;
        for (const fs::path& file : {base, serialProfile, usbtmcProfile})
            all += "--- " + file.filename().string() + "\n" +
                   (fs::exists(file) ? testenv::readText(file) : "(none)\n");
        return all;
    };
    const auto namesSerialMeter = [&](const fs::path& profile) {
        EXPECT_EQ(testenv::valueIn(profile, "bind_device_id"), kSerialMeter) << files();
        EXPECT_EQ(testenv::valueIn(profile, "last_device_model"), "XDM1041") << files();
    };

    // One run with args, until its output shows until; opened is the line by which it
    // told the file it opened at start. Ended as a logout would end it.
    const auto run = [&](const std::vector<std::string>& args, const std::string& until,
                         const std::string& opened) {
        e2e::Program program(x.display(), args, nothing.string(), home, {}, env);
        ASSERT_TRUE(program.waitForOutput(until, kRunTimeoutMs)) << program.output();
        EXPECT_NE(program.output().find(opened), std::string::npos) << program.output();
        EXPECT_EQ(program.terminate(), 0) << program.output();
    };
    const std::string ready = "UI initialized, ready to connect";

    // The serial meter on its port gets its profile.
    {
        sim::SimPort meter;
        ASSERT_TRUE(meter.start(sim::makeScpiDmm(sim::ScpiDmmModel::OwonXdm1041V4))) << meter.error();
        ASSERT_NO_FATAL_FAILURE(run({"--port", meter.path()},
                                    "Configuration saved to " + serialProfile.string(),
                                    "Configuration loaded from " + base.string()));
    }
    namesSerialMeter(serialProfile);
    EXPECT_EQ(testenv::valueIn(base, "bind_device_id"), kSerialMeter) << files();

    // A start without options opens the serial meter's profile and then finds the USBTMC meter.
    {
        sim::UsbtmcSocketServer meter;
        ASSERT_TRUE(meter.start(socket.string(), sim::makeSiglentSdm3065xUsbtmc())) << meter.error();
        ASSERT_NO_FATAL_FAILURE(run({}, "Configuration saved to " + usbtmcProfile.string(),
                                    "Loaded dedicated device profile from " + serialProfile.string()));
    }
    namesSerialMeter(serialProfile);
    EXPECT_EQ(testenv::valueIn(usbtmcProfile, "bind_device_id"), kUsbtmcMeter) << files();
    EXPECT_EQ(testenv::valueIn(usbtmcProfile, "last_device_model"), "SDM3065X") << files();
    EXPECT_EQ(testenv::valueIn(base, "bind_device_id"), kUsbtmcMeter) << files();

    // Bound to the first meter, with nothing attached: its profile, and the window is bound to it.
    ASSERT_NO_FATAL_FAILURE(
        run({"--bind-device", kSerialMeter}, ready, "Configuration loaded from " + serialProfile.string()));
    namesSerialMeter(serialProfile);
    EXPECT_EQ(testenv::valueIn(base, "bind_device_id"), kSerialMeter) << files();

    // Starts without options and without a meter stay with the first meter.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start without options " + std::to_string(start + 1));
        ASSERT_NO_FATAL_FAILURE(
            run({}, ready, "Loaded dedicated device profile from " + serialProfile.string()));
        namesSerialMeter(serialProfile);
        EXPECT_EQ(testenv::valueIn(base, "bind_device_id"), kSerialMeter) << files();
    }
}

} // namespace
