// What the UNI-T fuzz targets share: the check of a decoded reading, and
// feeding fuzz input into a 512-byte receive buffer the way the UNI-T link
// does, in chunks of at most 128 bytes (one bridge report), keeping only the
// newest 256 bytes when a chunk would overflow it, and asking take() for
// frames after each chunk until it has none.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "links/usb/unit_meter_protocols.h"
#include "model/byte_window.h"

// A reading is finite, or an overload at one of the infinities.
inline void checkReading(const UnitReading& r) {
    if (r.valid && !r.overload && !std::isfinite(r.value)) __builtin_trap();
    if (r.overload && !std::isinf(r.value)) __builtin_trap();
}

template <typename Take> void feedUnitReceiveBuffer(const uint8_t* data, size_t size, Take&& take) {
    uint8_t buffer[512];
    size_t count = 0;
    for (size_t at = 0; at < size;) {
        const size_t chunk = std::min<size_t>({size - at, 128, static_cast<size_t>(1 + data[at] % 128)});
        if (count + chunk > sizeof buffer && count > 256) dropFront(buffer, count, count - 256);
        std::memcpy(buffer + count, data + at, chunk);
        count += chunk;
        at += chunk;
        for (;;) {
            const size_t before = count;
            if (!take(buffer, count)) break;
            if (count >= before) __builtin_trap(); // a frame taken must leave the buffer
        }
        if (count > sizeof buffer) __builtin_trap();
    }
}
