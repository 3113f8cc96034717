/*
 * Holds three tables, for serial, HID and USBTMC instruments, that tie a command-line name to a
 * factory. A caller either lists a table through its span or looks up one name, then calls the
 * entry's make() to get a new model that it owns. The tables are never modified and live as long
 * as the program, so the spans and entry pointers handed out stay valid.
 */
#include "sim/sim_registry.h"

#include "sim/avhzy_meter_sim.h"
#include "sim/fnirsi_meter_sim.h"
#include "sim/mbm_meter_sim.h"
#include "sim/pld_meter_sim.h"
#include "sim/qianli_meter_sim.h"
#include "sim/riden_supply_sim.h"
#include "sim/scpi_dmm_sim.h"
#include "sim/scpi_psu_sim.h"
#include "sim/unit_bridge_sim.h"
#include "sim/uul_meter_sim.h"

namespace sim {

namespace {

// The array size is deduced, so a new row shows up in both the listing and the lookup without
// further changes. Each factory is a lambda without captures, because only such a lambda converts
// to the plain function pointer in make. Where make_unique builds a derived class, the return type
// is spelled out: the pointer conversion needs exactly std::unique_ptr<Instrument>, and a deduced
// type would not compile.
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
         // The three rows from here on build the same class and differ only in the mode passed to
         // it.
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

// Shared by several HID rows, so a change to one of these identities reaches each device listed
// behind that bridge.
constexpr SimUsbDevice kCp2110{0x10C4, 0xEA80, "CP2110 HID USB-to-UART Bridge"};
constexpr SimUsbDevice kCh9329{0x1A86, 0xE429, "CH9329"};

// Puts a meter model behind a bridge and hands the bridge ownership of it. The flag has to agree
// with the USB identity in the same row, false beside kCp2110 and true beside kCh9329; nothing
// here checks the pair.
std::unique_ptr<HidInstrument> bridged(bool ch9329, UnitMeterModel model, BridgeOptions options = {}) {
    return std::make_unique<UnitBridgeSim>(ch9329, makeUnitMeter(model), options);
}

// The first two rows create the same model with the same arguments; what tells them apart is the
// USB identity. That identity sits in the row and is not passed to make(), so whoever serves the
// device has to take it from the entry.
const SimHidDeviceEntry kHidDevices[] = {
    {"fnirsi-fnb58", "FNIRSI FNB58 USB power meter (HID, streams 4 samples per report)",
     {0x2E3C, 0x5558, "FNB58"},
     []() -> std::unique_ptr<HidInstrument> { return std::make_unique<FnirsiMeterSim>(); }},
    {"fnirsi-fnb48s", "FNIRSI FNB48S USB power meter (HID)", {0x2E3C, 0x0049, "FNB48S"},
     []() -> std::unique_ptr<HidInstrument> { return std::make_unique<FnirsiMeterSim>(); }},
    {"unit-ut61e", "UNI-T UT61E+ multimeter behind a CP2110 bridge", kCp2110,
     [] { return bridged(false, UnitMeterModel::Ut61ePlus); }},
    {"unit-ut171", "UNI-T UT171B multimeter behind a CP2110 bridge (streams when asked)", kCp2110,
     [] { return bridged(false, UnitMeterModel::Ut171); }},
    {"unit-ut181a", "UNI-T UT181A multimeter behind a CP2110 bridge (streams when asked)", kCp2110,
     [] { return bridged(false, UnitMeterModel::Ut181a); }},
    {"unit-ut8804e", "UNI-T UT8804E bench multimeter behind a CH9329 bridge (bare frames)", kCh9329,
     [] { return bridged(true, UnitMeterModel::Ut8804e, {Ch9329Input::BareFrames, false}); }},
    {"unit-ut8802", "UNI-T UT8802 bench multimeter behind a CH9329 bridge (streams by itself)", kCh9329,
     [] { return bridged(true, UnitMeterModel::Ut8802); }},
};

// The factory is named directly, without a lambda, so its signature must be exactly that of make.
constexpr UsbtmcSimEntry kUsbtmcInstruments[] = {
    {"siglent-sdm3065x-usbtmc", "Siglent SDM3065X multimeter on USBTMC (a Unix socket stands in for USB)",
     makeSiglentSdm3065xUsbtmc},
};

// The entry of a table by its command-line name; nullptr when there is none.
template <class Entry, size_t N> const Entry* findByName(const Entry (&table)[N], std::string_view name) {
    // Compares the whole name, case included, and the first hit wins: a second row with the same
    // name would be listed but never found. The table comes in by reference so that N is deduced
    // and the returned pointer refers to the real row, not to a copy.
    for (const Entry& e : table)
        if (name == e.name) return &e;
    return nullptr;
}

} // namespace

// The span views the table itself, in row order, which is therefore the order a listing shows.
std::span<const SimHidDeviceEntry> simHidDevices() {
    return kHidDevices;
}

// Searches the HID table only; a serial or USBTMC name gives nullptr here, so a caller that
// accepts any kind of instrument has to try each lookup.
const SimHidDeviceEntry* findSimHidDevice(std::string_view name) {
    return findByName(kHidDevices, name);
}

std::span<const UsbtmcSimEntry> usbtmcSimInstruments() {
    return kUsbtmcInstruments;
}

const UsbtmcSimEntry* findUsbtmcSimInstrument(std::string_view name) {
    return findByName(kUsbtmcInstruments, name);
}

std::span<const SimInstrumentEntry> simInstruments() {
    return kInstruments;
}

// The entry is only a description: no instrument exists until make() is called, and each call
// builds a separate one.
const SimInstrumentEntry* findSimInstrument(std::string_view name) {
    return findByName(kInstruments, name);
}

} // namespace sim
