// CP2110 and CH9329 input reports from arbitrary bytes: the meter's bytes a
// report gives are never more than it holds, and always lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string.h>

#include "links/usb/unit_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t out[kUnitSlotBytes];
    for (UnitBridge bridge : {UnitBridge::Cp2110, UnitBridge::Ch9329}) {
        const size_t n = unitBridgeUnwrap(bridge, data, size, out);
        if (n > size || n > kUnitSlotBytes) __builtin_trap();
        if (n > 0 && !::memmem(data, size < kUnitSlotBytes ? size : kUnitSlotBytes, out, n)) __builtin_trap();
    }
    UnitOutputReport report;
    if (unitBridgeWrap(UnitBridge::Ch9329, size % 2, data, size, report) != (size >= 1 && size <= 62))
        __builtin_trap();
    return 0;
}
