// UT8802 frames from arbitrary bytes: every frame taken starts AC and passes
// its check; its reading is finite unless it is an overload.
#include <cmath>
#include <vector>

#include "fuzz/unit_receive_feed.h"
#include "links/usb/unit_meter_protocols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> frame;
    feedUnitReceiveBuffer(data, size, [&](uint8_t* buffer, size_t& count) {
        if (!ut8802TakeFrame(buffer, count, frame)) return false;
        if (frame.size() != kUt8802FrameBytes || frame[0] != 0xAC) __builtin_trap();
        const UnitReading r = ut8802ParseMeasurement(frame.data());
        if (r.valid && !r.overload && (!std::isfinite(r.value) || std::fabs(r.value) > 1e11))
            __builtin_trap();
        return true;
    });
    return 0;
}
