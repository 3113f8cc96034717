#include "tests/sim/sim_registry.h"

#include "tests/sim/scpi_dmm_sim.h"
#include "tests/sim/scpi_psu_sim.h"

namespace sim {

namespace {

constexpr SimInstrumentEntry kInstruments[] = {
    {"owon-xdm1041-v3", "OWON XDM1041 multimeter, firmware V3.7.2 (names diode and continuity swapped)",
     [] { return makeScpiDmm(ScpiDmmModel::OwonXdm1041V3); }},
    {"owon-xdm1041", "OWON XDM1041 multimeter, firmware V4.3.0",
     [] { return makeScpiDmm(ScpiDmmModel::OwonXdm1041V4); }},
    {"siglent-sdm3055", "Siglent SDM3055 multimeter", [] { return makeScpiDmm(ScpiDmmModel::SiglentSdm3055); }},
    {"unit-ut8805", "UNI-T UT8805E multimeter (UT880 family, answers READ? only)",
     [] { return makeScpiDmm(ScpiDmmModel::UnitUt8805); }},
    {"labloot-lb1041", "Labloot LB1041 multimeter", [] { return makeScpiDmm(ScpiDmmModel::LablootLb1041); }},
    {"siglent-spd3303x", "Siglent SPD3303X-E power supply (SCPI)",
     [] { return makeScpiPsu(ScpiPsuModel::SiglentSpd3303); }},
    {"owon-spm6103", "OWON SPM6103 power supply with built-in multimeter (SCPI)",
     [] { return makeScpiPsu(ScpiPsuModel::OwonSpm6103); }},
};

} // namespace

std::span<const SimInstrumentEntry> simInstruments() { return kInstruments; }

const SimInstrumentEntry* findSimInstrument(std::string_view name) {
    for (const auto& e : kInstruments)
        if (name == e.name) return &e;
    return nullptr;
}

} // namespace sim
