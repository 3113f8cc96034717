// The Bluetooth LE link's reading of the helper's output on arbitrary bytes:
// cut into lines in two pieces at an arbitrary point, each line applied to a
// meter state, a queue, a status and a flag.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "links/ble/ble_helper_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MeterState state;
    static MeasurementQueue queue;
    std::atomic<LinkStatus> status{LinkStatus::Idle};
    std::atomic<bool> flag{false};
    std::string lastError;
    const BleLineTargets targets{&state, &queue, &status, &flag,
                                 [](void* c, const char* t) { *static_cast<std::string*>(c) = t; }, &lastError};

    HelperLineSplitter splitter;
    const char* text = reinterpret_cast<const char*>(data);
    const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    auto onLine = [&](const std::string& line) {
        if (line.find('\n') != std::string::npos || !isValidUtf8(line)) __builtin_trap();
        processHelperLine(line, targets);
    };
    splitter.feed(text, cut, onLine);
    splitter.feed(text + cut, size - cut, onLine);
    if (splitter.held() > HelperLineSplitter::kMaxHeldBytes) __builtin_trap();

    const auto s = static_cast<int32_t>(status.load());
    if (s < 0 || s > 2) __builtin_trap();
    if (status.load() == LinkStatus::Connected && !flag.load()) __builtin_trap();
    if (status.load() == LinkStatus::Connected && !lastError.empty()) __builtin_trap();
    MeasurementData d;
    while (queue.tryDequeue(d))
        if (!d.valid) __builtin_trap();
    return 0;
}
