// AVHzY frames and CT-2 replies from arbitrary bytes: the pump must always make
// progress or ask for more, never read past what it holds, and store only numbers.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "links/serial/avhzy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MeterState state;
    std::string serial;
    uint8_t window[512];
    size_t held = 0;
    size_t offset = 0;
    // Feed in chunks as reads would, so frames split across reads too.
    while (offset < size) {
        const size_t chunk = std::min<size_t>(
            {size - offset, sizeof window - held, static_cast<size_t>(1 + data[offset] % 97)});
        std::memcpy(window + held, data + offset, chunk);
        held += chunk;
        offset += chunk;
        while (held > 6) {
            const size_t before = held;
            const int r = avhzy_pump_one(window, held, state, &serial);
            if (r == 0) break;
            if (held >= before || r < 0 || r > 2) __builtin_trap();
        }
        if (held == sizeof window) held = 0; // a frame that cannot fit: the link compacts
    }
    if (!std::isfinite(state.voltage.load()) || !std::isfinite(state.current.load()) ||
        !std::isfinite(state.power.load())) {
        __builtin_trap();
    }
    if (serial.size() > 6) __builtin_trap();

    AvhzyCt2Reading reading;
    if (avhzy_decode_ct2_reply(data, size, reading) &&
        (!std::isfinite(reading.voltage) || !std::isfinite(reading.current) ||
         !std::isfinite(reading.power))) {
        __builtin_trap();
    }
    std::string path(reinterpret_cast<const char*>(data), size);
    if (avhzy_fallback_serial_from_port(path).empty()) __builtin_trap();
    return 0;
}
