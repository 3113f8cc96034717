/*
 * Formats the reading as a line of JSON and sends it from the port's tick, at most once per
 * period.
 */
#include "sim/uul_meter_sim.h"

#include "base/number_text.h"

namespace sim {

UulMeterSim::UulMeterSim(int periodMs) : periodNs_(static_cast<int64_t>(periodMs) * 1000000) {}

std::string UulMeterSim::objectText() const {
    return cFormat("{\"voltage\": %.3f, \"current\": %.3f, \"power\": %.3f}\r\n", voltage_, current_,
                   voltage_ * current_);
}

void UulMeterSim::onTick(SimPort& port, int64_t nowNs) {
    // Zero means nothing sent yet, so the first tick sends at once. The period runs from the
    // actual send, so late ticks are not caught up.
    if (lastSentNs_ != 0 && nowNs - lastSentNs_ < periodNs_) return;
    lastSentNs_ = nowNs;
    ++objectsSent_;
    port.reply(objectText());
}

} // namespace sim
