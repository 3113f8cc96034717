/*
 * Models a bench supply whose output readings are worked out from state_ at the moment they are
 * asked for, not stored. onLine is the entry point: it records the line, matches the header, then
 * either changes state_ or sends a reply. The three output calculations share one comparison, the
 * current the load would draw against the current limit, and have to agree on it. A preset table
 * supplies each model's identity text and decides whether the meter commands exist.
 */
#include "sim/scpi_psu_sim.h"

#include <algorithm>
#include <cctype>

#include "base/number_text.h"

namespace sim {

namespace {

struct PsuPreset {
    ScpiPsuModel model;
    const char* identity;
    bool hasMeter;
};

// The first row is also what preset() falls back to for a model without a row, so the order
// matters.
constexpr PsuPreset kPsuPresets[] = {
    {ScpiPsuModel::SiglentSpd3303, "Siglent Technologies,SPD3303X-E,SPD3XIDD4R1234,1.01.01.02.05,V3.0", false},
    {ScpiPsuModel::OwonSpm6103, "OWON,SPM6103,2235012,V2.1.0", true},
};

const PsuPreset& preset(ScpiPsuModel model) {
    for (const auto& p : kPsuPresets)
        if (p.model == model) return p;
    return kPsuPresets[0];
}

// The unit the meter prints after its value in the configuration reply.
const char* meterUnit(const std::string& function) {
    struct Unit {
        const char* prefix;
        const char* unit;
    };
    static constexpr Unit kUnits[] = {{"VOLT", "V"}, {"CURR", "A"},  {"RES", "OHM"}, {"CAP", "F"},
                                      {"FREQ", "HZ"}, {"PER", "S"},  {"DIOD", "V"},  {"CONT", "OHM"},
                                      {"TEMP", "C"}};
    // Matches on the start of the name, so "VOLT:DC" finds "VOLT" and gives "V"; an unlisted
    // function gets an empty unit.
    for (const auto& u : kUnits)
        if (function.rfind(u.prefix, 0) == 0) return u.unit;
    return "";
}

// Any other word leaves out untouched; onLine ignores the result and relies on that to keep the
// output as it was.
bool parseOnOff(const std::string& argument, bool& out) {
    std::string a = argument;
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (a == "ON" || a == "1") out = true;
    else if (a == "OFF" || a == "0") out = false;
    else return false;
    return true;
}

bool parseNumber(const std::string& argument, double& out) {
    char* end = nullptr;
    const double v = cStrtod(argument.c_str(), &end);
    // Nothing consumed means no number, and out keeps its old value. Text after a number is not
    // checked.
    if (end == argument.c_str()) return false;
    out = v;
    return true;
}

// "FUNCtion:RES", "FUNC:VOLT:DC": the built-in meter's function (header upper-cased).
bool functionCommand(const std::string& header) {
    return header.rfind("FUNC:", 0) == 0 || header.rfind("FUNCTION:", 0) == 0;
}

} // namespace

ScpiPsuSim::ScpiPsuSim(std::string identity, bool hasMeter) : identity_(std::move(identity)), hasMeter_(hasMeter) {}

int ScpiPsuSim::regulation() const {
    if (!state_.outputOn) return 0;
    // With the default 12 V, 1.5 A and 8 ohms the load draws exactly 1.5 A, which is not above the
    // limit, so the result is 1. With the limit at 1 A it is 2.
    return state_.voltageSetpoint / state_.loadOhms > state_.currentSetpoint ? 2 : 1;
}

double ScpiPsuSim::outputCurrent() const {
    if (!state_.outputOn) return 0.0;
    return std::min(state_.voltageSetpoint / state_.loadOhms, state_.currentSetpoint);
}

double ScpiPsuSim::outputVoltage() const {
    if (!state_.outputOn) return 0.0;
    // In current limiting the load sets the voltage: 1 A through 8 ohms gives 8 V, whatever the
    // higher setpoint says.
    return regulation() == 2 ? state_.currentSetpoint * state_.loadOhms : state_.voltageSetpoint;
}

void ScpiPsuSim::onLine(const ScpiCommand& command, SimPort& port) {
    // Recorded before matching, so commands that get no answer appear in lines() too.
    lines_.push_back(command.argument.empty() ? command.header : command.header + " " + command.argument);
    const std::string& h = command.header;
    if (h == "*IDN?") {
        answer(port, identity_);
    } else if (scpiHeaderMatches(h, "MEASure:ALL:INFO?")) {
        const double v = outputVoltage();
        const double i = outputCurrent();
        // The default state with the output switched on gives "12.000 1.500 18.000 0 0 0 1", and
        // the output token adds " 1".
        std::string reply = cFormat("%.3f %.3f %.3f %d %d %d %d", v, i, v * i, state_.ovp ? 1 : 0, state_.ocp ? 1 : 0,
                                    state_.otp ? 1 : 0, regulation());
        if (state_.reportsOutputToken) reply += state_.outputOn ? " 1" : " 0";
        answer(port, reply);
    } else if (scpiHeaderMatches(h, "VOLTage?")) {
        answer(port, cFormat("%.3f", state_.voltageSetpoint));
    } else if (scpiHeaderMatches(h, "CURRent?")) {
        answer(port, cFormat("%.3f", state_.currentSetpoint));
    } else if (scpiHeaderMatches(h, "CONFigure:ALL?")) {
        if (hasMeter_)
            answer(port, state_.meterFunction + cFormat(",%.4E", state_.meterValue) + meterUnit(state_.meterFunction));
    } else if (hasMeter_ && functionCommand(h)) {
        // Cuts after the first colon only: "FUNC:VOLT:DC" stores "VOLT:DC".
        state_.meterFunction = h.substr(h.find(':') + 1);
    } else if (scpiHeaderMatches(h, "OUTPut")) {
        parseOnOff(command.argument, state_.outputOn);
    } else if (scpiHeaderMatches(h, "VOLTage")) {
        parseNumber(command.argument, state_.voltageSetpoint);
    } else if (scpiHeaderMatches(h, "CURRent")) {
        parseNumber(command.argument, state_.currentSetpoint);
    }
}

const char* scpiPsuIdentity(ScpiPsuModel model) { return preset(model).identity; }

std::unique_ptr<Instrument> makeScpiPsu(ScpiPsuModel model) {
    const PsuPreset& p = preset(model);
    return std::make_unique<ScpiPsuSim>(p.identity, p.hasMeter);
}

} // namespace sim
