// The simulated instruments by name, for mervane-sim and the tests. Each
// instrument family adds its rows to the table in sim_registry.cpp.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "tests/sim/fake_sysfs.h"
#include "tests/sim/hid_sim_port.h"
#include "tests/sim/sim_port.h"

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

} // namespace sim
