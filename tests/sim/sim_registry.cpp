/*
 * Maps command-line names to factories for simulated instruments. Serial instruments and USBTMC
 * ones live in separate constant tables, each with a function that lists it and one that searches
 * it, so a name from one table is unknown to the other's search. Entries have static storage, so
 * returned spans and pointers stay valid for the whole run.
 */
#include "tests/sim/sim_registry.h"

#include "tests/sim/avhzy_meter_sim.h"
#include "tests/sim/mbm_meter_sim.h"
#include "tests/sim/pld_meter_sim.h"
#include "tests/sim/qianli_meter_sim.h"
#include "tests/sim/riden_supply_sim.h"
#include "tests/sim/scpi_dmm_sim.h"
#include "tests/sim/scpi_psu_sim.h"
#include "tests/sim/uul_meter_sim.h"

namespace sim {

namespace {

// Captureless lambdas convert to the plain function pointer in make, and each call builds a new
// instrument. The conversion needs the exact return type, so rows using make_unique on a derived
// class spell out unique_ptr<Instrument>; without it the lambda would return a pointer to the
// derived class and the row would not compile. Names must be unique, since a search stops at the
// first match.
constexpr SimInstrumentEntry kInstruments[] = {
    {"owon-xdm1041-v3", "OWON XDM1041 multimeter, firmware V3.7.2 (names diode and continuity swapped)",
     [] { return makeScpiDmm(ScpiDmmModel::OwonXdm1041V3); }},
    {"owon-xdm1041", "OWON XDM1041 multimeter, firmware V4.3.0",
     [] { return makeScpiDmm(ScpiDmmModel::OwonXdm1041V4); }},
    {"siglent-sdm3055", "Siglent SDM3055 multimeter",
     [] { return makeScpiDmm(ScpiDmmModel::SiglentSdm3055); }},
    {"unit-ut8805", "UNI-T UT8805E multimeter (UT880 family, answers READ? only)",
     [] { return makeScpiDmm(ScpiDmmModel::UnitUt8805); }},
    {"labloot-lb1041", "Labloot LB1041 multimeter", [] { return makeScpiDmm(ScpiDmmModel::LablootLb1041); }},
    {"siglent-spd3303x", "Siglent SPD3303X-E power supply (SCPI)",
     [] { return makeScpiPsu(ScpiPsuModel::SiglentSpd3303); }},
    {"owon-spm6103", "OWON SPM6103 power supply with built-in multimeter (SCPI)",
     [] { return makeScpiPsu(ScpiPsuModel::OwonSpm6103); }},
    {"riden-rd6006", "Riden RD6006 power supply (Modbus RTU) with a 10 ohm load",
     []() -> std::unique_ptr<Instrument> { return std::make_unique<RidenSupplySim>(); }},
    {"2uul-powermac", "2UUL POWERMAC USB power meter (streams JSON)",
     []() -> std::unique_ptr<Instrument> { return std::make_unique<UulMeterSim>(); }},
    {"mbm-ina260", "MBM Main Board Medic meter (streams INA260 text lines)",
     []() -> std::unique_ptr<Instrument> { return std::make_unique<MbmMeterSim>(true); }},
    {"qianli-ibridge-a3", "Qianli iBridge A3 USB power meter (binary packets, streams when asked)",
     []() -> std::unique_ptr<Instrument> { return std::make_unique<QianliMeterSim>(); }},
    {"pld-usbc", "PLD USB-C meter (hexadecimal lines, talks at 9600 baud only)",
     []() -> std::unique_ptr<Instrument> { return std::make_unique<PldMeterSim>(10); }},
    {"avhzy-c3", "AVHzY C3 USB power meter (binary frames, streams after the handshake)",
     []() -> std::unique_ptr<Instrument> {
         // The three AVHzY rows share one class and differ only in the mode given here.
         return std::make_unique<AvhzyMeterSim>(AvhzyMeterSim::Mode::Streaming);
     }},
    {"avhzy-c3-polled", "AVHzY C3 USB power meter with firmware that answers poll requests only",
     []() -> std::unique_ptr<Instrument> {
         return std::make_unique<AvhzyMeterSim>(AvhzyMeterSim::Mode::Polled);
     }},
    {"avhzy-ct2", "AVHzY CT-2 USB power meter (\"Get Meter Data\" text request)",
     []() -> std::unique_ptr<Instrument> {
         return std::make_unique<AvhzyMeterSim>(AvhzyMeterSim::Mode::Ct2);
     }},
};

// The factory is named directly, with no lambda around it, as it takes no arguments.
constexpr UsbtmcSimEntry kUsbtmcInstruments[] = {
    {"siglent-sdm3065x-usbtmc", "Siglent SDM3065X multimeter on USBTMC (a Unix socket stands in for USB)",
     makeSiglentSdm3065xUsbtmc},
};

} // namespace

std::span<const UsbtmcSimEntry> usbtmcSimInstruments() { return kUsbtmcInstruments; }

const UsbtmcSimEntry* findUsbtmcSimInstrument(std::string_view name) {
    // Iterates by reference because the address of the element is returned; a copy would be gone
    // after the loop.
    for (const auto& e : kUsbtmcInstruments)
        if (name == e.name) return &e;
    return nullptr;
}

// Rows come in table order, which is thus the order a listing shows.
std::span<const SimInstrumentEntry> simInstruments() {
    return kInstruments;
}

const SimInstrumentEntry* findSimInstrument(std::string_view name) {
    // Compares whole names, case included: "owon-xdm1041" passes over the earlier
    // "owon-xdm1041-v3" row and finds its own, while "OWON-XDM1041" or a mere prefix such as
    // "owon" gives nullptr.
    for (const auto& e : kInstruments)
        if (name == e.name) return &e;
    return nullptr;
}

} // namespace sim
