// A simulated 2UUL POWERMAC USB power meter: it streams one JSON object with
// its voltage, current and power about every periodMs and ignores whatever is
// written to it. Objects go out through SimPort::reply, so the port's fault
// options (silent, late, drop, garbage) apply to each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim_port.h"

namespace sim {

class UulMeterSim : public Instrument {
  public:
    static constexpr int kDefaultPeriodMs = 100;

    explicit UulMeterSim(int periodMs = kDefaultPeriodMs);

    // Change the reading while the port runs through SimPort::withInstrument.
    void setVoltage(double volts) { voltage_ = volts; }
    void setCurrent(double amperes) { current_ = amperes; }
    double voltage() const { return voltage_; }
    double current() const { return current_; }
    size_t objectsSent() const { return objectsSent_; }

    // One object as the meter writes it, line end included.
    std::string objectText() const;

    void onTick(SimPort& port, int64_t nowNs) override;

  private:
    int64_t periodNs_;
    int64_t lastSentNs_ = 0;
    double voltage_ = 5.12;
    double current_ = 0.25;
    size_t objectsSent_ = 0;
};

} // namespace sim
