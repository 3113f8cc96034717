/*
 * Checks the pure conversions for the Riden supply, with no port involved. In one direction a
 * block of status registers is decoded into a riden::Status and then stored in a MeterState; in
 * the other a command text becomes a single register write. Both depend on the current scale, 100
 * or 1000 counts per ampere, which the caller supplies. The last test covers the rounding and
 * clamping of a value to 16 bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "links/serial/riden_psu.h"

namespace {

// Registers 4 to 41 as the supply reports them.
struct StatusRegisters {
    uint16_t r[riden::kStatusCount] = {};
    // Lets the tests index by register number: kStatusFirst lands on r[0]. The register has to lie
    // within the status block, since nothing checks it here.
    uint16_t& operator[](riden::Register reg) { return r[reg - riden::kStatusFirst]; }
};

} // namespace

TEST(RidenPsu, StatusDecoding) {
    StatusRegisters regs;
    regs[riden::kVoltageSet] = 500;  // 5.00 V
    regs[riden::kCurrentSet] = 1500; // 1.500 A at divisor 1000
    regs[riden::kVoltageOut] = 498;
    regs[riden::kCurrentOut] = 250;
    regs[riden::kPowerHigh] = 1; // (65536 + 1000) / 100 W
    regs[riden::kPowerLow] = 1000;
    regs[riden::kProtection] = 1;
    regs[riden::kRegulation] = 1;
    regs[riden::kOutputEnable] = 1;
    riden::Status s;
    ASSERT_TRUE(riden::decodeStatus(regs.r, riden::kStatusCount, 1000, s));
    EXPECT_DOUBLE_EQ(s.voltageSetpoint, 5.0);
    EXPECT_DOUBLE_EQ(s.currentSetpoint, 1.5);
    EXPECT_DOUBLE_EQ(s.voltage, 4.98);
    EXPECT_DOUBLE_EQ(s.current, 0.25);
    EXPECT_DOUBLE_EQ(s.power, 665.36);
    EXPECT_TRUE(s.ovp);
    EXPECT_FALSE(s.ocp);
    EXPECT_TRUE(s.outputOn);
    EXPECT_EQ(s.regulation, PsuRegulation::ConstantCurrent);

    // The same registers at divisor 100: 250 counts are now 2.5 A instead of 0.25 A.
    ASSERT_TRUE(riden::decodeStatus(regs.r, riden::kStatusCount, 100, s));
    EXPECT_DOUBLE_EQ(s.current, 2.5);
    // A block one register short is refused. The status stored below is the same s, whose voltage
    // must still read 4.98 after this refusal.
    EXPECT_FALSE(riden::decodeStatus(regs.r, riden::kStatusCount - 1, 100, s));

    MeterState state;
    // Set beforehand to show that storing a status clears an old over-temperature trip and does
    // not merely leave it.
    state.otpTripped = true;
    riden::storeStatus(s, state);
    EXPECT_TRUE(state.setpointsValid.load());
    EXPECT_FALSE(state.otpTripped.load());
    EXPECT_TRUE(state.ovpTripped.load());
    EXPECT_EQ(state.regulation.load(), static_cast<int32_t>(PsuRegulation::ConstantCurrent));
    EXPECT_DOUBLE_EQ(state.voltage.load(), 4.98);
}

// Protection 1 is overvoltage and 2 overcurrent; 0 and 3 set neither flag. Regulation 0 is
// constant voltage, 1 constant current, and the other codes tried give Unknown.
TEST(RidenPsu, ProtectionAndRegulationCodes) {
    const struct {
        uint16_t protection;
        uint16_t regulation;
        bool ovp;
        bool ocp;
        PsuRegulation expected;
    } rows[] = {
        {0, 0, false, false, PsuRegulation::ConstantVoltage},
        {1, 1, true, false, PsuRegulation::ConstantCurrent},
        {2, 2, false, true, PsuRegulation::Unknown},
        {3, 0xFFFF, false, false, PsuRegulation::Unknown},
    };
    for (const auto& row : rows) {
        // Fresh, zeroed registers for every row, which is why the output must read as off below.
        StatusRegisters regs;
        regs[riden::kProtection] = row.protection;
        regs[riden::kRegulation] = row.regulation;
        riden::Status s;
        ASSERT_TRUE(riden::decodeStatus(regs.r, riden::kStatusCount, 100, s));
        EXPECT_EQ(s.ovp, row.ovp) << row.protection;
        EXPECT_EQ(s.ocp, row.ocp) << row.protection;
        EXPECT_EQ(s.regulation, row.expected) << row.regulation;
        EXPECT_FALSE(s.outputOn);
    }
}

struct CommandCase {
    const char* text;
    int scale;
    bool write;
    uint16_t reg;
    uint16_t value;
};

TEST(RidenPsu, CommandTextsBecomeRegisterWrites) {
    // The first word must match as a whole, in either case, and needs an argument: "VOLTAGE 5" and
    // a bare "OUTP" give no write. Numbers are scaled and rounded, so 5.006 V becomes 500.6 and
    // then 501, while 1000 V is clamped to 65535. Text that is no number still gives a write, of
    // 0.
    const CommandCase cases[] = {
        {"OUTP ON\r\n", 100, true, riden::kOutputEnable, 1},
        {"outp on", 100, true, riden::kOutputEnable, 1},
        {"OUTP OFF\r\n", 100, true, riden::kOutputEnable, 0},
        {"OUTP 1", 100, true, riden::kOutputEnable, 0},
        {"OUTP ON  \t", 100, true, riden::kOutputEnable, 1},
        {"VOLT 5.00\r\n", 100, true, riden::kVoltageSet, 500},
        {"VOLT 5.006", 100, true, riden::kVoltageSet, 501},
        {"VOLT 0.005", 100, true, riden::kVoltageSet, 1},
        {"VOLT 0.004", 100, true, riden::kVoltageSet, 0},
        {"VOLT -1", 100, true, riden::kVoltageSet, 0},
        {"VOLT 1000", 100, true, riden::kVoltageSet, 65535},
        {"VOLT inf", 100, true, riden::kVoltageSet, 65535},
        {"VOLT nan", 100, true, riden::kVoltageSet, 0},
        {"VOLT abc", 100, true, riden::kVoltageSet, 0},
        {"volt 12.34", 100, true, riden::kVoltageSet, 1234},
        {"CURR 1.5", 1000, true, riden::kCurrentSet, 1500},
        {"CURR 1.000\r\n", 1000, true, riden::kCurrentSet, 1000},
        {"CURR 1.50\r\n", 100, true, riden::kCurrentSet, 150},
        {"  CURR\t0.125", 1000, true, riden::kCurrentSet, 125},
        {"MEAS?\n", 100, false, 0, 0},
        {"OUTP\r\n", 100, false, 0, 0},
        {"OUTP   ", 100, false, 0, 0},
        {"", 100, false, 0, 0},
        {"VOLTAGE 5", 100, false, 0, 0},
        {"FUNC VOLT:DC", 100, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        riden::Write w;
        ASSERT_EQ(riden::commandToWrite(c.text, c.scale, w), c.write);
        // For a refused text the fields of w mean nothing, so they are not looked at.
        if (!c.write) continue;
        EXPECT_EQ(w.reg, c.reg);
        EXPECT_EQ(w.value, c.value);
        ASSERT_NE(w.failureText, nullptr);
    }
    riden::Write w;
    // The failure text names the command, so a missing acknowledgement can be told apart by what
    // was written.
    ASSERT_TRUE(riden::commandToWrite("CURR 2", 100, w));
    EXPECT_STREQ(w.failureText, "Riden Modbus: CURR write ack missing or invalid");
    EXPECT_FALSE(riden::commandToWrite(nullptr, 100, w));
}

// 655.35 * 100 = 65535 is the largest value a register holds; 655.36 would be 65536 and wrap to 0
// without the clamp. Infinity and NaN must be settled before the conversion to an integer, which
// C++ leaves undefined for them.
TEST(RidenPsu, ScaledRegisterRoundsHalfAwayAndClamps) {
    EXPECT_EQ(riden::scaledRegister(0.005, 100), 1);
    EXPECT_EQ(riden::scaledRegister(655.35, 100), 65535);
    EXPECT_EQ(riden::scaledRegister(655.36, 100), 65535);
    EXPECT_EQ(riden::scaledRegister(1e300, 1000), 65535);
    EXPECT_EQ(riden::scaledRegister(-std::numeric_limits<double>::infinity(), 100), 0);
    EXPECT_EQ(riden::scaledRegister(std::numeric_limits<double>::quiet_NaN(), 100), 0);
}
