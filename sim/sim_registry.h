// The simulated instruments by name, for mervane-sim and the tests. Each
// instrument family adds its rows to the table in sim_registry.cpp.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "sim/fake_sysfs.h"
#include "sim/hid_sim_port.h"
#include "sim/sim_port.h"
#include "sim/usbtmc_meter_sim.h"

namespace sim {

struct SimInstrumentEntry {
    const char* name;        // command-line name, e.g. "owon-xdm1041"
    const char* description; // one line for --help
    std::unique_ptr<Instrument> (*make)();
};

std::span<const SimInstrumentEntry> simInstruments();
const SimInstrumentEntry* findSimInstrument(std::string_view name); // nullptr when unknown

// USB HID devices: served on a socket node in a fake sysfs tree.
struct SimHidDeviceEntry {
    const char* name;        // command-line name, e.g. "fnirsi-fnb58"
    const char* description; // one line for --help
    SimUsbDevice usb;        // what sysfs shows
    std::unique_ptr<HidInstrument> (*make)();
};

std::span<const SimHidDeviceEntry> simHidDevices();
const SimHidDeviceEntry* findSimHidDevice(std::string_view name); // nullptr when unknown

// Instruments on USBTMC, served on a Unix socket instead of a pseudo-terminal.
struct UsbtmcSimEntry {
    const char* name;
    const char* description;
    std::unique_ptr<UsbtmcMeterSim> (*make)();
};

std::span<const UsbtmcSimEntry> usbtmcSimInstruments();
const UsbtmcSimEntry* findUsbtmcSimInstrument(std::string_view name); // nullptr when unknown

} // namespace sim
