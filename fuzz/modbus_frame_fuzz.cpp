// Modbus RTU replies as they might come off a noisy line: the read-reply
// parser at several capacities (each register array exactly that large, so an
// overrun is caught) and the write echo and exception checks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/riden_modbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t slave = size > 0 ? data[0] : 1;
    static constexpr size_t kCapacities[] = {0, 1, 4, 125, 126, 200};
    for (size_t capacity : kCapacities) {
        std::vector<uint16_t> values(capacity);
        size_t count = 99;
        size_t used = 99;
        const bool ok =
            RidenModbus::parseRead03Response(data, size, slave, values.data(), capacity, count, used);
        if (ok && (count > capacity || used != count * 2 + 5 || used > size)) __builtin_trap();
        if (!ok && (count != 0 || (used != 0 && used != 5) || used > size)) __builtin_trap();
    }
    (void)RidenModbus::verifyWrite06Response(data, size, slave);
    (void)RidenModbus::verifyWrite06Exception(data, size, slave);
    (void)RidenModbus::crc16(data, size);

    if (size >= 6) {
        // Whatever register and value: a frame we build passes our own check.
        uint8_t frame[8];
        RidenModbus::buildWriteSingle(data[1], static_cast<uint16_t>(data[2] << 8 | data[3]),
                                      static_cast<uint16_t>(data[4] << 8 | data[5]), frame);
        if (!RidenModbus::verifyWrite06Response(frame, sizeof frame, data[1])) __builtin_trap();
    }
    if (size >= 8) {
        const uint16_t registers[4] = {static_cast<uint16_t>(data[0] << 8 | data[1]),
                                       static_cast<uint16_t>(data[2] << 8 | data[3]),
                                       static_cast<uint16_t>(data[4] << 8 | data[5]),
                                       static_cast<uint16_t>(data[6] << 8 | data[7])};
        if (RidenModbus::makeDeviceIdString(registers).find(',') != 5) __builtin_trap();
    }
    return 0;
}
