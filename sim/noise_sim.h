// A port that only chatters: every periodMs it writes burstBytes of
// pseudo-random bytes, straight past the fault options, and ignores input.
// Stands in for an unknown instrument or a wrong line speed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/sim_port.h"

namespace sim {

class NoiseSim : public Instrument {
  public:
    NoiseSim(size_t burstBytes, int periodMs, uint32_t seed = 0x9E3779B9u);

    size_t bytesSent() const { return bytesSent_; }

    void onTick(SimPort& port, int64_t nowNs) override;

  private:
    size_t burstBytes_;
    int64_t periodNs_;
    int64_t lastSentNs_ = 0;
    uint32_t state_;
    size_t bytesSent_ = 0;
};

} // namespace sim
