/*
 * Prints voltage, current and their product as a text block, paced by the port's ticks.
 */
#include "sim/mbm_meter_sim.h"

#include "base/number_text.h"

namespace sim {

MbmMeterSim::MbmMeterSim(bool withAddressLine, int periodMs)
    : withAddressLine_(withAddressLine), periodNs_(static_cast<int64_t>(periodMs) * 1000000) {}

std::string MbmMeterSim::blockText() const {
    std::string text = withAddressLine_ ? "Adresse: 0x40\r\n" : "";
    text += cFormat("Spannung: %.3f V\r\nStrom: %.4f A\r\nLeistung: %.3f W\r\n", voltage_, current_,
                    voltage_ * current_);
    return text;
}

void MbmMeterSim::onTick(SimPort& port, int64_t nowNs) {
    // Zero means nothing sent yet, so the first tick prints at once; later blocks are timed from
    // the last send.
    if (lastSentNs_ != 0 && nowNs - lastSentNs_ < periodNs_) return;
    lastSentNs_ = nowNs;
    ++blocksSent_;
    port.reply(blockText());
}

} // namespace sim
