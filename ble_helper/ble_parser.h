// The notification decoder of the Bluetooth LE multimeters (characteristic
// FFF4 of service FFF0): one frame in, one reading out. A pure function over
// the bytes, so tests and the fuzz target call it directly.
#pragma once

#include <cstdint>

struct BLEReading {
    int32_t mode = 0;     // MeterMode code of the measuring function
    double value = 0.0;   // base unit of the mode; 1e38 when overloaded
    bool overload = false;
    bool flag0 = false;   // bits 0 to 5 of byte 2: carried, not printed
    bool flag1 = false;
    bool flag2 = false;
    bool flag3 = false;
    bool flag4 = false;
    bool flag5 = false;
};

struct BLEParser {
    // Frame layout (bytes after the sixth are ignored):
    //   0: bits 0-2 decimals (7: overload), bits 3-5 scale, bits 6-7 function bits 0-1
    //   1: bits 0-1 function bits 2-3; bits 4-7 all set (0xF0 or above)
    //   2: bits 0-5 status flags
    //   4-5: raw reading, little-endian sign and magnitude (bit 15 the sign)
    // True with reading filled when the frame is accepted; false, reading left
    // alone, for a null pointer, fewer than 6 bytes or byte 1 below 0xF0.
    static bool parse(const uint8_t* data, uint64_t length, BLEReading& reading);
};
