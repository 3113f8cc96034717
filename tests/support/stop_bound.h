// The one upper bound on time that the tests hold: how long a stop takes. The
// window stops a link on the main thread when it switches links or closes, and
// a probe sweep when it closes; a stop that comes late freezes the window for
// as long. What events can show (nothing sent, no wait begun after the stop)
// the tests show with events; this bound catches the stop that does the right
// things, only seconds late.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>

#include "model/steady_clock.h"
#include "tests/support/test_env.h"

namespace stopbound {

// How long a stop may take beyond what it waits out by design, before scaling.
// A stop of the serial link or the probe thread takes tens of milliseconds;
// under the sanitizers on two cores shared with busy processes it took 1.2 s
// at worst. A wait that a stop forgot to cut, or a pause between seeing the
// stop and acting on it, takes seconds.
constexpr int kStopMs = 2000;

// Whether what began at sinceNs (a stop) has ended in time; knownWaitMs is a
// wait the stop sits out by design (the probe under way finishing its budget).
inline ::testing::AssertionResult endedInTime(int64_t sinceNs, int knownWaitMs = 0) {
    const int64_t tookMs = (steadyNowNs() - sinceNs) / 1'000'000;
    const int64_t boundMs = int64_t{knownWaitMs} + testenv::scaledMs(kStopMs);
    if (tookMs <= boundMs) return ::testing::AssertionSuccess() << "took " << tookMs << " ms";
    return ::testing::AssertionFailure()
           << "the stop took " << tookMs << " ms, more than the " << boundMs << " ms it may take";
}

// Runs stop() and says whether it returned in time.
template <typename Stop> testing::AssertionResult stopsInTime(Stop&& stop, int knownWaitMs = 0) {
    const int64_t startNs = steadyNowNs();
    stop();
    return endedInTime(startNs, knownWaitMs);
}

} // namespace stopbound
