// Riden RD60xx-style power supplies: Modbus RTU (slave 1) instead of SCPI. The
// link reads the identity from holding registers 0 to 3, polls registers 4 to
// 41 into MeterState and turns the command texts of the control column
// ("OUTP ON", "VOLT 5.00", "CURR 1.000") into single-register writes. Frames
// and CRC are RidenModbus's (model/riden_modbus.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/meter_state.h"

namespace riden {

// Holding registers.
enum Register : uint16_t {
    kModel = 0, // model number, e.g. 60060
    kSerialHigh = 1,
    kSerialLow = 2,
    kFirmware = 3,    // version x 100
    kVoltageSet = 8,  // V x 100
    kCurrentSet = 9,  // A x current scale
    kVoltageOut = 10, // V x 100
    kCurrentOut = 11, // A x current scale
    kPowerHigh = 12,  // W x 100, 32 bits
    kPowerLow = 13,
    kKeypadLock = 15,   // written 0: keeps the front panel usable
    kProtection = 16,   // 1 over-voltage, 2 over-current
    kRegulation = 17,   // 0 constant voltage, 1 constant current
    kOutputEnable = 18, // non-zero: output on
};

constexpr uint16_t kIdentityFirst = 0;
constexpr uint16_t kIdentityCount = 4;
constexpr uint16_t kStatusFirst = 4;
constexpr uint16_t kStatusCount = 38;
// Register 0 of every supported supply is at least this.
constexpr uint16_t kMinModelRegister = 5000;

struct Status {
    double voltage = 0.0;
    double current = 0.0;
    double power = 0.0;
    double voltageSetpoint = 0.0;
    double currentSetpoint = 0.0;
    bool ovp = false;
    bool ocp = false;
    bool outputOn = false;
    PsuRegulation regulation = PsuRegulation::Unknown;
};

// Decodes the status registers (count of them, starting at register 4); false
// when fewer than 38 are given.
bool decodeStatus(const uint16_t* registers, size_t count, int currentScale, Status& out);
void storeStatus(const Status& status, MeterState& state);

// A command text turned into a register write.
struct Write {
    uint16_t reg = 0;
    uint16_t value = 0;
    const char* failureText = nullptr; // printed when the write is not acknowledged
};

// Turns one queued command text into its register write; false for texts that
// carry none (queries, multimeter commands, a keyword without its value).
bool commandToWrite(const char* command, int currentScale, Write& out);

// value x scale rounded half away from zero, limited to 0..65535; below 1 and
// not-a-number give 0.
uint16_t scaledRegister(double value, int scale);

} // namespace riden
