// A simulated AVHzY USB power meter in one of its three ways of talking:
// - Streaming (C3): takes the handshake only as the meter does, nine exact
//   requests in their order (any other frame is refused and the handshake
//   starts over), tells its serial in an identity frame, and after each stream
//   request that follows a whole handshake sends value frames for a while
//   (then falls silent until it is asked again).
// - Polled: ignores the handshake and answers each poll request with one
//   value frame.
// - Ct2: answers the text "Get Meter Data" with five float32 values.
// Frames: A5, payload length (u32 LE), payload, XOR of the payload, 5A. The
// current goes out with the opposite sign, as the meter sends it. Replies go
// through SimPort::reply, so the port's fault options apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim_port.h"

namespace sim {

class AvhzyMeterSim : public Instrument {
  public:
    enum class Mode { Streaming, Polled, Ct2 };
    static constexpr int kDefaultPeriodMs = 50;
    static constexpr int kStreamWindowMs = 1500;

    explicit AvhzyMeterSim(Mode mode = Mode::Streaming, std::string serial = "C3A001",
                           int periodMs = kDefaultPeriodMs);

    void setVoltage(double volts) { voltage_ = volts; }
    void setCurrent(double amperes) { current_ = amperes; }
    double voltage() const { return voltage_; }
    double current() const { return current_; }
    Mode mode() const { return mode_; }

    // Handshake requests taken in their place, and frames refused.
    size_t handshakeFrames() const { return handshakeFrames_; }
    size_t refusedFrames() const { return refusedFrames_; }
    size_t streamRequests() const { return streamRequests_; }
    size_t pollRequests() const { return pollRequests_; }
    size_t textRequests() const { return textRequests_; }
    size_t valueFramesSent() const { return valueFramesSent_; }

    void onReceive(const uint8_t* data, size_t length, SimPort& port) override;
    void onTick(SimPort& port, int64_t nowNs) override;

  private:
    void handleFrame(const Bytes& payload, SimPort& port);
    Bytes valueFrame(bool marked) const;
    Bytes identityFrame() const;

    Mode mode_;
    std::string serial_;
    int64_t periodNs_;
    double voltage_ = 5.08;
    double current_ = 1.25;
    Bytes pending_;
    int64_t streamUntilNs_ = 0;
    bool streamRequested_ = false;
    int64_t lastValueNs_ = 0;
    size_t handshakeStep_ = 0; // handshake requests taken in order so far
    size_t handshakeFrames_ = 0;
    size_t refusedFrames_ = 0;
    size_t streamRequests_ = 0;
    size_t pollRequests_ = 0;
    size_t textRequests_ = 0;
    size_t valueFramesSent_ = 0;
};

} // namespace sim
