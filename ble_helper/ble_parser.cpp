/*
 * Decodes one notification by splitting its first two bytes into small codes that index the
 * constant tables, then scaling the raw number through them, with every refusal decided before the
 * caller's reading is first written.
 */
#include "ble_helper/ble_parser.h"

#include "model/meter_state.h"

namespace {

constexpr uint64_t kMinFrameBytes = 6;
constexpr uint8_t kMarkerBits = 0xF0;
constexpr int kOverloadDecimals = 7;
constexpr double kOverloadValue = 1e38;

// Function code (0 to 15) to MeterMode; codes 13 to 15 are unknown functions.
constexpr MeterMode kFunctionModes[16] = {
    MeterMode::VoltsDc,     MeterMode::VoltsAc,   MeterMode::AmpsDc,       MeterMode::AmpsAc,
    MeterMode::Ohms,        MeterMode::Capacitance, MeterMode::Frequency,  MeterMode::Duty,
    MeterMode::Temperature, MeterMode::TemperatureF, MeterMode::Diode,     MeterMode::Continuity,
    MeterMode::Hfe,         MeterMode::Unknown,   MeterMode::Unknown,      MeterMode::Unknown,
};

// Scale code (0 to 7) to factor; 0 and 7 leave the value as it is.
constexpr double kScaleFactors[8] = {1.0, 1e-9, 1e-6, 1e-3, 1.0, 1e3, 1e6, 1.0};

// Seven entries are enough, because decimals 7 means overload and takes the branch that does no
// lookup.
constexpr double kPowersOfTen[7] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};

} // namespace

bool BLEParser::parse(const uint8_t* data, uint64_t length, BLEReading& reading) {
    if (!data || length < kMinFrameBytes || (data[1] & kMarkerBits) != kMarkerBits) return false;

    const uint8_t flags = data[2];
    reading.flag0 = flags & 0x01;
    reading.flag1 = flags & 0x02;
    reading.flag2 = flags & 0x04;
    reading.flag3 = flags & 0x08;
    reading.flag4 = flags & 0x10;
    reading.flag5 = flags & 0x20;

    const int decimals = data[0] & 7;
    const int scale = (data[0] >> 3) & 7;
    // Byte 0 gives 0 to 3 and byte 1 adds 0, 4, 8 or 12, so the index stays within the 16 entries:
    // 0xC0 and 0xF1 give 3 + 4 = 7, Duty.
    const int function = (data[0] >> 6) + 4 * (data[1] & 3);
    const uint16_t raw = static_cast<uint16_t>(data[4] | (data[5] << 8));

    reading.overload = decimals == kOverloadDecimals;
    if (reading.overload) {
        reading.value = kOverloadValue;
    } else {
        const double magnitude = raw & 0x7FFF;
        // 0x8000 gives negative zero, as the meter sends it.
        const double signedRaw = (raw & 0x8000) ? -magnitude : magnitude;
        // Raw 1234 with decimals 2 and scale 3 gives 1234 / 100 * 1e-3 = 0.01234.
        reading.value = signedRaw / kPowersOfTen[decimals] * kScaleFactors[scale];
    }
    reading.mode = static_cast<int32_t>(kFunctionModes[function]);
    return true;
}
