// MBM text lines from arbitrary bytes, cut as the poll cuts them: stored values
// are numbers, a current is never negative, and the progress only moves forward.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "links/serial/family_common.h"
#include "links/serial/mbm_meter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MeterState state;
    MbmIdProgress progress;
    char line[kMbmMaxLineChars + 1];
    uint64_t length = 0;
    feedLineBytes(data, size, line, length, kMbmMaxLineChars, state.rxErrorCount, [&](char* text, size_t) {
        const bool wasComplete = progress.complete();
        mbm_process_text_line(text, &state, &progress);
        if (wasComplete && !progress.complete()) __builtin_trap();
        if (!std::isfinite(state.voltage.load()) || !std::isfinite(state.current.load()) ||
            !std::isfinite(state.power.load())) {
            __builtin_trap();
        }
        if (state.current.load() < 0.0) __builtin_trap();
    });
    return 0;
}
