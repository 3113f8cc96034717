/*
 * Checks the decoding of a meter line of eight hex digits into current, voltage and power, and the
 * looser shape test used for probing. The decoder trims the caller's buffer and length before it
 * judges the digits, and a refused line must leave the state alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "links/serial/pld_meter.h"
#include "links/serial/serial_thread.h"

namespace {

struct PldCase {
    const char* line;
    bool stored;
    double current;
    double voltage;
};

} // namespace

TEST(PldLine, DecodesCurrentAndVoltage) {
    // The first four digits are a signed current in mA, the last four an unsigned voltage in steps
    // of 3.125 mV. For 03E80640 that is 0x03E8 = 1000 mA and 0x0640 = 1600 * 0.003125 = 5 V.
    // 80000000 is -32768 mA, stored as 32.768 A.
    const PldCase cases[] = {
        {"03E80640", true, 1.0, 5.0},
        {"FC180640", true, 1.0, 5.0},     // -1000 mA: the magnitude is stored
        {"03e80640\r\n", true, 1.0, 5.0}, // either case, line end trimmed
        {"\x1E 03E80640 \t\x1E", true, 1.0, 5.0},
        {"123403E80640", true, 1.0, 5.0}, // more than eight digits: the last eight
        {"03E80640 mA", true, 1.0, 5.0},  // digits then text: the first eight
        {"7FFFFFFF", true, 32.767, 65535 * 0.003125},
        {"80000000", true, 32.768, 0.0},
        {"00000000", true, 0.0, 0.0},
        {"03E8064", false, 0, 0}, // seven digits
        {"PLDUCM5M", false, 0, 0},
        {"G0000000", false, 0, 0},
        {"03E8 0640", false, 0, 0},
        {"  \t ", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        MeterState state;
        // No decoded voltage can be negative, so -1 still standing afterwards proves that a
        // refused line wrote nothing.
        state.voltage = -1.0;
        std::string text = c.line;
        char* line = text.data();
        size_t length = text.size();
        EXPECT_EQ(pld_decode_hex_line(line, length, state), c.stored);
        if (c.stored) {
            EXPECT_NEAR(state.current.load(), c.current, 1e-12);
            EXPECT_NEAR(state.voltage.load(), c.voltage, 1e-12);
            EXPECT_NEAR(state.power.load(), c.current * c.voltage, 1e-9);
        } else {
            EXPECT_EQ(state.voltage.load(), -1.0);
        }
    }
}

// The result is read from the start of the same array, so the digits must have moved forward over
// the leading blanks and length must have become 8.
TEST(PldLine, TrimsInPlace) {
    char line[] = " \t03E80640 \r";
    size_t length = std::strlen(line);
    MeterState state;
    EXPECT_TRUE(pld_decode_hex_line(line, length, state));
    EXPECT_EQ(std::string(line, length), "03E80640");
}

// Text after the eight digits is accepted, but a leading blank is not: unlike the decoder, this
// check does not trim the front.
TEST(PldLine, ProbeShape) {
    EXPECT_TRUE(pld_line_has_hex_shape("0A1B2C3D"));
    EXPECT_TRUE(pld_line_has_hex_shape("0A1B2C3Dzz \r"));
    EXPECT_FALSE(pld_line_has_hex_shape("G0000000"));
    EXPECT_FALSE(pld_line_has_hex_shape("0A1B2C3 \r"));
    EXPECT_FALSE(pld_line_has_hex_shape(" 0A1B2C3D"));
}

TEST(PldLine, Identity) {
    EXPECT_EQ(pld_make_device_id("/dev/cu.usbmodem101"), "PLD,USB-C Meter,cu_usbmodem101,0");
    EXPECT_EQ(SerialThread::pldDeviceIdForPort("/dev/ttyUSB0"), "PLD,USB-C Meter,ttyUSB0,0");
}
