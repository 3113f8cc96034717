// Modbus RTU frames spoken by the Riden-style power supplies: CRC, the two
// requests the program sends, the checks of their replies, the current divisor
// that depends on the model, the identity text and a probe of an open port.
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class RidenModbus {
  public:
    static constexpr uint8_t kSlaveAddress = 1;

    static uint16_t crc16(const uint8_t* data, size_t length);
    static void appendCrc(uint8_t frame[8]);
    static void buildReadHolding(uint8_t slave, uint16_t firstRegister, uint16_t count, uint8_t out[8]);
    static void buildWriteSingle(uint8_t slave, uint16_t reg, uint16_t value, uint8_t out[8]);
    static bool verifyWrite06Response(const uint8_t* reply, size_t length, uint8_t slave);
    static bool verifyWrite06Exception(const uint8_t* reply, size_t length, uint8_t slave);
    static bool parseRead03Response(const uint8_t* data, size_t length, uint8_t slave, uint16_t* values,
                                    size_t capacity, size_t& countOut, size_t& usedOut);
    static int currentCentiScale(uint16_t modelRegister);
    static std::string makeDeviceIdString(const uint16_t registers[4]);

    // Asks the open, configured port for registers 0 to 3 of slave 1 and waits
    // up to budgetMs for a valid reply. Blocks for at most the budget plus one
    // 100 ms wait. Leaves the port's settings as they are.
    static bool tryProbeUnixFd(int fd, uint16_t registersOut[4], int budgetMs);
};
