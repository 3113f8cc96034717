// What the UNI-T fuzz targets share: the check of a decoded reading, and
// feeding fuzz input into the UNI-T link's receive buffer through the link's
// own append rule, in chunks of at most one bridge report, asking take() for
// frames until it has none after the chunk that ends a drain. As in the link,
// one drain can bring several reports, so the buffer can fill up.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "links/usb/unit_hid_thread.h"
#include "links/usb/unit_meter_protocols.h"

// A reading is finite, or an overload at one of the infinities.
inline void checkReading(const UnitReading& r) {
    if (r.valid && !r.overload && !std::isfinite(r.value)) __builtin_trap();
    if (r.overload && !std::isinf(r.value)) __builtin_trap();
}

template <typename Take> void feedUnitReceiveBuffer(const uint8_t* data, size_t size, Take&& take) {
    uint8_t buffer[kUnitReceiveBytes];
    size_t count = 0;
    for (size_t at = 0; at < size;) {
        // The chunk's first byte chooses its length, and whether a drain ends with it.
        const bool endsDrain = (data[at] & 0x80) != 0;
        const size_t chunk =
            std::min<size_t>({size - at, kUnitSlotBytes, static_cast<size_t>(1 + data[at] % kUnitSlotBytes)});
        unitAppendReceived(buffer, count, data + at, chunk);
        at += chunk;
        if (count > sizeof buffer) __builtin_trap();
        if (!endsDrain && at < size) continue;
        for (;;) {
            const size_t before = count;
            if (!take(buffer, count)) break;
            if (count >= before) __builtin_trap(); // a frame taken must leave the buffer
        }
    }
}
