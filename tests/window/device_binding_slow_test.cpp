// Binding and reconnect memory with real instruments on simulated serial ports:
// a window bound to one meter never takes another, the serial meters and
// supplies that cannot be told apart without opening their port are remembered
// in the window's own settings file, one family at a time, and a meter on a
// port given by hand is found again after it was lost.
#include <fstream>

#include "sim/mbm_meter_sim.h"
#include "sim/riden_supply_sim.h"
#include "sim/scpi_dmm_sim.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"

namespace {

using wt::WindowHarness;

using testenv::valueIn;

// Runs frames (10 ms apart) until cond holds or timeoutMs (scaled for slow
// runs) passed; each frame also calls each().
bool framesUntil(WindowHarness& h, const std::function<bool()>& cond, int timeoutMs,
                 const std::function<void()>& each = {}) {
    const int64_t deadline = steadyNowNs() + int64_t{testenv::scaledMs(timeoutMs)} * 1'000'000;
    while (steadyNowNs() < deadline) {
        h.ui->update();
        if (each) each();
        if (cond()) return true;
        sleepMs(10);
    }
    return false;
}

std::unique_ptr<sim::ScpiDmmSim> owonWithSerial(const std::string& serial) {
    sim::ScpiDmmConfig config = sim::scpiDmmPreset(sim::ScpiDmmModel::OwonXdm1041V4);
    config.identity = "OWON,XDM1041," + serial + ",V4.3.0,3";
    return std::make_unique<sim::ScpiDmmSim>(config);
}

TEST(DeviceBinding, BoundWindowTakesOnlyItsOwnMeter) {
    WindowHarness h;
    sim::SimPort first, second;
    ASSERT_TRUE(first.start(owonWithSerial("1111111"))) << first.error();
    ASSERT_TRUE(second.start(owonWithSerial("2222222"))) << second.error();
    // The meter that is not bound comes first in the port order.
    const std::string otherPort = h.devices.addPort("ttyUSB0", first.path());
    const std::string boundPort = h.devices.addPort("ttyUSB1", second.path());
    const std::string bound = "OWON,XDM1041,2222222,V4.3.0,3";

    h.ui->setForcedBindDeviceId(bound + "\r\n");
    EXPECT_EQ(h.ui->bindDeviceId, bound);
    bool sawOther = false;
    // The window has taken the meter once it switched to the meter's profile.
    ASSERT_TRUE(framesUntil(
        h, [&] { return h.ui->lastDeviceId == bound; }, 40000,
        [&] { sawOther |= h.state.getDeviceId().find("1111111") != std::string::npos; }))
        << "the bound meter was not connected";
    EXPECT_FALSE(sawOther);
    EXPECT_EQ(h.state.getPortName(), boundPort);
    EXPECT_EQ(h.ui->configPath, h.ui->deviceConfigPath(bound));
    EXPECT_EQ(valueIn(h.ui->baseConfigPath, "bind_device_id"), bound);
    (void)otherPort;
    h.serial.stop();
}

TEST(ReconnectMemory, SupplyIsRememberedAndForgottenWhenAMeterConnects) {
    WindowHarness h;
    const std::string base = h.ui->baseConfigPath;
    sim::SimPort supply;
    ASSERT_TRUE(supply.start(std::make_unique<sim::RidenSupplySim>())) << supply.error();
    h.ui->setForcedPort(supply.path());
    ASSERT_TRUE(framesUntil(
        h, [&] { return !h.ui->lastRidenRd60xxReconnectId.empty(); }, 40000));
    const std::string supplyId = h.ui->lastRidenRd60xxReconnectId;
    EXPECT_EQ(supplyId.rfind("Riden,RD60", 0), 0u) << supplyId;
    EXPECT_EQ(valueIn(base, "last_riden_rd60xx_reconnect_id"), supplyId);

    sim::SimPort meter;
    ASSERT_TRUE(meter.start(std::make_unique<sim::MbmMeterSim>(true))) << meter.error();
    h.ui->setForcedPort(meter.path());
    ASSERT_TRUE(framesUntil(
        h, [&] { return !h.ui->lastMbmReconnectDeviceId.empty(); }, 40000));
    EXPECT_EQ(h.ui->lastRidenRd60xxReconnectId, "");
    EXPECT_EQ(valueIn(base, "last_riden_rd60xx_reconnect_id"), "<none>");
    EXPECT_EQ(valueIn(base, "last_mbm_reconnect_port"), meter.path());
    EXPECT_EQ(valueIn(base, "last_mbm_reconnect_device_id"), h.state.getDeviceId());
    EXPECT_EQ(h.ui->configPath, h.ui->deviceConfigPath("MBM,x"));

    // Already remembered with the same values: no more writes, frame after frame.
    const std::string before = testenv::readText(base);
    int frames = 0;
    framesUntil(
        h, [&] { return ++frames == 30; }, testenv::kEventuallyMs);
    EXPECT_EQ(testenv::readText(base), before);
    h.serial.stop();
}

// A meter given with "--port" on a port that is no USB adapter (a built-in
// port: never in the adapter list) falls silent and is lost; once it answers
// again the window opens the port again and identifies it.
TEST(ForcedPort, MeterOutsideTheAdapterListIsFoundAgainAfterSilence) {
    WindowHarness h;
    sim::SimPort meter;
    const sim::ScpiDmmConfig config = sim::scpiDmmPreset(sim::ScpiDmmModel::OwonXdm1041V4);
    ASSERT_TRUE(meter.start(std::make_unique<sim::ScpiDmmSim>(config))) << meter.error();
    const std::string port = h.devices.addPort("ttyS0", meter.path());
    h.ui->setForcedPort(port);
    ASSERT_TRUE(framesUntil(h, [&] { return h.state.getDeviceId() == config.identity; }, 40000))
        << "not identified at first";

    sim::Faults silent;
    silent.silent = true;
    meter.setFaults(silent);
    ASSERT_TRUE(framesUntil(h, [&] { return h.state.getDeviceId().empty(); }, 40000)) << "loss not noticed";
    meter.setFaults({});
    ASSERT_TRUE(framesUntil(h, [&] { return h.state.getDeviceId() == config.identity; }, 60000))
        << "not identified again";
    EXPECT_EQ(h.state.getPortName(), port);
    h.serial.stop();
}

} // namespace
