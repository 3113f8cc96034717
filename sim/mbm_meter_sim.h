// A simulated MBM ("Main Board Medic") meter: every periodMs it prints its
// INA260 readings as German-labelled text lines,
//   Spannung: 12.003 V / Strom: 0.2500 A / Leistung: 3.001 W
// optionally preceded by its sensor address line ("Adresse: 0x40"), and
// ignores what is written to it. Each block goes through SimPort::reply, so the
// port's fault options apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim_port.h"

namespace sim {

class MbmMeterSim : public Instrument {
  public:
    static constexpr int kDefaultPeriodMs = 100;

    explicit MbmMeterSim(bool withAddressLine = false, int periodMs = kDefaultPeriodMs);

    void setVoltage(double volts) { voltage_ = volts; }
    void setCurrent(double amperes) { current_ = amperes; }
    double voltage() const { return voltage_; }
    double current() const { return current_; }
    size_t blocksSent() const { return blocksSent_; }

    // One block of lines as the meter prints it.
    std::string blockText() const;

    void onTick(SimPort& port, int64_t nowNs) override;

  private:
    bool withAddressLine_;
    int64_t periodNs_;
    int64_t lastSentNs_ = 0;
    double voltage_ = 12.003;
    double current_ = 0.25;
    size_t blocksSent_ = 0;
};

} // namespace sim
