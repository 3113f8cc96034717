// Modbus replies of the power supply from arbitrary bytes: a parsed status reply
// decodes into finite values, the write acknowledgement checks never read past
// the reply, and any command text maps to at most one known register.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "links/serial/riden_psu.h"
#include "model/riden_modbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint16_t registers[64];
    size_t count = 0;
    size_t used = 0;
    if (RidenModbus::parseRead03Response(data, size, RidenModbus::kSlaveAddress, registers, 64, count,
                                         used)) {
        if (used > size || count > 64) __builtin_trap();
        const int scale =
            size > 0 ? RidenModbus::currentCentiScale(static_cast<uint16_t>(data[0] * 257)) : 100;
        riden::Status status;
        if (riden::decodeStatus(registers, count, scale, status)) {
            if (!std::isfinite(status.power) || !std::isfinite(status.current) || status.voltage < 0.0) {
                __builtin_trap();
            }
        }
    }
    RidenModbus::verifyWrite06Response(data, size, RidenModbus::kSlaveAddress);
    RidenModbus::verifyWrite06Exception(data, size, RidenModbus::kSlaveAddress);

    const std::string text(reinterpret_cast<const char*>(data), size);
    riden::Write write;
    if (riden::commandToWrite(text.c_str(), size % 2 ? 1000 : 100, write)) {
        if (write.reg != riden::kOutputEnable && write.reg != riden::kVoltageSet &&
            write.reg != riden::kCurrentSet) {
            __builtin_trap();
        }
        if (write.reg == riden::kOutputEnable && write.value > 1) __builtin_trap();
    }
    return 0;
}
