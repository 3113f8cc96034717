// The control column's decisions: the command each function button sends in
// each dialect, the heading and identity line, and the set-point clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "window/instrument_controls.h"

namespace {

// Each row fixes the exact bytes a function button sends, line ending included. The meter inside a
// supply takes FUNCtion: commands ending in CR LF, while the other meters take CONF: commands
// ending in LF alone. Among the CONF: rows, volts, ohms and capacitance carry AUTO; period,
// frequency, diode and temperature do not.
TEST(InstrumentControls, FunctionButtonCommandsByDialect) {
    const DeviceType psuMeter = DeviceType::PsuPlusMeter, dmm = DeviceType::Multimeter, tmc = DeviceType::SiglentDmm;
    const struct {
        DeviceType type;
        MeterMode mode;
        const char* command; // nullptr: no button
        // Rows that leave this out run as if on another link. The flag decides whether UnitDmm and
        // UnitUt880 get a command: without it they expect nullptr, with it a CONF: string. A plain
        // Psu stays without a button either way.
        bool onUsbtmc = false;
    } rows[] = {
        {psuMeter, MeterMode::VoltsDc, "FUNCtion:VOLT:DC\r\n"},
        {psuMeter, MeterMode::AmpsAc, "FUNCtion:CURR:AC\r\n"},
        {psuMeter, MeterMode::Ohms, "FUNCtion:RES\r\n"},
        {psuMeter, MeterMode::Continuity, "FUNCtion:CONT\r\n"},
        {psuMeter, MeterMode::Frequency, nullptr},
        {psuMeter, MeterMode::Period, nullptr},
        {psuMeter, MeterMode::Temperature, nullptr},
        {dmm, MeterMode::VoltsAc, "CONF:VOLT:AC AUTO\n"},
        {dmm, MeterMode::Capacitance, "CONF:CAP AUTO\n"},
        {dmm, MeterMode::Period, "CONF:PER\n"},
        {dmm, MeterMode::Diode, "CONF:DIOD\n"},
        {dmm, MeterMode::Temperature, "CONF:TEMP:RTD PT100\n"},
        {DeviceType::Unknown, MeterMode::Ohms, "CONF:RES AUTO\n"},
        {tmc, MeterMode::Ohms, "CONF:RES AUTO\n"},
        {tmc, MeterMode::Frequency, "CONF:FREQ\n"},
        {tmc, MeterMode::Temperature, "CONF:TEMP\n"},
        {dmm, MeterMode::Duty, nullptr},
        {DeviceType::Psu, MeterMode::VoltsDc, nullptr},
        {DeviceType::UnitDmm, MeterMode::VoltsDc, nullptr},
        {DeviceType::UnitUt880, MeterMode::VoltsDc, nullptr},
        {DeviceType::BleMeter, MeterMode::VoltsDc, nullptr},
        // On the USBTMC link every meter has its buttons, whatever its identity says.
        {DeviceType::UnitUt880, MeterMode::Ohms, "CONF:RES AUTO\n", true},
        {DeviceType::UnitUt880, MeterMode::Temperature, "CONF:TEMP\n", true},
        {DeviceType::UnitDmm, MeterMode::Frequency, "CONF:FREQ\n", true},
        {dmm, MeterMode::Ohms, "CONF:RES AUTO\n", true},
        {dmm, MeterMode::Temperature, "CONF:TEMP:RTD PT100\n", true},
        {tmc, MeterMode::Temperature, "CONF:TEMP\n", true},
        {psuMeter, MeterMode::Ohms, "FUNCtion:RES\r\n", true},
        {DeviceType::Psu, MeterMode::VoltsDc, nullptr, true},
    };
    for (const auto& row : rows) {
        // Some type and mode pairs, such as Multimeter with Temperature, appear once per link, and
        // the messages below print only those two numbers. The trace tells such rows apart.
        SCOPED_TRACE(row.onUsbtmc ? "on the USBTMC link" : "on another link");
        const char* command = functionButtonCommand(row.type, row.mode, row.onUsbtmc);
        // Rows without a button end here, so the string comparison below only deals with rows that
        // expect text.
        if (!row.command) {
            EXPECT_EQ(command, nullptr) << static_cast<int>(row.type) << " " << static_cast<int>(row.mode);
            continue;
        }
        // A missing command ends the whole test at this row. The next check compares the
        // characters; EXPECT_EQ on two char pointers would compare addresses.
        ASSERT_NE(command, nullptr) << static_cast<int>(row.type) << " " << static_cast<int>(row.mode);
        EXPECT_STREQ(command, row.command);
    }
}

// Only some types take their heading from the identity: SiglentDmm shows the model and falls back
// to "DMM" when the identity is empty, while Multimeter keeps "Meter Control" whatever it reports.
// The identity line joins model and serial with two spaces, but for SiglentDmm it holds the serial
// alone, so "Maker,Model" gives the heading "Model" and an empty line.
TEST(InstrumentControls, HeadingAndIdentityLine) {
    // The space and carriage return trail the fourth field; the expected texts use only the second
    // and third.
    const std::string full = "Siglent Technologies,SDM3045X,SDM34FBX801234,3.01.01.10 \r";
    const struct {
        DeviceType type;
        std::string identity;
        const char* heading;
        const char* line;
    } rows[] = {
        {DeviceType::SiglentDmm, full, "SDM3045X", "SDM34FBX801234"},
        {DeviceType::Multimeter, full, "Meter Control", "SDM3045X  SDM34FBX801234"},
        {DeviceType::Unknown, "OWON,XDM1041", "Meter Control", "XDM1041"},
        {DeviceType::Multimeter, "NoCommasHere", "Meter Control", "NoCommasHere"},
        {DeviceType::SiglentDmm, "Maker,Model", "Model", ""},
        {DeviceType::SiglentDmm, "", "DMM", ""},
        {DeviceType::UnitDmm, "UNI-T UT61E+", "UT61E+", "UT61E+"},
        {DeviceType::UnitUt880, "", "UNI-T DMM", ""},
        {DeviceType::PsuPlusMeter, "OWON,SPM6103,2235012,V2.1.0", "DC PSU + DMM", "SPM6103  2235012"},
        {DeviceType::Psu, "Riden,RD6006,00012345,1.36", "DC Power Supply", "RD6006  00012345"},
        {DeviceType::UsbPowerMeter, "x", "USB power meter", "x"},
        {DeviceType::FnirsiUsbMeter, "", "USB power meter", ""},
        {DeviceType::UulPowerMac, "", "POWER METER", ""},
        {DeviceType::MbmMeter, "", "MBM Meter", ""},
        {DeviceType::PldUsbCMeter, "", "PLD USB-C Meter", ""},
        {DeviceType::QianliIBridgeA3, "", "iBridge A3", ""},
        {DeviceType::BleMeter, "", "BLE Meter", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(controlsHeading(row.type, row.identity), row.heading) << row.identity;
        EXPECT_EQ(controlsIdentityLine(row.type, row.identity), row.line) << row.identity;
    }
}

TEST(InstrumentControls, SetPointsAreClampedToTheSupply) {
    // NaN fails every ordered comparison, so a clamp built on comparisons can let it through. Its
    // row demands 0, the low end, and not the limit.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        float entered;
        float limit;
        // What the caller's variable must hold after the call, which clamps it in place to 0 up to
        // the limit: 99 with a limit of 30 leaves 30 and sends "VOLT 30.00".
        float stored;
        const char* command;
    } rows[] = {
        {99.0f, 30.0f, 30.0f, "VOLT 30.00\r\n"}, {-1.0f, 30.0f, 0.0f, "VOLT 0.00\r\n"},
        {12.5f, 30.0f, 12.5f, "VOLT 12.50\r\n"}, {nan, 30.0f, 0.0f, "VOLT 0.00\r\n"},
        {inf, 61.0f, 61.0f, "VOLT 61.00\r\n"},  {-inf, 61.0f, 0.0f, "VOLT 0.00\r\n"},
    };
    for (const auto& row : rows) {
        // A copy, because the rows are const and the call writes the clamped value back.
        float field = row.entered;
        EXPECT_EQ(setpointCommand("VOLT", field, row.limit), row.command) << row.entered;
        EXPECT_FLOAT_EQ(field, row.stored);
    }
    // The command word comes from the caller, and the same clamp serves current: 12 against a
    // limit of 10 sends 10.00.
    float amps = 12.0f;
    EXPECT_EQ(setpointCommand("CURR", amps, 10.0f), "CURR 10.00\r\n");
}

} // namespace
