// How a link thread tells a hold of its own (the program was stopped, as by
// Ctrl+Z, or the machine starved it) from a silence of its instrument: by the
// gap between two consecutive wake-ups of its loop. A gap far beyond the wait
// the loop itself asked for means the thread was held; whatever waited for it
// meanwhile was read late, and its time of measurement is not known.
//
// After a hold a link reads what is waiting before it judges silence, and
// counts its no-data and restart timers from the wake-up. What waited longer
// than the device type's staleness limit is dropped (never shown or recorded
// as live) and the link says once how much it dropped.
#pragma once

#include <cstdint>
#include <string>

#include "base/number_text.h"
#include "model/meter_state.h"

// Beyond its own wait: a loop whose work between two wake-ups takes
// milliseconds was held when a whole second more went by.
constexpr int64_t kLinkHeldMarginMs = 1000;

// Times in the link's milliseconds; pure, for the tests.
class LinkHoldWatch {
  public:
    explicit LinkHoldWatch(int64_t nowMs) : lastMs_(nowMs) {}

    // The loop woke at nowMs from a wait of at most ownWaitMs. The time since
    // its last wake-up when it was held, else 0.
    int64_t woke(int64_t nowMs, int64_t ownWaitMs) {
        const int64_t gapMs = nowMs - lastMs_;
        lastMs_ = nowMs;
        return gapMs - ownWaitMs > kLinkHeldMarginMs ? gapMs : 0;
    }

  private:
    int64_t lastMs_;
};

// What waited through a hold of heldMs is older than a live reading may be.
inline bool heldPastStaleLimit(int64_t heldMs, DeviceType type) {
    return heldMs > staleLimitMs(type);
}

// "Held up for 10.3 s - dropped 268 reports that waited meanwhile"
inline std::string heldDropLine(int64_t heldMs, uint64_t dropped, const char* what) {
    return cFormat("Held up for %.1f s - dropped %llu %s that waited meanwhile",
                   static_cast<double>(heldMs) / 1000.0, static_cast<unsigned long long>(dropped), what);
}
