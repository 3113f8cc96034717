/*
 * Writes bursts from a seeded generator on the port's ticks, so equal seeds give equal bytes.
 */
#include "sim/noise_sim.h"

namespace sim {

NoiseSim::NoiseSim(size_t burstBytes, int periodMs, uint32_t seed)
    : burstBytes_(burstBytes), periodNs_(static_cast<int64_t>(periodMs) * 1000000), state_(seed) {}

void NoiseSim::onTick(SimPort& port, int64_t nowNs) {
    if (lastSentNs_ != 0 && nowNs - lastSentNs_ < periodNs_) return;
    lastSentNs_ = nowNs;
    Bytes burst(burstBytes_);
    for (uint8_t& b : burst) {
        state_ = state_ * 1664525u + 1013904223u;
        // The top byte, because the low bits of such a generator repeat after short cycles.
        b = static_cast<uint8_t>(state_ >> 24);
    }
    port.writeRaw(burst.data(), burst.size());
    bytesSent_ += burst.size();
}

} // namespace sim
