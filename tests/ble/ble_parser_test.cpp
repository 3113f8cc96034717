// The meters' notification decoder against the worked frames and the edges of
// its frame layout.
#include <gtest/gtest.h>

#include <vector>

#include "ble_helper/ble_parser.h"
#include "ble_helper/helper_delegate.h"
#include "tests/support/hex_fixture.h"

namespace {

struct Frame {
    const char* hex;
    int32_t mode;
    const char* value; // as the helper's VALUE line prints it
};

TEST(BleParser, DecodesEveryFrameOfTheTable) {
    const Frame frames[] = {
        {"03 F0 00 00 D2 04", 0, "1.234"},
        {"1B F0 00 00 D2 04", 0, "0.001234"},     // scale 1e-3
        {"42 F0 00 00 D2 84", 1, "-12.34"},       // sign bit
        {"22 F0 00 00 10 27", 0, "100"},
        {"C7 F1 00 00 00 00", 11, "1e+38"},       // overload keeps its function
        {"3F F0 00 00 12 34", 0, "1e+38"},        // overload ignores the scale
        {"00 F3 00 00 01 00", 13, "1"},
        {"40 F3 00 00 01 00", 16, "1"},           // functions 13 to 15 are unknown
        {"80 F3 00 00 01 00", 16, "1"},
        {"C0 F3 00 00 01 00", 16, "1"},
        {"00 F0 00 00 FF 7F", 0, "32767"},
        {"00 F0 00 00 FF FF", 0, "-32767"},
        {"00 F0 00 00 00 80", 0, "-0"},           // negative zero, as sent
        {"01 F0 00 00 0A 00", 0, "1"},            // scale 0: divided only
        {"39 F0 00 00 0A 00", 0, "1"},            // scale 7: divided only
        {"08 F0 00 00 E8 03", 0, "1e-06"},        // 1e-9 of 1000
        {"0A F0 00 00 E8 03", 0, "1e-08"},        // 1e-9 of 10.00
        {"10 F0 00 00 05 00", 0, "5e-06"},
        {"2B F0 00 00 E8 03", 0, "1000"},         // 1e3 of 1.000
        {"30 F0 00 00 07 00", 0, "7000000"},
        {"00 F1 00 00 05 00", 4, "5"},
        {"40 F1 00 00 05 00", 5, "5"},
        {"80 F1 00 00 05 00", 6, "5"},
        {"00 F2 00 00 05 00", 10, "5"},
        {"40 F2 00 00 05 00", 12, "5"},
        {"80 F2 00 00 05 00", 8, "5"},
        {"C0 F2 00 00 05 00", 9, "5"},
        {"80 F0 00 00 05 00", 2, "5"},
        {"C0 F0 00 00 05 00", 3, "5"},
        {"03 FC AA 55 D2 04 99 99", 0, "1.234"}, // byte 3, unused bits and extra bytes change nothing
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.hex);
        const std::vector<uint8_t> bytes = testdata::hexBytes(f.hex);
        BLEReading r;
        ASSERT_TRUE(BLEParser::parse(bytes.data(), bytes.size(), r));
        EXPECT_EQ(r.mode, f.mode);
        EXPECT_EQ(valueLine(r.mode, r.value), std::string("VALUE ") + std::to_string(f.mode) + " " + f.value);
        EXPECT_EQ(r.overload, r.value == 1e38);
    }
}

TEST(BleParser, RefusesShortOrUnmarkedFramesAndLeavesTheReadingAlone) {
    BLEReading r;
    r.mode = 42;
    r.value = 7.0;
    for (const char* hex : {"03 F0 00 00 D2", "03 EF 00 00 D2 04", "03 00 00 00 D2 04", ""}) {
        SCOPED_TRACE(hex);
        const std::vector<uint8_t> bytes = testdata::hexBytes(hex);
        EXPECT_FALSE(BLEParser::parse(bytes.data(), bytes.size(), r));
    }
    EXPECT_FALSE(BLEParser::parse(nullptr, 6, r));
    EXPECT_EQ(r.mode, 42);
    EXPECT_EQ(r.value, 7.0);
}

TEST(BleParser, CarriesTheSixStatusFlags) {
    const std::vector<uint8_t> bytes = testdata::hexBytes("03 F0 E5 00 D2 04"); // 11 100101
    BLEReading r;
    ASSERT_TRUE(BLEParser::parse(bytes.data(), bytes.size(), r));
    EXPECT_TRUE(r.flag0);
    EXPECT_FALSE(r.flag1);
    EXPECT_TRUE(r.flag2);
    EXPECT_FALSE(r.flag3);
    EXPECT_FALSE(r.flag4);
    EXPECT_TRUE(r.flag5);
}

} // namespace
