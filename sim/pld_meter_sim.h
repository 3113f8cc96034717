// A simulated PLD USB-C meter: at 9600 baud it prints one reading per line as
// eight hexadecimal digits (current in mA as signed 16-bit, voltage in units of
// 3.125 mV), every few lines its marker "PLDUCM5M" instead. At any other line
// speed a real host reads only framing garbage; this one then sends nothing.
// Lines go through SimPort::reply, so the port's fault options apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim_port.h"

namespace sim {

class PldMeterSim : public Instrument {
  public:
    static constexpr int32_t kLineSpeed = 9600;
    static constexpr int kDefaultPeriodMs = 100;

    // markerEvery: one line in so many is the marker (0: never).
    explicit PldMeterSim(int markerEvery = 0, int periodMs = kDefaultPeriodMs);

    void setVoltage(double volts) { voltage_ = volts; }
    void setCurrent(double amperes) { current_ = amperes; } // negative: reverse flow
    double voltage() const { return voltage_; }
    double current() const { return current_; }
    size_t linesSent() const { return linesSent_; }

    // The reading line as the meter prints it.
    std::string readingLine() const;

    void onTick(SimPort& port, int64_t nowNs) override;

  private:
    int markerEvery_;
    int64_t periodNs_;
    int64_t lastSentNs_ = 0;
    double voltage_ = 20.0;
    double current_ = 2.5;
    size_t linesSent_ = 0;
};

} // namespace sim
