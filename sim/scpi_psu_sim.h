// A simulated SCPI power supply with a resistive load on its output: answers
// "*IDN?", "MEASure:ALL:INFO?" (voltage, current, power, OVP, OCP, OTP,
// regulation and output, from its state), "VOLT?", "CURR?" and, in the variant
// with a built-in multimeter, ":CONFigure:ALL?"; takes "OUTP ON|OFF",
// "VOLT <x>", "CURR <x>" and, with the meter, "FUNCtion:<function>".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/scpi_sim.h"

namespace sim {

enum class ScpiPsuModel {
    SiglentSpd3303,  // plain supply
    OwonSpm6103,     // supply with a built-in multimeter (identity names SPM)
};

struct ScpiPsuState {
    bool outputOn = false;
    double voltageSetpoint = 12.0;
    double currentSetpoint = 1.5;
    double loadOhms = 8.0;
    bool ovp = false;
    bool ocp = false;
    bool otp = false;
    bool reportsOutputToken = true;  // eighth token of the status reply
    std::string meterFunction = "VOLT:DC"; // built-in meter, ":CONFigure:ALL?"
    double meterValue = 1.2345;
};

class ScpiPsuSim : public ScpiInstrument {
  public:
    ScpiPsuSim(std::string identity, bool hasMeter);

    ScpiPsuState& state() { return state_; }
    const std::string& identity() const { return identity_; }
    bool hasMeter() const { return hasMeter_; }
    // Every command line as it arrived (header and argument), in order.
    const std::vector<std::string>& lines() const { return lines_; }

    // The regulation the reply carries: 0 standby, 1 constant voltage, 2 constant current.
    int regulation() const;
    double outputVoltage() const;
    double outputCurrent() const;

  protected:
    void onLine(const ScpiCommand& command, SimPort& port) override;

  private:
    std::string identity_;
    bool hasMeter_;
    ScpiPsuState state_;
    std::vector<std::string> lines_;
};

const char* scpiPsuIdentity(ScpiPsuModel model);
std::unique_ptr<Instrument> makeScpiPsu(ScpiPsuModel model);

} // namespace sim
