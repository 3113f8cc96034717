// The one upper time bound the tests hold: how long a link's stop may take. A
// stop that comes late freezes the window while it switches links or closes,
// and a late stop often looks, by its events, just like a prompt one. The
// bound is generous, several times the stop's normal time, so that a busy
// machine never misses it, and scaled by MERVANE_TEST_TIME_SCALE as every
// other wait is; unscaled it still catches a stop that returns seconds late.
// Where events can show a stop that came late (a wait begun after it), a test
// shows those as well.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "model/steady_clock.h"
#include "tests/support/test_env.h"

namespace testenv {

// Runs stop and checks that it returned within boundMs, scaled.
inline ::testing::AssertionResult stopBoundKept(int boundMs, const std::function<void()>& stop) {
    const int64_t startNs = steadyNowNs();
    stop();
    const int64_t tookMs = (steadyNowNs() - startNs) / 1'000'000;
    const int scaledBoundMs = scaledMs(boundMs);
    if (tookMs <= scaledBoundMs) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the stop took " << tookMs << " ms, more than its bound of "
                                         << scaledBoundMs << " ms";
}

} // namespace testenv
