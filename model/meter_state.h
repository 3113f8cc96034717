// The shared record of what the window shows, and the vocabulary every part
// of the program uses: device types, measuring functions, link and regulation
// states.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

enum class DeviceType : int32_t {
    Unknown = 0,
    Multimeter = 1,
    PsuPlusMeter = 2,
    Psu = 3,
    UsbPowerMeter = 4,
    UulPowerMac = 5,
    MbmMeter = 6,
    PldUsbCMeter = 7,
    QianliIBridgeA3 = 8,
    FnirsiUsbMeter = 9,
    UnitDmm = 10,
    UnitUt880 = 11,
    SiglentDmm = 12,
    BleMeter = 13,
};

enum class MeterMode : int32_t {
    VoltsDc = 0,
    VoltsAc = 1,
    AmpsDc = 2,
    AmpsAc = 3,
    Ohms = 4,
    Capacitance = 5,
    Frequency = 6,
    Period = 7,
    Diode = 8,
    Continuity = 9,
    Temperature = 10,
    Duty = 11,
    TemperatureF = 12,
    Hfe = 13,
    Ncv = 14,
    Live = 15,
    Unknown = 16,
};

enum class LinkStatus : int32_t {
    Idle = 0,
    Scanning = 1,
    Connected = 2,
};

enum class PsuRegulation : int32_t {
    Unknown = -1,
    Standby = 0,
    ConstantVoltage = 1,
    ConstantCurrent = 2,
    Fault = 3,
};

// Device groups the window distinguishes.
bool deviceTypeIsPsu(DeviceType t);           // power supplies, with or without built-in meter
bool deviceTypeIsPowerKind(DeviceType t);     // supplies and power meters: V, I and P are graphed
bool deviceTypeIsUsbPowerMeter(DeviceType t); // AVHzY, 2UUL, MBM, PLD, Qianli, FNIRSI

// How old a reading may be and still count as live, in milliseconds: the
// window shows "----" past it, and a link drops readings that waited longer
// than this before it could read them. The HID, USBTMC, Bluetooth LE meters,
// the supplies with meter and the power meters report less often than SCPI
// meters.
int64_t staleLimitMs(DeviceType t);

const char* deviceTypeLogName(DeviceType t);
const char* meterModeName(MeterMode m);
const char* meterModeUnit(MeterMode m);
bool meterModeIsOverload(MeterMode m, double value);
const char* psuRegulationText(int regulation);

// Written by the link threads, read by the window. Every number and flag is an
// atomic of its own: a reader may see a new voltage with an old current. The two
// texts are only exchanged as copies under textMutex.
struct MeterState {
    MeterState() = default;
    MeterState(const MeterState&) = delete;
    MeterState& operator=(const MeterState&) = delete;
    ~MeterState() = default;

    std::atomic<bool> connected{false};
    std::atomic<bool> quitting{false};
    std::atomic<MeterMode> mode{MeterMode::VoltsDc};
    std::atomic<DeviceType> deviceType{DeviceType::Unknown};

    std::atomic<double> voltage{0.0};
    std::atomic<double> current{0.0};
    std::atomic<double> power{0.0};
    // voltage, current and power hold what the instrument sent: raised by the
    // link after it stored them from a report, lowered before it clears them
    // when it loses the instrument. Until then the three are only zeros.
    std::atomic<bool> powerValuesValid{false};
    std::atomic<double> voltageSetpoint{0.0};
    std::atomic<double> currentSetpoint{0.0};
    std::atomic<bool> setpointsValid{false};
    std::atomic<int32_t> regulation{static_cast<int32_t>(PsuRegulation::Unknown)};
    std::atomic<bool> ovpTripped{false};
    std::atomic<bool> ocpTripped{false};
    std::atomic<bool> otpTripped{false};
    std::atomic<bool> outputOn{false};
    std::atomic<double> meterValue{0.0};
    // The function meterValue was measured in: a function button sets mode at
    // once, and meterValue stays the old function's until the meter reports
    // again. Stored after meterValue, which follows mode.
    std::atomic<MeterMode> meterValueMode{MeterMode::VoltsDc};
    std::atomic<bool> meterValueValid{false};
    std::atomic<double> dataPlusVoltage{0.0};
    std::atomic<double> dataMinusVoltage{0.0};
    std::atomic<double> temperature{0.0};
    // When the link last stored what the instrument measured, on the steady
    // clock in ns; kNothingStored until it stored something since it connected.
    // valuesStoredNs stands for voltage, current and power with what comes with
    // them (a supply's output, regulation and protection flags, a FNIRSI meter's
    // data lines and temperature); meterValueStoredNs for a supply's built-in
    // meter. The window shows such values only while their stamp is within the
    // staleness limit of the device type.
    static constexpr int64_t kNothingStored = std::numeric_limits<int64_t>::min();
    std::atomic<int64_t> valuesStoredNs{kNothingStored};
    std::atomic<int64_t> meterValueStoredNs{kNothingStored};
    std::atomic<uint64_t> sampleCount{0};
    std::atomic<uint64_t> rxErrorCount{0};
    std::atomic<double> lastValue{0.0};

    // A link stored voltage, current and power (and what comes with them):
    // marks them valid and stamps them now. Called after the values.
    void markValuesStored();
    // A link stored a supply's meter value: marks it valid and stamps it now.
    void markMeterValueStored();
    // A link connects, or loses its instrument: nothing stored before counts
    // any more. Called before the values are cleared.
    void forgetStoredValues();

    void setDeviceId(const std::string& id);
    void setPortName(const std::string& name);
    std::string getDeviceId() const;
    std::string getPortName() const;

    // A link publishes the instrument it identified (or forgets it) with both
    // at once: identity and device type change together under textMutex, so a
    // reader of getDeviceIdAndType never sees a new identity with the old type
    // (the window would save the old type's preset into the new profile).
    struct DeviceIdAndType {
        std::string id;
        DeviceType type = DeviceType::Unknown;
    };
    void setDeviceIdAndType(const std::string& id, DeviceType type);
    DeviceIdAndType getDeviceIdAndType() const;

    mutable std::mutex textMutex;

  private:
    std::string deviceId; // guarded by textMutex
    std::string portName; // guarded by textMutex
};
