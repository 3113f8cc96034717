/*
 * Splits a sleep into steps, checking the flag before each: 25 ms in 10 ms slices sleeps 10, 10,
 * 5.
 */
#pragma once

#include <algorithm>

template <typename Flag> bool sleepWhile(const Flag& keepGoing, int totalMs, int sliceMs) {
    if (sliceMs < 1) sliceMs = 1;
    while (totalMs > 0) {
        if (!keepGoing.load()) return false;
        const int step = std::min(totalMs, sliceMs);
        sleepMs(step);
        totalMs -= step;
    }
    return keepGoing.load();
}
