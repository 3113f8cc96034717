/*
 * Composes 8-byte request frames and judges reply frames, keeping no state between calls. Both
 * request builders go through buildRequest, which leaves the closing CRC to appendCrc. Replies are
 * accepted on address, function code and CRC, and the length is checked before a byte is read.
 * tryProbeUnixFd joins the two halves: it sends one read request, then parses the growing buffer
 * again after each read until the reply is complete, the buffer is full, a read fails or the
 * budget ends.
 */
#include "model/riden_modbus.h"

#include <cstring>
#include <unistd.h>

#include "base/number_text.h"
#include "model/steady_clock.h"
#include "platform/fd_read.h"
#include "platform/fd_wait.h"

namespace {

constexpr uint8_t kReadHolding = 0x03;
constexpr uint8_t kWriteSingle = 0x06;
constexpr uint8_t kExceptionBit = 0x80;
// Address, function, code and two CRC bytes. A read reply with no registers has the same length,
// so nothing shorter can be judged.
constexpr size_t kExceptionFrameBytes = 5;
constexpr size_t kMaxByteCount = 252; // byte counts of 253 and up are refused

// RD6006P and its neighbours report current in milliamperes, the rest in
// centiamperes.
constexpr uint16_t kMilliampModelFirst = 60060;
constexpr uint16_t kMilliampModelCount = 10;

constexpr int kProbeWaitMs = 100;
constexpr size_t kProbeBufferBytes = 256;
constexpr uint16_t kIdentityRegisters = 4;

void putBigEndian(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v & 0xFF);
}

// The CRC of data[0..n) must equal the little-endian pair at data[n].
bool crcMatches(const uint8_t* data, size_t n) {
    // Two bytes beyond n are read as well, so the caller must have checked for n + 2 bytes.
    const uint16_t crc = RidenModbus::crc16(data, n);
    return data[n] == (crc & 0xFF) && data[n + 1] == (crc >> 8);
}

// Reading 4 registers from 0 at slave 1 gives 01 03 00 00 00 04 and then the CRC bytes 44 09: the
// words go high byte first, the CRC low byte first.
void buildRequest(uint8_t slave, uint8_t function, uint16_t a, uint16_t b, uint8_t out[8]) {
    out[0] = slave;
    out[1] = function;
    putBigEndian(out + 2, a);
    putBigEndian(out + 4, b);
    RidenModbus::appendCrc(out);
}

} // namespace

uint16_t RidenModbus::crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

void RidenModbus::appendCrc(uint8_t frame[8]) {
    const uint16_t crc = crc16(frame, 6);
    frame[6] = static_cast<uint8_t>(crc & 0xFF);
    frame[7] = static_cast<uint8_t>(crc >> 8);
}

void RidenModbus::buildReadHolding(uint8_t slave, uint16_t firstRegister, uint16_t count, uint8_t out[8]) {
    buildRequest(slave, kReadHolding, firstRegister, count, out);
}

void RidenModbus::buildWriteSingle(uint8_t slave, uint16_t reg, uint16_t value, uint8_t out[8]) {
    buildRequest(slave, kWriteSingle, reg, value, out);
}

bool RidenModbus::verifyWrite06Response(const uint8_t* reply, size_t length, uint8_t slave) {
    // The echoed register and value are not compared with the request.
    return reply && length >= 8 && reply[0] == slave && reply[1] == kWriteSingle && crcMatches(reply, 6);
}

bool RidenModbus::verifyWrite06Exception(const uint8_t* reply, size_t length, uint8_t slave) {
    return reply && length >= kExceptionFrameBytes && reply[0] == slave &&
           reply[1] == (kWriteSingle | kExceptionBit) && crcMatches(reply, 3);
}

// After false, usedOut tells the cases apart: 5 is an intact exception frame to skip, 0 means
// incomplete or not acceptable.
bool RidenModbus::parseRead03Response(const uint8_t* data, size_t length, uint8_t slave, uint16_t* values,
                                      size_t capacity, size_t& countOut, size_t& usedOut) {
    countOut = 0;
    usedOut = 0;
    if (!data || length < kExceptionFrameBytes || data[0] != slave) return false;
    if (data[1] & kExceptionBit) {
        // A well-formed exception is consumed so the caller can move past it.
        if (crcMatches(data, 3)) usedOut = kExceptionFrameBytes;
        return false;
    }
    if (data[1] != kReadHolding) return false;
    const size_t n = data[2];
    // Must precede the CRC check, which reads up to data[n + 4], and the copy into values. Four
    // registers make n 8 and need 13 bytes.
    if (n % 2 != 0 || n > kMaxByteCount || n / 2 > capacity || length < n + 5 || (n > 0 && !values))
        return false;
    if (!crcMatches(data, n + 3)) return false;
    for (size_t i = 0; i < n / 2; ++i) values[i] = static_cast<uint16_t>(data[3 + 2 * i] * 256 + data[4 + 2 * i]);
    countOut = n / 2;
    usedOut = n + 5;
    return true;
}

// The raw current is divided by this: 1500 means 1.5 A for model register 60065, but 15 A for
// 60070, just past the range.
int RidenModbus::currentCentiScale(uint16_t modelRegister) {
    const bool milliamps =
        modelRegister >= kMilliampModelFirst && modelRegister < kMilliampModelFirst + kMilliampModelCount;
    return milliamps ? 1000 : 100;
}

// Registers 60062, 0, 1234, 141 give "Riden,RD6006,00001234,1.41"; SCPIParser::parseDeviceType
// maps the word "Riden" to Psu.
std::string RidenModbus::makeDeviceIdString(const uint16_t registers[4]) {
    const unsigned model = registers[0] / 10u;
    const unsigned serial = static_cast<unsigned>(registers[1]) * 65536u + registers[2];
    const double firmware = registers[3] / 100.0;
    return cFormat("Riden,RD%u,%08u,%.2f", model, serial, firmware);
}

bool RidenModbus::tryProbeUnixFd(int fd, uint16_t registersOut[4], int budgetMs) {
    if (fd < 0 || !registersOut) return false;
    // The reply is recognised only at the start of the buffer, so bytes of earlier traffic must be
    // gone before the request.
    flushBoth(fd);
    uint8_t request[8];
    buildReadHolding(kSlaveAddress, 0, kIdentityRegisters, request);
    if (::write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) return false;

    const int64_t startNs = steadyNowNs();
    const int64_t budgetNs = static_cast<int64_t>(budgetMs) * 1000000;
    uint8_t buffer[kProbeBufferBytes];
    size_t held = 0;
    while (steadyNowNs() - startNs < budgetNs) {
        const long got = readWithin(fd, buffer + held, sizeof buffer - held, kProbeWaitMs);
        if (got < 0) return false; // the port failed or was unplugged: nothing can answer now
        held += static_cast<size_t>(got);
        uint16_t registers[kIdentityRegisters];
        size_t count = 0;
        size_t used = 0;
        if (parseRead03Response(buffer, held, kSlaveAddress, registers, kIdentityRegisters, count, used) &&
            count == kIdentityRegisters) {
            // The caller's array is written only here, so a failed probe leaves it unchanged.
            std::memcpy(registersOut, registers, sizeof registers);
            return true;
        }
        // The reply has to start the buffer, so once it is full no later byte
        // can complete one; waiting on would only spin on a chattering port.
        if (held == sizeof buffer) return false;
    }
    return false;
}
