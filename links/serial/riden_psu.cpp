/*
 * Drives a power supply over Modbus RTU. The riden functions translate between register words, a
 * status record and command texts without touching the port, while the SerialThread members send
 * requests and wait for replies. Identification comes first, because it sets ridenCurrentScale,
 * which both status decoding and CURR commands use. A poll then goes from request to reply to
 * decodeStatus to storeStatus, and a queued text goes through commandToWrite into a register write
 * that waits for its acknowledgement. Both paths also clear the keypad lock and share the time of
 * the last clearing, which spaces out the ones done by polls.
 */
#include "links/serial/riden_psu.h"

#include <cmath>
#include <cstring>
#include <strings.h>

#include "base/error_log.h"
#include "links/serial/family_common.h"
#include "links/serial/serial_thread.h"
#include "base/number_text.h"
#include "model/riden_modbus.h"
#include "model/steady_clock.h"
#include "platform/fd_wait.h"

namespace riden {

namespace {

constexpr int kVoltageScale = 100;
constexpr int kCurrentScaleFromModel = 0; // the table row's scale comes from the model
constexpr size_t kKeywordMax = 15;
constexpr size_t kRestMax = 111;

// Ties a command keyword to its register. A scale of 0 has two meanings: the OUTP row never uses
// it, while the CURR row falls back to the scale of the identified model.
struct CommandRow {
    const char* keyword;
    Register reg;
    int scale; // 0 for the on/off word of OUTP
    const char* failureText;
};

constexpr CommandRow kCommands[] = {
    {"OUTP", kOutputEnable, 0, "Riden Modbus: OUTP write ack missing or invalid"},
    {"VOLT", kVoltageSet, kVoltageScale, "Riden Modbus: VOLT write ack missing or invalid"},
    {"CURR", kCurrentSet, kCurrentScaleFromModel, "Riden Modbus: CURR write ack missing or invalid"},
};

struct RegulationRow {
    uint16_t value;
    PsuRegulation regulation;
};
constexpr RegulationRow kRegulations[] = {
    {0, PsuRegulation::ConstantVoltage},
    {1, PsuRegulation::ConstantCurrent},
};

// The blanks are spelled out, so neither the locale nor a negative char value can change how a
// command is split.
bool isScanfSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void trimTrailingControls(std::string& text) {
    trimTrailing(text, "\t\n\r ");
}

} // namespace

uint16_t scaledRegister(double value, int scale) {
    const double x = value * scale;
    if (std::isnan(x)) return 0;
    // The upper limit, which also catches infinity, comes before the cast, since converting a
    // double outside the range of uint16_t is undefined. With scale 100, 5.00 gives 500 and 700.0
    // gives 65535.
    if (x >= 65535.0) return 65535;
    const double r = std::round(x);
    if (r < 1.0) return 0;
    return static_cast<uint16_t>(r);
}

// Leaves out untouched when it returns false. A current scale of 0 or less is refused because it
// is used as a divisor.
bool decodeStatus(const uint16_t* registers, size_t count, int currentScale, Status& out) {
    if (!registers || count < kStatusCount || currentScale <= 0) return false;
    // Maps a register number to its place in the reply, which starts at register 4: kVoltageOut,
    // register 10, is at index 6.
    auto reg = [&](Register r) { return registers[r - kStatusFirst]; };
    out.ovp = reg(kProtection) == 1;
    out.ocp = reg(kProtection) == 2;
    // Stays Unknown when the register holds a value that has no row in kRegulations.
    out.regulation = PsuRegulation::Unknown;
    for (const RegulationRow& row : kRegulations) {
        if (reg(kRegulation) == row.value) out.regulation = row.regulation;
    }
    out.outputOn = reg(kOutputEnable) != 0;
    out.voltage = reg(kVoltageOut) / static_cast<double>(kVoltageScale);
    out.current = reg(kCurrentOut) / static_cast<double>(currentScale);
    // The high word is multiplied as a double because the product can exceed a 32-bit int. High 1
    // and low 0 give 655.36 W.
    out.power = (reg(kPowerHigh) * 65536.0 + reg(kPowerLow)) / 100.0;
    out.voltageSetpoint = reg(kVoltageSet) / static_cast<double>(kVoltageScale);
    out.currentSetpoint = reg(kCurrentSet) / static_cast<double>(currentScale);
    return true;
}

void storeStatus(const Status& status, MeterState& state) {
    state.ovpTripped = status.ovp;
    state.ocpTripped = status.ocp;
    state.regulation = static_cast<int32_t>(status.regulation);
    state.outputOn = status.outputOn;
    state.voltage = status.voltage;
    state.current = status.current;
    state.power = status.power;
    state.voltageSetpoint = status.voltageSetpoint;
    state.currentSetpoint = status.currentSetpoint;
    state.setpointsValid = true;
    // Status has no counterpart for this flag, so every stored status clears it.
    state.otpTripped = false;
}

// Writes to out only after a keyword has matched. "VOLT 5.00" splits into "VOLT" and "5.00" and
// becomes value 500 for register 8; "VOLT?" has no second part and is refused.
bool commandToWrite(const char* command, int currentScale, Write& out) {
    if (!command) return false;
    std::string text(command);
    trimTrailingControls(text);
    // Split as "%15s %111[^\n\r]": a keyword of up to 15 non-blank characters,
    // then, after any blanks, the rest of the line.
    size_t p = 0;
    while (p < text.size() && isScanfSpace(text[p]))
        ++p;
    const size_t keywordStart = p;
    while (p < text.size() && !isScanfSpace(text[p]) && p - keywordStart < kKeywordMax)
        ++p;
    const std::string keyword = text.substr(keywordStart, p - keywordStart);
    while (p < text.size() && isScanfSpace(text[p]))
        ++p;
    const size_t restStart = p;
    while (p < text.size() && text[p] != '\n' && text[p] != '\r' && p - restStart < kRestMax)
        ++p;
    std::string rest = text.substr(restStart, p - restStart);
    if (keyword.empty() || rest.empty()) return false;

    for (const CommandRow& row : kCommands) {
        if (::strcasecmp(keyword.c_str(), row.keyword) != 0) continue;
        out.reg = row.reg;
        out.failureText = row.failureText;
        if (row.reg == kOutputEnable) {
            // The rest can end at a line end inside the text, with blanks left before it; they
            // would make the comparison with "ON" fail.
            trimTrailingControls(rest);
            out.value = ::strcasecmp(rest.c_str(), "ON") == 0 ? 1 : 0;
        } else {
            const double value = cStrtod(rest.c_str(), nullptr);
            out.value = scaledRegister(value, row.scale ? row.scale : currentScale);
        }
        return true;
    }
    return false;
}

} // namespace riden

namespace {

constexpr uint8_t kSlave = RidenModbus::kSlaveAddress;
constexpr int kIdentifyMs = 600;
constexpr int kIdentifySliceMs = 60;
constexpr int kPollMs = 450;
constexpr int kPollSliceMs = 50;
constexpr int kAckMs = 300;
constexpr int kAckSliceMs = 50;
constexpr size_t kAckBufferBytes = 16;
constexpr size_t kReplyBufferBytes = 256;
constexpr size_t kPollCapacity = 64;
constexpr int64_t kKeypadRefreshNs = 32LL * 1000 * 1000;
constexpr int kAfterCommandsMs = 15;

// Collects a read-holding reply in a fixed buffer until it parses with at least
// minRegisters (exactly, when exact) or the budget is used up.
template <typename Read>
bool readHoldingReply(const std::atomic<bool>& running, int budgetMs, int sliceMs, Read&& read,
                      uint16_t* registers, size_t capacity, size_t minRegisters, size_t& count) {
    uint8_t reply[kReplyBufferBytes];
    size_t held = 0;
    count = 0;
    auto readMore = [&](int waitMs) -> long {
        if (held == sizeof reply) {
            // Full of bytes that never formed a reply: the budget runs out.
            sleepWhile(running, waitMs);
            return 0;
        }
        return read(reply + held, sizeof reply - held, waitMs);
    };
    // Bytes pile up across reads and the parser sees all of them each time, so a reply may arrive
    // in pieces. A reply with fewer than minRegisters does not end the wait.
    auto take = [&](size_t n) {
        held += n;
        size_t used = 0;
        return RidenModbus::parseRead03Response(reply, held, kSlave, registers, capacity, count, used) &&
               count >= minRegisters;
    };
    // Read errors count as silence: the five-second rule ends a supply that is gone.
    return listenFor(running, budgetMs, sliceMs, ReadErrors::AsSilence, readMore, take) == ListenEnd::Done;
}

} // namespace

bool SerialThread::ridenAbsorbWriteSingleResponse() {
    uint8_t reply[kAckBufferBytes];
    size_t held = 0;
    bool accepted = false;
    // One byte per read, so the wait can end on the last byte of the acknowledgement without
    // taking bytes that follow it.
    auto read = [&](int waitMs) { return readDataWhileRunning(reply + held, 1, waitMs); };
    auto take = [&](size_t n) {
        held += n;
        // Both checks read from the first byte: an exception reply acknowledges too.
        if (held >= 5 && RidenModbus::verifyWrite06Exception(reply, held, kSlave)) accepted = true;
        if (held >= 8 && RidenModbus::verifyWrite06Response(reply, held, kSlave)) accepted = true;
        if (accepted) return true;
        // Returning true here only ends the wait; accepted is still false, so the caller sees a
        // missing acknowledgement.
        if (held >= sizeof reply) {
            flushInput(fd);
            return true;
        }
        return false;
    };
    listenFor(running, kAckMs, kAckSliceMs, ReadErrors::End, read, take);
    return accepted;
}

// True means that the supply answered, which includes an exception reply; it does not prove that
// the register changed.
bool SerialThread::ridenWriteRegister(uint16_t reg, uint16_t value) {
    uint8_t request[8];
    RidenModbus::buildWriteSingle(kSlave, reg, value, request);
    if (!writeRaw(request, sizeof request)) return false;
    return ridenAbsorbWriteSingleResponse();
}

bool SerialThread::ridenWriteRegisterOrLog(uint16_t reg, uint16_t value, const char* failureText) {
    if (ridenWriteRegister(reg, value)) return true;
    // A stop cuts the wait for the acknowledgement short: that is no failure
    // of the supply.
    if (running.load()) logErrorLine(failureText);
    return false;
}

bool SerialThread::ridenTryIdentify() {
    // Drops bytes left from earlier traffic, which would otherwise stand in front of the identity
    // reply.
    flushBoth(fd);
    uint8_t request[8];
    RidenModbus::buildReadHolding(kSlave, riden::kIdentityFirst, riden::kIdentityCount, request);
    if (!writeRaw(request, sizeof request)) return false;
    uint16_t registers[riden::kIdentityCount] = {};
    size_t count = 0;
    auto read = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    if (!readHoldingReply(running, kIdentifyMs, kIdentifySliceMs, read, registers, riden::kIdentityCount,
                          riden::kIdentityCount, count)) {
        return false;
    }
    // Checked before anything is stored, so a device that fails here leaves meterState and the
    // link's Riden members unchanged.
    if (registers[riden::kModel] < riden::kMinModelRegister) return false;
    const std::string id = RidenModbus::makeDeviceIdString(registers);
    meterState.setDeviceIdAndType(id, DeviceType::Psu);
    ridenCurrentScale = RidenModbus::currentCentiScale(registers[riden::kModel]);
    ridenActive = true;
    announceDevice(id, "(type: Riden Modbus PSU)");
    return true;
}

// The result covers the status request and its reply only; a keypad write that fails is logged but
// does not fail the poll.
bool SerialThread::ridenPollOnce() {
    uint8_t request[8];
    RidenModbus::buildReadHolding(kSlave, riden::kStatusFirst, riden::kStatusCount, request);
    if (!writeRaw(request, sizeof request)) return false;
    uint16_t registers[kPollCapacity] = {};
    size_t count = 0;
    auto read = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    if (!readHoldingReply(running, kPollMs, kPollSliceMs, read, registers, kPollCapacity, riden::kStatusCount,
                          count)) {
        return false;
    }
    riden::Status status;
    if (!riden::decodeStatus(registers, count, ridenCurrentScale, status)) return false;
    riden::storeStatus(status, meterState);

    // The supply locks its keypad while it is remote-controlled; clearing the
    // lock on every poll keeps the front panel usable.
    const int64_t now = steadyNowNs();
    if (now - ridenLastKeypadWriteNs >= kKeypadRefreshNs) {
        // Set before the write and whatever its outcome, so a failed clearing is not repeated
        // before 32 ms have passed.
        ridenLastKeypadWriteNs = now;
        ridenWriteRegisterOrLog(riden::kKeypadLock, 0, "Riden Modbus: reg 15 clear from poll failed");
    }
    return true;
}

void SerialThread::ridenUnlockKeypad() {
    ridenWriteRegisterOrLog(riden::kKeypadLock, 0,
                            "Riden Modbus: initial keypad unlock (reg 15) ack missing or invalid");
    ridenLastKeypadWriteNs = steadyNowNs();
}

// Writes the queued commands in order, then unlocks the keypad once for the whole batch instead of
// after each command.
void SerialThread::ridenDrainCommands() {
    // The head is read once, so commands queued during the drain wait for the next call and cannot
    // prolong this one.
    const uint64_t head = commandHead.load();
    bool acknowledged = false;
    // A stop ends the drain: what is left is dropped with the ring at the next start.
    while (commandTail.load() != head && running.load()) {
        const uint64_t tail = commandTail.load();
        riden::Write write;
        if (riden::commandToWrite(commandRing[tail], ridenCurrentScale, write) &&
            ridenWriteRegisterOrLog(write.reg, write.value, write.failureText)) {
            acknowledged = true;
        }
        // The slot is released only after its text has been used. The tail also moves on after a
        // text without a write or an unacknowledged write, so such a command is dropped and does
        // not block those behind it.
        commandTail.store((tail + 1) % kCommandSlots);
    }
    if (!acknowledged) return;
    ridenWriteRegisterOrLog(riden::kKeypadLock, 0,
                            "Riden Modbus: keypad unlock (reg 15) ack missing or invalid");
    // Restarts the 32 ms interval, so a poll that follows at once does not clear the lock again.
    ridenLastKeypadWriteNs = steadyNowNs();
    sleepMs(kAfterCommandsMs);
}
