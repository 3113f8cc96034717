// The control column against a simulated Modbus supply: the same buttons and
// fields as for a SCPI supply, turned into register writes by the serial link.
// Slow: a Modbus supply is the last family the link tries.
#include "sim/riden_supply_sim.h"
#include "tests/window/gui_driver.h"
#include "window/psu_readouts.h"

namespace {

using Sim = sim::RidenSupplySim;
using wt::GuiDriver;
using wt::WindowHarness;

constexpr int kIdentifyTimeoutMs = 2 * testenv::kEventuallyMs;
constexpr int kTimeoutMs = testenv::kEventuallyMs;

TEST(InstrumentControls, ModbusSupplyOutputAndSetPointsRoundTrip) {
    sim::SimPort port;
    ASSERT_TRUE(port.start(std::make_unique<Sim>())) << port.error();
    WindowHarness h;
    GuiDriver gui(h);
    h.ui->setForcedPort(port.path());
    ASSERT_TRUE(gui.framesUntil([&] { return h.state.deviceType.load() == DeviceType::Psu; }, kIdentifyTimeoutMs));
    ASSERT_TRUE(gui.framesUntil([&] { return h.ui->psuSetpointsSeeded; }, kTimeoutMs));
    EXPECT_FLOAT_EQ(h.ui->psuSetVoltage, 5.0f);
    EXPECT_FLOAT_EQ(h.ui->psuSetCurrent, 1.0f);

    const auto status = [&] {
        const PsuReadoutFrame frame = h.ui->composePsuReadouts(DeviceType::Psu, ImVec2(900, 300));
        const PsuTextItem* item = frame.find("OUTPUT:");
        return item ? item->text : std::string();
    };
    const auto registerIs = [&](uint16_t reg, uint16_t value) {
        return gui.framesUntil(
            [&] {
                uint16_t now = 0;
                port.withModel<Sim>([&](Sim& m) { now = m.registerValue(reg); });
                return now == value;
            },
            kTimeoutMs);
    };

    ASSERT_TRUE(gui.clickButton("Turn ON"));
    EXPECT_TRUE(registerIs(Sim::kOutputRegister, 1));
    // 5 V into 10 ohm: 0.5 A within the 1 A limit.
    EXPECT_TRUE(gui.framesUntil([&] { return status() == "OUTPUT: ON   MODE: CV"; }, kTimeoutMs)) << status();

    ASSERT_TRUE(gui.enter("##SetV", "99")); // RD6006 takes the default 30 V limit
    EXPECT_TRUE(registerIs(Sim::kVoltageSetRegister, 3000));
    // 30 V into 10 ohm wants 3 A: the 1 A limit holds the output at 10 V.
    EXPECT_TRUE(gui.framesUntil([&] { return status() == "OUTPUT: ON   MODE: CC"; }, kTimeoutMs)) << status();

    ASSERT_TRUE(gui.enter("##SetA", "2.5")); // the RD6006 counts current in mA
    EXPECT_TRUE(registerIs(Sim::kCurrentSetRegister, 2500));
    EXPECT_TRUE(gui.framesUntil(
        [&] {
            return h.state.currentSetpoint.load() == 2.5 &&
                   h.ui->composePsuReadouts(DeviceType::Psu, ImVec2(900, 300)).find("   25.00 V") != nullptr;
        },
        kTimeoutMs));

    ASSERT_TRUE(gui.clickButton("Turn OFF"));
    EXPECT_TRUE(registerIs(Sim::kOutputRegister, 0));
    EXPECT_TRUE(gui.framesUntil([&] { return status() == "OUTPUT: OFF   MODE: CV"; }, kTimeoutMs)) << status();
    h.serial.stop();
}

} // namespace
