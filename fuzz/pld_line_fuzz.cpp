// PLD lines from arbitrary bytes, cut as the poll cuts them: every decoded
// reading is a number, and a decoded line never grows.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "links/serial/family_common.h"
#include "links/serial/pld_meter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MeterState state;
    char line[kPldMaxLineChars + 1];
    uint64_t length = 0;
    feedLineBytes(data, size, line, length, kPldMaxLineChars, state.rxErrorCount, [&](char* text, size_t n) {
        size_t decoded = n;
        if (pld_decode_hex_line(text, decoded, state)) {
            if (decoded < 8 || decoded > n) __builtin_trap();
            if (!std::isfinite(state.power.load()) || state.current.load() < 0.0) __builtin_trap();
        }
        pld_line_has_hex_shape(std::string(text, n));
    });
    if (length > kPldMaxLineChars) __builtin_trap();
    return 0;
}
