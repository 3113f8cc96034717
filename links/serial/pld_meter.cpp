/*
 * Identifies and reads a meter that streams its current and voltage as hexadecimal text at a fixed
 * speed. Identification switches the link to that speed and waits for the marker text or a line
 * that decodes; polling then feeds each received line to pld_decode_hex_line, which stores the
 * reading. The static probe works on a bare descriptor, checks only the shape of a line, and puts
 * the port's settings back after listening.
 */
#include "links/serial/pld_meter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <termios.h>

#include "base/error_log.h"
#include "links/serial/avhzy.h"
#include "links/serial/family_common.h"
#include "links/serial/serial_thread.h"
#include "platform/fd_read.h"
#include "platform/fd_wait.h"
#include "platform/serial_port.h"

namespace {

constexpr int32_t kPldBaud = 9600;
constexpr size_t kHexDigits = 8;
// For the line "04D20FA0", 0x04D2 is 1234 counts or 1.234 A, and 0x0FA0 is 4000 counts or 12.5 V.
constexpr double kAmpsPerCount = 0.001;
constexpr double kVoltsPerCount = 0.003125;
constexpr int kIdentifyMs = 950;
constexpr int kIdentifySliceMs = 55;
constexpr size_t kReadBytes = 320;
constexpr size_t kAccumulatorMax = 6144;
constexpr size_t kAccumulatorKeep = 4096;
constexpr int kPollReads = 48;
constexpr int kPollFirstWaitMs = 4;
constexpr size_t kPollReadBytes = 1024;
constexpr int kProbeSliceMs = 50;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character must have passed isHex; anything else falls through to the last line and gives a
// meaningless value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Reads exactly four digits, the most significant first; the caller has to check them with allHex
// beforehand.
uint16_t hex16(const char* p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 4) | static_cast<unsigned>(hexValue(p[i]));
    return static_cast<uint16_t>(v);
}

bool allHex(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!isHex(p[i])) return false;
    }
    return true;
}

bool isTrailingJunk(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == 0x1E || c == ' ';
}
bool isLeadingJunk(char c) {
    return c == '\t' || c == 0x1E || c == ' ';
}

} // namespace

std::string pld_make_device_id(const std::string& portPath) {
    return "PLD,USB-C Meter," + avhzy_fallback_serial_from_port(portPath) + ",0";
}

std::string SerialThread::pldDeviceIdForPort(const std::string& portPath) {
    return pld_make_device_id(portPath);
}

// The text is edited in place and length follows it, but no terminator is written, so only the
// first length characters count afterwards. When the result is false the state is untouched,
// though the line may already be trimmed.
bool pld_decode_hex_line(char* line, size_t& length, MeterState& state) {
    if (!line) return false;
    while (length > 0 && isTrailingJunk(line[length - 1]))
        --length;
    if (length == 0) return false;
    size_t lead = 0;
    while (lead < length && isLeadingJunk(line[lead]))
        ++lead;
    if (lead == length) {
        length = 0;
        return false;
    }
    if (lead > 0) {
        std::memmove(line, line + lead, length - lead);
        length -= lead;
    }
    // A line of more than eight digits carries the reading in its last eight.
    if (length > kHexDigits && allHex(line, length)) {
        // Ten digits "0004D20FA0" become "04D20FA0". The ranges can overlap, hence memmove.
        std::memmove(line, line + (length - kHexDigits), kHexDigits);
        length = kHexDigits;
    }
    // Only the first eight characters have to be digits here, so a line with other text after them
    // still decodes. The marker line fails this test and stores nothing.
    if (length < kHexDigits || line[0] == 'P' || !allHex(line, kHexDigits)) return false;
    // The cast brings back the sign: "FF9C" is 65436 unsigned but -100 as 16 bits, which is stored
    // as 0.1 A once the sign is removed. The voltage half stays unsigned.
    const double amps = static_cast<int16_t>(hex16(line)) * kAmpsPerCount;
    const double volts = hex16(line + 4) * kVoltsPerCount;
    if (!std::isfinite(amps) || !std::isfinite(volts)) return false;
    const double magnitude = std::fabs(amps);
    state.voltage = volts;
    state.current = magnitude;
    state.power = magnitude * volts;
    return true;
}

// Works on a copy, since the caller's line is const. Unlike the decoder it does not skip leading
// blanks.
bool pld_line_has_hex_shape(const std::string& line) {
    std::string text = line;
    trimTrailing(text, "\r ");
    return text.size() >= kHexDigits && allHex(text.data(), kHexDigits);
}

bool SerialThread::pldTryIdentify() {
    if (fd < 0 || !applyBaudRate(kPldBaud)) return false;
    // Flush after the change of speed, so that bytes received at the old speed are not taken for
    // text.
    flushBoth(fd);
    pldLineLength = 0;
    auto read = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    auto onLine = [&](std::string& line) {
        if (line.size() > kPldMaxLineChars) return false;
        size_t length = line.size();
        // The first line that decodes ends the wait, and its reading is already stored by then.
        // The marker is looked for before the lines, so a read that brings it identifies the meter
        // without decoding.
        return pld_decode_hex_line(line.data(), length, meterState);
    };
    if (listenForLines<kReadBytes>(running, kIdentifyMs, kIdentifySliceMs, kAccumulatorMax, kAccumulatorKeep,
                                   kPldMarker, read, onLine) == ListenEnd::Done) {
        const std::string id = pld_make_device_id(meterState.getPortName());
        meterState.setDeviceIdAndType(id, DeviceType::PldUsbCMeter);
        pldActive = true;
        announceDevice(id, "(type: PLD USB-C Meter)");
        return true;
    }
    // Not this meter: return the link to its configured speed. A failure here is only logged, as
    // the answer is false either way.
    if (!applyBaudRate(baudRate)) logErrorLine("PLD: failed to restore baud to " + std::to_string(baudRate));
    return false;
}

bool SerialThread::pldPollOnce() {
    auto read = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    // A line cut off at the end of one poll stays in pldLine and is completed by the next.
    return pollLines<kPollReadBytes>(
        kPollReads, kPollFirstWaitMs, read, pldLine, pldLineLength, kPldMaxLineChars, meterState.rxErrorCount,
        [&](char* line, size_t length) { return pld_decode_hex_line(line, length, meterState); });
}

bool SerialThread::probePldMeterUnixFd(int fd, int budgetMs) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return false;
    // Fresh raw settings, as the link opens a port, at the meter's own speed.
    termios raw{};
    // Eight data bits, receiver on, modem status lines ignored. Every other flag stays zero from
    // the initialisation, which means no parity, no echo and no translation of characters.
    raw.c_cflag = CS8 | CREAD | CLOCAL;
    ::cfsetispeed(&raw, B9600);
    ::cfsetospeed(&raw, B9600);
    if (!restoreSerialSettings(fd, raw)) return false;
    setModemLinesDtrLowRtsHigh(fd);
    flushBoth(fd);

    const std::atomic<bool> always{true};
    auto read = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readWithin(fd, buffer, capacity, waitMs);
    };
    auto onLine = [](const std::string& line) { return pld_line_has_hex_shape(line); };
    const bool found =
        listenForLines<kReadBytes>(always, budgetMs, kProbeSliceMs, kAccumulatorMax, kAccumulatorKeep,
                                   kPldMarker, read, onLine) == ListenEnd::Done;
    // Done whether or not the meter was found. The flush comes after it, so bytes that arrived at
    // 9600 baud do not reach the port's next reader.
    restoreSerialSettings(fd, saved);
    flushBoth(fd);
    return found;
}
