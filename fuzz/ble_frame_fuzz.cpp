// The Bluetooth LE meters' notification decoder on arbitrary notifications,
// as a radio peer might send them, and the helper's VALUE line for each.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ble_helper/ble_parser.h"
#include "ble_helper/helper_delegate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BLEReading reading;
    reading.mode = -1;
    const bool accepted = BLEParser::parse(data, size, reading);
    if (accepted != (size >= 6 && data[1] >= 0xF0)) __builtin_trap();
    if (!accepted) {
        if (reading.mode != -1) __builtin_trap(); // a refused frame leaves the reading alone
        return 0;
    }
    const bool knownMode = (reading.mode >= 0 && reading.mode <= 6) || (reading.mode >= 8 && reading.mode <= 13) ||
                           reading.mode == 16;
    if (!knownMode) __builtin_trap();
    if (reading.overload != (reading.value == 1e38)) __builtin_trap();
    if (!reading.overload && !(std::fabs(reading.value) <= 32767.0 * 1e6)) __builtin_trap();
    if (valueLine(reading.mode, reading.value).find('\n') != std::string::npos) __builtin_trap();
    return 0;
}
