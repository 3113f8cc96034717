/*
 * Turns the set current and voltage into hexadecimal lines, sent on ticks at the matching line
 * speed, with markers replacing some readings.
 */
#include "sim/pld_meter_sim.h"

#include <cmath>

#include "base/number_text.h"

namespace sim {

PldMeterSim::PldMeterSim(int markerEvery, int periodMs)
    : markerEvery_(markerEvery), periodNs_(static_cast<int64_t>(periodMs) * 1000000) {}

std::string PldMeterSim::readingLine() const {
    const auto milliamps = static_cast<int16_t>(std::lround(current_ * 1000.0));
    const auto counts = static_cast<uint16_t>(std::lround(voltage_ / 0.003125));
    // 2.5 A and 20 V give 2500 and 6400, printed as 09C41900. The unsigned cast keeps a negative
    // current to four digits: -1 A is FC18.
    return cFormat("%04X%04X\r\n", static_cast<unsigned>(static_cast<uint16_t>(milliamps)),
                   static_cast<unsigned>(counts));
}

void PldMeterSim::onTick(SimPort& port, int64_t nowNs) {
    if (port.lineSpeed() != kLineSpeed) return;
    if (lastSentNs_ != 0 && nowNs - lastSentNs_ < periodNs_) return;
    lastSentNs_ = nowNs;
    ++linesSent_;
    if (markerEvery_ > 0 && linesSent_ % static_cast<size_t>(markerEvery_) == 0) {
        port.reply(std::string("PLDUCM5M\r\n"));
        return;
    }
    port.reply(readingLine());
}

} // namespace sim
