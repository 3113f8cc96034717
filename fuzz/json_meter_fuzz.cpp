// A 2UUL receive window filled with arbitrary bytes: objects are cut off its
// front until nothing more can be taken, with an object buffer whose capacity
// comes from the input, and the field reader runs on a terminated copy.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "model/uul_json_meter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    double current = 0.0;
    double voltage = 0.0;
    (void)UulJsonMeter::parseTelemetryFields(text.data(), current, voltage);
    (void)UulJsonMeter::jsonHasCurrentVoltageKeys(text.data());

    const size_t capacity = size > 0 ? 1 + data[0] % 600 : 1;
    std::vector<char> out(capacity);
    std::vector<uint8_t> window(data, data + size);
    size_t length = window.size();
    for (;;) {
        const size_t before = length;
        size_t outLength = 0;
        const bool ok = UulJsonMeter::tryConsumeOneJsonObject(window.data(), length, out.data(), capacity, outLength);
        if (length > before) __builtin_trap();
        if (ok) {
            if (outLength >= capacity || out[outLength] != '\0' || length >= before) __builtin_trap();
            (void)UulJsonMeter::parseTelemetryFields(out.data(), current, voltage);
        } else if (length == before) {
            break; // an unfinished object waits for more data
        }
    }
    return 0;
}
