/*
 * Looks up names, units and limits for meter modes and device types, and implements the parts of
 * MeterState that need more than a plain atomic store. The lookups are driven by the enums'
 * numeric values, so renumbering an enum changes their answers. Stored values are announced by a
 * flag and a stamp, while the texts are guarded by textMutex.
 */
#include "model/meter_state.h"

#include <cmath>

#include "model/steady_clock.h"

namespace {

struct ModeInfo {
    const char* name;
    const char* unit;
    double limit;   // magnitude beyond which the reading is overloaded; 0: no limit
    bool limitBelow; // capacitance runs the other way: too small to read is overloaded
};

// Indexed by MeterMode.
constexpr ModeInfo kModes[] = {
    {"Volts DC", "V", 1200.0, false},
    {"Volts AC", "V", 1200.0, false},
    {"Amps DC", "A", 20.0, false},
    {"Amps AC", "A", 20.0, false},
    {"Ohms", "\xCE\xA9", 1e8, false},
    {"Cap", "F", 1e-9, true},
    {"Freq", "Hz", 1e8, false},
    {"Period", "s", 0.0, false},
    {"Diode", "V", 2.5, false},
    {"Cont", "\xCE\xA9", 1000.0, false},
    {"Temp", "\xC2\xB0" "C", 1500.0, false},
    {"Duty", "%", 0.0, false},
    {"Temp \xC2\xB0" "F", "\xC2\xB0" "F", 0.0, false},
    {"hFE", "", 0.0, false},
    {"NCV", "", 0.0, false},
    {"Live", "", 0.0, false},
    {"UNKNOWN", "", 0.0, false},
};
// A new MeterMode needs its row at the matching index, or the modes after it take their
// neighbour's name, unit and limit.
constexpr int kModeCount = static_cast<int>(sizeof(kModes) / sizeof(kModes[0]));

// Null for a value outside the table; each caller then supplies its own fallback.
const ModeInfo* modeInfo(MeterMode m) {
    const int i = static_cast<int>(m);
    return (i >= 0 && i < kModeCount) ? &kModes[i] : nullptr;
}

// Indexed by the numeric value of DeviceType, 0 to 13.
constexpr const char* kDeviceTypeLogNames[] = {
    "Unknown",         "Multimeter",      "PSU+Meter",         "PSU",     "USB power meter",
    "2UUL - POWERMAC", "MBM Meter",       "PLD USB-C Meter",   "Qianli iBridge A3",
    "Unknown",         "UNI-T DMM",       "UNI-T UT880 SCPI",  "Siglent DMM",
    "Unknown",
};

} // namespace

bool deviceTypeIsPsu(DeviceType t) { return t == DeviceType::PsuPlusMeter || t == DeviceType::Psu; }

// Values 2 to 9. The USBTMC link uses this to refuse a power kind for an instrument it polls as a
// meter.
bool deviceTypeIsPowerKind(DeviceType t) {
    const int v = static_cast<int>(t);
    return v >= 2 && v <= 9;
}

bool deviceTypeIsUsbPowerMeter(DeviceType t) {
    const int v = static_cast<int>(t);
    return v >= 4 && v <= 9;
}

// Decides how old waiting data may be after a hold: after 2500 ms it is too old for type 1 (limit
// 2000) but not for type 2 (limit 3000).
int64_t staleLimitMs(DeviceType t) {
    const int v = static_cast<int>(t);
    return (v == 2 || (v >= 4 && v <= 13)) ? 3000 : 2000;
}

const char* deviceTypeLogName(DeviceType t) {
    const int v = static_cast<int>(t);
    constexpr int n = static_cast<int>(sizeof(kDeviceTypeLogNames) / sizeof(kDeviceTypeLogNames[0]));
    return (v >= 0 && v < n) ? kDeviceTypeLogNames[v] : "Unknown";
}

const char* meterModeName(MeterMode m) {
    const ModeInfo* info = modeInfo(m);
    return info ? info->name : "UNKNOWN";
}

const char* meterModeUnit(MeterMode m) {
    const ModeInfo* info = modeInfo(m);
    return info ? info->unit : "";
}

// Works on the magnitude, so -1300 V DC is overloaded just as 1300 is. Capacitance is tested the
// other way: 5e-10 F lies below 1e-9 and counts as overload, and so does 0.
bool meterModeIsOverload(MeterMode m, double value) {
    if (std::isnan(value)) return false;
    const double magnitude = std::fabs(value);
    // Comes before the table lookup so that it holds for every mode, including those without a
    // limit and those outside the table. Infinity ends here too.
    if (magnitude > 1e30) return true;
    const ModeInfo* info = modeInfo(m);
    if (!info || info->limit == 0.0) return false;
    return info->limitBelow ? magnitude < info->limit : magnitude > info->limit;
}

const char* psuRegulationText(int regulation) {
    switch (regulation) {
    case 0: return "Standby";
    case 1: return "CV";
    case 2: return "CC";
    case 3: return "FAULT";
    default: return "---";
    }
}

namespace {
// Each store gets a stamp of its own, later than the one before, so a reader
// tells two stores apart by their stamps even when the clock did not move
// between them. Only the link writes a stamp.
void stampStore(std::atomic<int64_t>& stamp) {
    const int64_t before = stamp.load();
    int64_t now = steadyNowNs();
    // With a previous stamp of 500 and a clock still at 500, the new stamp is 501. The
    // nothing-stored mark is no time, so it is left out of the comparison.
    if (before != MeterState::kNothingStored && now <= before) now = before + 1;
    stamp.store(now);
}
} // namespace

void MeterState::markValuesStored() {
    // The flag goes up before the stamp changes, so a reader that notices the new stamp does not
    // find the flag still waiting to be raised.
    powerValuesValid.store(true);
    stampStore(valuesStoredNs);
}

void MeterState::markMeterValueStored() {
    meterValueValid.store(true);
    stampStore(meterValueStoredNs);
}

void MeterState::forgetStoredValues() {
    // After this the next store takes the clock's time as it is, with no earlier stamp to exceed.
    valuesStoredNs.store(kNothingStored);
    meterValueStoredNs.store(kNothingStored);
    powerValuesValid.store(false);
    meterValueValid.store(false);
}

// Leaves the device type as it was; use setDeviceIdAndType when the instrument itself changes.
void MeterState::setDeviceId(const std::string& id) {
    std::lock_guard<std::mutex> lock(textMutex);
    deviceId = id;
}

void MeterState::setDeviceIdAndType(const std::string& id, DeviceType type) {
    // One lock spans both writes, so getDeviceIdAndType cannot return the new type with the old
    // id. A reader that loads deviceType without the lock has no such assurance about the id.
    std::lock_guard<std::mutex> lock(textMutex);
    deviceType.store(type);
    deviceId = id;
}

MeterState::DeviceIdAndType MeterState::getDeviceIdAndType() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return {deviceId, deviceType.load()};
}

void MeterState::setPortName(const std::string& name) {
    std::lock_guard<std::mutex> lock(textMutex);
    portName = name;
}

std::string MeterState::getDeviceId() const {
    // The string is copied while the lock is held, so the caller's copy is unaffected by later
    // changes.
    std::lock_guard<std::mutex> lock(textMutex);
    return deviceId;
}

std::string MeterState::getPortName() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return portName;
}
