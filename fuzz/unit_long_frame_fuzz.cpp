// UT171, UT181A and UT8804E long frames from arbitrary bytes: frames are taken
// only whole, and every decoder reads inside the payload and gives finite
// readings unless they are overloads.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz/unit_receive_feed.h"
#include "links/usb/unit_meter_protocols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> payload;
    feedUnitReceiveBuffer(data, size, [&](uint8_t* buffer, size_t& count) {
        if (!ut880TakeFrame(buffer, count, payload)) return false;
        if (payload.size() < 1 || payload.size() > 126) __builtin_trap();
        checkReading(ut171ParseMeasurement(payload.data(), payload.size()));
        checkReading(ut181ParseMeasurement(payload.data(), payload.size()));
        checkReading(ut8804ParseMeasurement(payload));
        for (char c : unitSanitizeName(payload.data(), payload.size()))
            if (c < 0x20 || c > 0x7E) __builtin_trap();
        return true;
    });
    return 0;
}
