// UT61E+/UT161 short frames from arbitrary bytes: frames are taken only whole,
// their payloads fit the frame rule, names are printable and readings finite
// unless they are overloads.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz/unit_receive_feed.h"
#include "links/usb/unit_meter_protocols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> payload;
    feedUnitReceiveBuffer(data, size, [&](uint8_t* buffer, size_t& count) {
        if (!unitTakeShortFrame(buffer, count, payload)) return false;
        if (payload.size() > 75) __builtin_trap();
        std::string model;
        if (unitAcceptMeterName(payload, model)) {
            for (char c : model)
                if (c < 0x20 || c > 0x7E) __builtin_trap();
        }
        checkReading(ut61ParseMeasurement(payload));
        return true;
    });
    return 0;
}
