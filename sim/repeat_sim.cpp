/*
 * Sends the stored chunk on the first tick, then on the first tick at least one period after the
 * last send; missed periods are not made up.
 */
#include "sim/repeat_sim.h"

namespace sim {

RepeatSim::RepeatSim(Bytes chunk, int periodMs)
    : chunk_(std::move(chunk)), periodNs_(static_cast<int64_t>(periodMs) * 1000000) {}

RepeatSim::RepeatSim(const std::string& text, int periodMs)
    : RepeatSim(Bytes(text.begin(), text.end()), periodMs) {}

void RepeatSim::onTick(SimPort& port, int64_t nowNs) {
    if (lastSentNs_ != 0 && nowNs - lastSentNs_ < periodNs_) return;
    lastSentNs_ = nowNs;
    ++chunksSent_;
    port.reply(chunk_);
}

} // namespace sim
