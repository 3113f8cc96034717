/*
 * Pins the exact text that the two reading formatters produce, leading blanks included, since a
 * changed blank would shift the drawn reading. One table feeds the same value, unit and decimals
 * to both forms, and a second test pushes extreme arguments through the proportional form alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "window/readout_text.h"

namespace {

// UTF-8 bytes of the Greek capital omega; the comparisons are bytewise, so a look-alike ohm sign
// would not match.
const std::string kOhm = "\xCE\xA9";
const std::string kMicro = "\xC2\xB5";

// One input with the text expected from each form. Numbers are right-aligned in eight columns
// before the unit: 12.3456 at two decimals becomes three blanks and 12.35.
struct FormatRow {
    double value;
    std::string unit;
    int decimals;
    std::string proportional;
    std::string tabular;
};

TEST(ReadoutFormat, ReadingsWithPrefixesAndUnits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const FormatRow rows[] = {
        // Volts never take a small prefix in the proportional form; the tabular form does.
        {0.5, "V", 2, "    0.50V", "  500.00 mV"},
        {12.3456, "V", 2, "   12.35V", "   12.35  V"},
        {1500.0, "V", 3, "   1.500kV", "   1.500 kV"},
        {-0.0, "V", 2, "    0.00V", "    0.00  V"},
        {0.0005, "A", 2, "    0.00A", "  500.00" + kMicro + "A"},
        {0.005, "A", 2, "    5.00mA", "    5.00 mA"},
        {-0.25, "A", 2, " -250.00mA", " -250.00 mA"},
        {1234.5, kOhm, 2, "    1.23k" + kOhm, "    1.23k" + kOhm},
        {47.0, kOhm, 2, "   47.00 " + kOhm, "   47.00 " + kOhm},
        {2.5e6, kOhm, 2, "    2.50M" + kOhm, "    2.50M" + kOhm},
        {0.0, kOhm, 2, "    0.00 " + kOhm, "    0.00 " + kOhm},
        {5e-10, "F", 2, "5.00e-10F", "    0.00  F"},
        {2.2e-9, "F", 2, "    2.20nF", "    2.20 nF"},
        {4.7e-6, "F", 2, "    4.70" + kMicro + "F", "    4.70" + kMicro + "F"},
        {1e9, "Hz", 2, "    1.00GHz", "    1.00 GHz"},
        {50.0, "Hz", 4, " 50.0000Hz", " 50.0000  Hz"},
        // Decimals outside 2..4 are kept by the proportional form only.
        {1.0, "V", 7, "1.0000000V", "    1.00  V"},
        {nan, "V", 2, "  ------  ", "  ------   "},
        {inf, "A", 2, "  ------  ", "  ------   "},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(row.proportional);
        EXPECT_EQ(formatMeasurement(row.value, row.unit, row.decimals), row.proportional);
        EXPECT_EQ(formatMeasurementForTabular(row.value, row.unit, row.decimals), row.tabular);
    }
}

// Fixed notation would need about 300 digits for 1e300, so the length bound matters here. Sizes
// count bytes, so an omega takes two. For the odd decimals only some text is required.
TEST(ReadoutFormat, HugeValuesAndOddDecimalsStayInTheirBuffer) {
    EXPECT_LE(formatMeasurement(1e300, kOhm, 2).size(), 63u);
    EXPECT_LE(formatMeasurement(1e300, "V", 20).size(), 63u);
    EXPECT_FALSE(formatMeasurement(1.0, "V", -5).empty());
    EXPECT_FALSE(formatMeasurement(1.0, "V", 1000).empty());
}

} // namespace
