// A port that repeats one fixed chunk of bytes every periodMs and ignores its
// input: a hand-made line or frame for the edge cases of a probe or a decoder
// (a line of the right shape with wrong values, a packet with a bad check
// byte). The chunk goes through SimPort::reply, so the fault options apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim_port.h"

namespace sim {

class RepeatSim : public Instrument {
  public:
    RepeatSim(Bytes chunk, int periodMs);
    RepeatSim(const std::string& text, int periodMs);

    size_t chunksSent() const { return chunksSent_; }

    void onTick(SimPort& port, int64_t nowNs) override;

  private:
    Bytes chunk_;
    int64_t periodNs_;
    int64_t lastSentNs_ = 0;
    size_t chunksSent_ = 0;
};

} // namespace sim
