// Simulated USB HID-to-UART bridges with a UNI-T meter behind them: a CP2110
// (feature reports enable and configure its UART; reports numbered by their
// byte count carry the bytes both ways) and a CH9329 (64-byte reports with a
// length byte, or bare meter frames padded with zeros). A CH9329 takes both
// output layouts (length first, or a zero and then the length), unless it is
// told to take only the second.
#pragma once

#include <memory>

#include "sim/hid_sim_port.h"
#include "sim/unit_meter_sim.h"

namespace sim {

enum class Ch9329Input {
    LengthByte, // [length][bytes], zero-padded to 64
    BareFrames, // each meter frame on its own, zero-padded to 64
};

struct BridgeOptions {
    Ch9329Input ch9329Input = Ch9329Input::LengthByte;
    bool ch9329ZeroPrefixOnly = false; // understands only 00, length, bytes
};

class UnitBridgeSim : public HidInstrument {
  public:
    UnitBridgeSim(bool ch9329, std::unique_ptr<UartMeter> meter, BridgeOptions options = {});

    UartMeter& meter() { return *meter_; }
    // The CP2110's UART is enabled and set to 9600 8N1 (always true for a CH9329).
    bool uartReady() const { return ch9329_ || (enabled_ && configured_); }

    void onOpen(HidSimPort& port) override;
    void onOutput(const uint8_t* report, size_t length, HidSimPort& port) override;
    void onFeature(const uint8_t* report, size_t length, HidSimPort& port) override;
    void onTick(HidSimPort& port, int64_t nowNs) override;

  private:
    void sendToHost(const Bytes& bytes, HidSimPort& port);

    bool ch9329_;
    std::unique_ptr<UartMeter> meter_;
    BridgeOptions options_;
    bool enabled_ = false;
    bool configured_ = false;
};

} // namespace sim
