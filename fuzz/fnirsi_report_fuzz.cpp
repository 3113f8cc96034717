// FNIRSI input reports from arbitrary bytes: only AA 04 reports decode, and
// every field comes out finite and within what its width can hold.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "links/usb/fnirsi_hid_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FnirsiSamples s;
    const bool decoded = fnirsiDecodeReport(data, size, s);
    if (decoded != (size >= 2 && data[0] == 0xAA && data[1] == 0x04)) __builtin_trap();
    if (!decoded) return 0;
    for (double v : s.volts)
        if (!std::isfinite(v) || v < 0 || v > 42950.0) __builtin_trap(); // 32 bits of 10 uV
    if (!std::isfinite(s.amps) || s.amps < 0 || s.amps > 42950.0) __builtin_trap();
    if (s.dataPlusVolts < 0 || s.dataPlusVolts > 65.6 || s.dataMinusVolts < 0 || s.dataMinusVolts > 65.6)
        __builtin_trap();
    if (s.celsius < 0 || s.celsius > 6553.6) __builtin_trap();
    (void)fnirsiCrc8(data, size);
    return 0;
}
