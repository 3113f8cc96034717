#pragma once

#include <chrono>
#include <cstdint>

// Steady-clock now in nanoseconds: the time base of every reading.
inline int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
