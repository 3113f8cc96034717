// Shared ground of the simulated SCPI instruments: the byte stream cut into
// command lines, and SCPI header matching with short and long forms.
#pragma once

#include <string>

#include "sim/sim_port.h"

namespace sim {

// One command line: its header upper-cased ("MEAS:ALL:INFO?"), the rest
// trimmed ("ON", "5.00").
struct ScpiCommand {
    std::string header;
    std::string argument;
};
ScpiCommand splitScpiCommand(const std::string& line);

// True when header names pattern: each node of the header equals the node's
// short form (its upper-case letters) or its whole long form, in any case; a
// leading ':' on either side is ignored. "MEAS:ALL:INFO?" and
// "measure:all:info?" both match "MEASure:ALL:INFO?".
bool scpiHeaderMatches(const std::string& header, const char* pattern);

// An instrument that reads LF-terminated command lines (a CR before the LF is
// dropped) and answers each through onLine.
class ScpiInstrument : public Instrument {
  public:
    void onReceive(const uint8_t* data, size_t length, SimPort& port) override;

  protected:
    virtual void onLine(const ScpiCommand& command, SimPort& port) = 0;
    // A reply line with the instrument's terminator.
    void answer(SimPort& port, const std::string& text) { port.reply(text + terminator_); }
    void setTerminator(const std::string& terminator) { terminator_ = terminator; }

  private:
    std::string pending_;
    std::string terminator_ = "\n";
};

} // namespace sim
