// The control column end to end: whole headless frames with clicks and typed
// set points, the real serial link, and simulated SCPI instruments on
// pseudo-terminals. What the instrument does comes back into the readouts.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include "sim/scpi_dmm_sim.h"
#include "sim/scpi_psu_sim.h"
#include "tests/usb/usbtmc_thread_access.h"
#include "tests/window/gui_driver.h"
#include "window/psu_readouts.h"
#include "window/readout_text.h"

namespace {

using wt::GuiDriver;
using wt::waitFor;
using wt::WindowHarness;

constexpr int kTimeoutMs = testenv::kEventuallyMs;

// A window attached to one simulated instrument through "--port".
struct Bench {
    explicit Bench(std::unique_ptr<sim::Instrument> instrument) {
        EXPECT_TRUE(port.start(std::move(instrument))) << port.error();
        h.ui->setForcedPort(port.path());
    }
    ~Bench() { h.serial.stop(); }

    bool identifiedAs(DeviceType type) {
        return gui.framesUntil([&] { return h.state.deviceType.load() == type; }, kTimeoutMs);
    }
    // The command lines the instrument received (header and argument).
    std::vector<std::string> psuLines() {
        std::vector<std::string> lines;
        port.withModel<sim::ScpiPsuSim>([&](sim::ScpiPsuSim& m) { lines = m.lines(); });
        return lines;
    }
    bool psuReceived(const std::string& line) {
        const std::vector<std::string> lines = psuLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The power-supply section as this frame would draw it.
    PsuReadoutFrame readouts() { return h.ui->composePsuReadouts(h.state.deviceType.load(), ImVec2(900, 300)); }
    bool statusShows(const std::string& status) {
        return gui.framesUntil(
            [&] {
                const PsuReadoutFrame f = readouts();
                const PsuTextItem* item = f.find("OUTPUT:");
                return item && item->text == status;
            },
            kTimeoutMs);
    }
    bool rowShows(const std::string& row) {
        return gui.framesUntil([&] { return readouts().find(row) != nullptr; }, kTimeoutMs);
    }

    sim::SimPort port;
    WindowHarness h;
    GuiDriver gui{h};
};

TEST(InstrumentControls, ScpiSupplyOutputAndSetPointsRoundTrip) {
    Bench b(sim::makeScpiPsu(sim::ScpiPsuModel::SiglentSpd3303));
    ASSERT_TRUE(b.identifiedAs(DeviceType::Psu));
    ASSERT_TRUE(b.statusShows("OUTPUT: OFF   MODE: Standby"));
    // The set-point fields are seeded once from the supply: 12 V and 1.5 A.
    ASSERT_TRUE(b.gui.framesUntil([&] { return b.h.ui->psuSetpointsSeeded; }, kTimeoutMs));
    EXPECT_FLOAT_EQ(b.h.ui->psuSetVoltage, 12.0f);
    EXPECT_FLOAT_EQ(b.h.ui->psuSetCurrent, 1.5f);

    ASSERT_TRUE(b.gui.clickButton("Turn ON"));
    EXPECT_TRUE(waitFor([&] { return b.psuReceived("OUTP ON"); }, kTimeoutMs));
    // 12 V into 8 ohm wants 1.5 A: the supply just holds its voltage.
    EXPECT_TRUE(b.statusShows("OUTPUT: ON   MODE: CV"));
    EXPECT_TRUE(b.rowShows("   12.00 V"));
    EXPECT_TRUE(b.rowShows("    1.50 A"));
    EXPECT_TRUE(b.rowShows("   18.00 W"));

    // 99 V is beyond the 30 V this model allows: 30 V is sent and shown, and
    // 30 V into 8 ohm would draw 3.75 A, so the 1.5 A limit takes over.
    ASSERT_TRUE(b.gui.enter("##SetV", "99"));
    EXPECT_FLOAT_EQ(b.h.ui->psuSetVoltage, 30.0f);
    EXPECT_TRUE(waitFor([&] { return b.psuReceived("VOLT 30.00"); }, kTimeoutMs));
    EXPECT_TRUE(b.statusShows("OUTPUT: ON   MODE: CC"));
    EXPECT_TRUE(b.rowShows("   12.00 V"));
    EXPECT_TRUE(b.gui.framesUntil([&] { return b.h.state.voltageSetpoint.load() == 30.0; }, kTimeoutMs));

    ASSERT_TRUE(b.gui.enter("##SetA", "5"));
    EXPECT_TRUE(waitFor([&] { return b.psuReceived("CURR 5.00"); }, kTimeoutMs));
    EXPECT_TRUE(b.statusShows("OUTPUT: ON   MODE: CV"));
    EXPECT_TRUE(b.rowShows("   30.00 V"));
    EXPECT_TRUE(b.rowShows("    3.75 A"));
    EXPECT_TRUE(b.rowShows("  112.50 W"));

    ASSERT_TRUE(b.gui.enter("##SetA", "-1"));
    EXPECT_FLOAT_EQ(b.h.ui->psuSetCurrent, 0.0f);
    EXPECT_TRUE(waitFor([&] { return b.psuReceived("CURR 0.00"); }, kTimeoutMs));

    ASSERT_TRUE(b.gui.clickButton("Turn OFF"));
    EXPECT_TRUE(waitFor([&] { return b.psuReceived("OUTP OFF"); }, kTimeoutMs));
    EXPECT_TRUE(b.statusShows("OUTPUT: OFF   MODE: Standby"));
    // A supply alone has no function buttons.
    EXPECT_FALSE(b.gui.point("/ModeButtons_", [](ImGuiWindow& w) { return GuiDriver::button(w, "Ohms"); }));
}

TEST(InstrumentControls, DisconnectedSupplySendsNothing) {
    WindowHarness h;
    GuiDriver gui(h);
    h.state.deviceType = DeviceType::Psu; // a supply the link just lost
    h.state.outputOn = false;
    ASSERT_TRUE(gui.clickButton("Turn ON"));
    EXPECT_FALSE(h.state.outputOn.load());
    h.ui->psuSetVoltage = 5.0f;
    ASSERT_TRUE(gui.enter("##SetV", "99"));
    EXPECT_FLOAT_EQ(h.ui->psuSetVoltage, 99.0f); // not clamped, not sent
}

// No link runs here, so no reply can overwrite what the click stored.
TEST(InstrumentControls, ClicksShowTheNewStateAtOnce) {
    WindowHarness h;
    GuiDriver gui(h);
    h.state.connected = true;
    h.state.deviceType = DeviceType::Psu;
    ASSERT_TRUE(gui.clickButton("Turn ON"));
    EXPECT_TRUE(h.state.outputOn.load());
    ASSERT_TRUE(gui.clickButton("Turn OFF"));
    EXPECT_FALSE(h.state.outputOn.load());

    // Function buttons act also while disconnected.
    h.state.connected = false;
    h.state.deviceType = DeviceType::Multimeter;
    h.state.mode = MeterMode::VoltsDc;
    ASSERT_TRUE(gui.clickButton("Ohms"));
    EXPECT_EQ(h.state.mode.load(), MeterMode::Ohms);
}

TEST(InstrumentControls, MultimeterFunctionButtons) {
    auto dmm = std::make_unique<sim::ScpiDmmSim>(sim::scpiDmmPreset(sim::ScpiDmmModel::OwonXdm1041V4));
    Bench b(std::move(dmm));
    ASSERT_TRUE(b.identifiedAs(DeviceType::Multimeter));
    ASSERT_TRUE(b.gui.framesUntil([&] { return b.h.state.mode.load() == MeterMode::VoltsDc; }, kTimeoutMs));

    b.port.clearReceived();
    ASSERT_TRUE(b.gui.clickButton("Volts DC")); // the function in force: nothing is sent
    ASSERT_TRUE(b.gui.clickButton("Ohms"));
    EXPECT_TRUE(waitFor([&] { return b.port.receivedText().find("CONF:RES AUTO\n") != std::string::npos; },
                        kTimeoutMs));
    EXPECT_EQ(b.port.receivedText().find("CONF:VOLT:DC"), std::string::npos);
    std::string function;
    EXPECT_TRUE(waitFor(
        [&] {
            b.port.withModel<sim::ScpiDmmSim>([&](sim::ScpiDmmSim& m) { function = m.function(); });
            return function == "RES";
        },
        kTimeoutMs));
    EXPECT_TRUE(b.gui.framesUntil([&] { return b.h.state.mode.load() == MeterMode::Ohms; }, kTimeoutMs));

    ASSERT_TRUE(b.gui.clickButton("Temp"));
    EXPECT_TRUE(waitFor([&] { return b.port.receivedText().find("CONF:TEMP:RTD PT100\n") != std::string::npos; },
                        kTimeoutMs));
    // The meter's next function reply keeps the mode the button chose.
    EXPECT_TRUE(b.gui.framesUntil([&] { return b.h.state.mode.load() == MeterMode::Temperature; }, kTimeoutMs));
}

// The buttons of a meter on the USBTMC link go to that link, whatever maker
// the meter's identity names; a UNI-T meter on its HID link takes no commands.
TEST(InstrumentControls, FunctionButtonsGoToTheUsbtmcLinkWhateverTheIdentity) {
    const struct {
        const char* identity;
        DeviceType type;
    } meters[] = {
        {"OWON,XDM3051,2452011,V4.3.0", DeviceType::Multimeter},
        {"UNI-T Technologies,UT8805E,C210412345,V1.03", DeviceType::UnitUt880},
        {"UNI-T,UT8804N,C2104,V1.0", DeviceType::UnitDmm},
        {"Siglent Technologies,SDM3065X,SDM36GBQ6R0456,3.01.01.10", DeviceType::SiglentDmm},
    };
    for (const auto& meter : meters) {
        SCOPED_TRACE(meter.identity);
        WindowHarness h;
        GuiDriver gui(h);
        h.ui->setForcedSiglent();
        h.state.setDeviceIdAndType(meter.identity, meter.type);
        h.state.connected = true;
        h.state.mode = MeterMode::VoltsDc;
        ASSERT_TRUE(gui.clickButton("Ohms"));
        EXPECT_EQ(UsbtmcThreadTest::queuedCommands(h.usbtmc), std::deque<std::string>{"CONF:RES AUTO\n"});
        EXPECT_EQ(h.state.mode.load(), MeterMode::Ohms);
    }

    WindowHarness h;
    GuiDriver gui(h);
    h.ui->setForcedUnit();
    h.state.setDeviceIdAndType("UNIT,UT61E+,,0", DeviceType::UnitDmm);
    h.state.connected = true;
    EXPECT_FALSE(gui.point("/ModeButtons_", [](ImGuiWindow& w) { return GuiDriver::button(w, "Ohms"); }));
}

TEST(InstrumentControls, SupplyWithMeterTakesTheFunctionDialect) {
    Bench b(sim::makeScpiPsu(sim::ScpiPsuModel::OwonSpm6103));
    ASSERT_TRUE(b.identifiedAs(DeviceType::PsuPlusMeter));
    ASSERT_TRUE(b.gui.framesUntil([&] { return b.h.state.meterValueValid.load(); }, kTimeoutMs));
    EXPECT_FALSE(b.gui.point("/ModeButtons_", [](ImGuiWindow& w) { return GuiDriver::button(w, "Freq"); }));
    ASSERT_TRUE(b.gui.clickButton("Ohms"));
    EXPECT_TRUE(waitFor([&] { return b.psuReceived("FUNCTION:RES"); }, kTimeoutMs));
    // The meter's configuration reply now names resistance.
    EXPECT_TRUE(b.gui.framesUntil(
        [&] {
            std::string function;
            b.port.withModel<sim::ScpiPsuSim>([&](sim::ScpiPsuSim& m) { function = m.state().meterFunction; });
            return function == "RES" && b.h.state.mode.load() == MeterMode::Ohms;
        },
        kTimeoutMs));
    // SPM6103 allows 61 V.
    ASSERT_TRUE(b.gui.enter("##SetV", "70"));
    EXPECT_TRUE(waitFor([&] { return b.psuReceived("VOLT 61.00"); }, kTimeoutMs));
}

// A supply whose replies turn unreadable (noise on the line, a supply that
// answers at another speed after a power cycle, error strings), or that falls
// silent: what it measured (its rows, its output and regulation line, and the
// reading of its built-in meter) gives way to dashes once the staleness limit
// of its kind has passed since its link stored the last reading, while the
// link still holds it; and it comes back when the supply answers again (after
// the link gave up, the window opens the port again).
TEST(InstrumentControls, WhatASupplyMeasuredGivesWayToDashesWhenItsRepliesCannotBeRead) {
    sim::Faults unreadable;
    unreadable.unreadable = "ERR?%\r\n";
    sim::Faults silent;
    silent.silent = true;
    const struct {
        const char* name;
        const char* identity;
        bool meter;
        DeviceType type;
        int64_t limitMs;
        sim::Faults faults;
    } cases[] = {
        {"SPE6103 kind, unreadable", "OWON,SPE6103,2235012,V2.1.0", false, DeviceType::Psu, 2000, unreadable},
        {"SPM3103 kind, unreadable", "OWON,SPM3103,2235013,V2.1.0", true, DeviceType::PsuPlusMeter, 3000,
         unreadable},
        {"SPD3303X, silent", sim::scpiPsuIdentity(sim::ScpiPsuModel::SiglentSpd3303), false, DeviceType::Psu, 2000,
         silent},
        {"SPM6103, silent", sim::scpiPsuIdentity(sim::ScpiPsuModel::OwonSpm6103), true, DeviceType::PsuPlusMeter,
         3000, silent},
    };
    constexpr int64_t kMs = 1'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto supply = std::make_unique<sim::ScpiPsuSim>(c.identity, c.meter);
        supply->state().outputOn = true;
        supply->state().voltageSetpoint = 12.0;
        supply->state().currentSetpoint = 1.2;
        supply->state().loadOhms = 10.0; // 1.2 A at 12 V: still holding its voltage
        supply->state().meterValue = 1.23;
        Bench b(std::move(supply));
        UIRenderer& ui = *b.h.ui;
        MeterState& state = b.h.state;
        ASSERT_TRUE(b.identifiedAs(c.type));

        // The rows and the status line, and the big readout of a supply with meter.
        const auto rowsAt = [&](int64_t at) {
            ui.decimalPlaces = 2;
            ui.tabularSpacing = false;
            ui.psuShowHeading = ui.psuShowLabels = ui.psuShowMax = false;
            ui.psuShowVoltage = ui.psuShowCurrent = ui.psuShowPower = true;
            std::vector<std::string> texts;
            for (const PsuTextItem& item : ui.composePsuReadouts(c.type, ImVec2(900, 300), at).items)
                texts.push_back(item.text);
            return texts;
        };
        const auto readoutAt = [&](int64_t at) { return ui.composeReadout(at).readingText; };
        const std::vector<std::string> liveRows{"   12.00 V", "    1.20 A", "   14.40 W", "OUTPUT: ON   MODE: CV"};
        const std::vector<std::string> dashedRows{"    ---- V", "    ---- A", "    ---- W", "OUTPUT: ---   MODE: ---"};
        const std::string liveMeter = "    1.23V", dashedMeter = " ---- ";
        const auto shows = [&](const std::vector<std::string>& rows, const std::string& meter) {
            const int64_t now = steadyNowNs();
            return rowsAt(now) == rows && (!c.meter || readoutAt(now) == meter);
        };
        ASSERT_TRUE(b.gui.framesUntil([&] { return shows(liveRows, liveMeter); }, kTimeoutMs));

        b.port.setFaults(c.faults);
        // What the window makes of the last reading the link stored, at the
        // limit and just past it, looked at while the link still holds it (a
        // reply on its way may still land: then again with that one).
        bool looked = false;
        for (;;) {
            const int64_t values = state.valuesStoredNs.load(), meter = state.meterValueStoredNs.load();
            if (values == MeterState::kNothingStored) break; // the link gave up first
            const std::vector<std::string> atLimit = rowsAt(values + c.limitMs * kMs);
            const std::vector<std::string> pastLimit = rowsAt(values + c.limitMs * kMs + kMs);
            const std::string meterAtLimit = readoutAt(meter + c.limitMs * kMs);
            const std::string meterPastLimit = readoutAt(meter + c.limitMs * kMs + kMs);
            if (state.valuesStoredNs.load() != values || state.meterValueStoredNs.load() != meter) continue;
            EXPECT_EQ(atLimit, liveRows);
            EXPECT_EQ(pastLimit, dashedRows);
            if (c.meter) {
                EXPECT_EQ(meterAtLimit, liveMeter);
                EXPECT_EQ(meterPastLimit, dashedMeter);
            }
            looked = true;
            break;
        }
        EXPECT_TRUE(looked);
        // And so the frames go on to show dashes.
        EXPECT_TRUE(b.gui.framesUntil([&] { return shows(dashedRows, dashedMeter); }, kTimeoutMs));

        // It answers again: its values come back.
        b.port.setFaults({});
        EXPECT_TRUE(b.gui.framesUntil([&] { return shows(liveRows, liveMeter); }, kTimeoutMs));
    }
}

TEST(InstrumentControls, GraphToggleKeepsTheColourStackBalanced) {
    WindowHarness h;
    GuiDriver gui(h);
    ASSERT_FALSE(h.ui->showGraph);
    ASSERT_TRUE(gui.clickButton("Graph")); // an unbalanced stack fails an assertion at the frame's end
    EXPECT_TRUE(h.ui->showGraph);
    ASSERT_TRUE(gui.clickButton("Graph"));
    EXPECT_FALSE(h.ui->showGraph);
    const bool customBefore = h.ui->showCustom;
    ASSERT_TRUE(gui.clickButton("CUSTOM"));
    EXPECT_NE(h.ui->showCustom, customBefore);
}

} // namespace
