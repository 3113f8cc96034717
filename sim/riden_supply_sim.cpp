/*
 * Answers Modbus requests from one register array that also holds the state of the modelled
 * supply. onReceive finds valid frames in the byte stream, and handleRequest checks each, then
 * reads or stores registers and replies, or leaves the refusal to sendException. A stored write
 * passes through onRegisterWritten to updateOutput, which derives the measured registers from the
 * set points, the switch and the load. Code that changes one of those inputs has to run
 * updateOutput afterwards, or reads return old measurements.
 */
#include "sim/riden_supply_sim.h"

#include <cassert>
#include <cmath>

#include "model/riden_modbus.h"

namespace sim {

namespace {

constexpr size_t kRequestBytes = 8; // both requests this supply understands are 8 bytes
constexpr uint8_t kReadHolding = 0x03;
constexpr uint8_t kWriteSingle = 0x06;
constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalAddress = 0x02;
constexpr uint8_t kIllegalValue = 0x03;
constexpr uint16_t kMaxReadCount = 125; // the Modbus limit for one read

uint16_t bigEndianAt(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Call this last, since the CRC covers only what the frame holds so far. Its low byte goes first,
// unlike the register values, which are sent high byte first.
void appendCrc(Bytes& frame) {
    const uint16_t crc = RidenModbus::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

} // namespace

RidenSupplySim::RidenSupplySim(uint8_t slaveAddress) : slave_(slaveAddress) {
    // The model has to be stored before currentScale() is used below: 60062 gives 1000, so the
    // current set point reads 1.000 A.
    setIdentity(60062, 12345, 136);
    registers_[kVoltageSetRegister] = 500;
    registers_[kCurrentSetRegister] = static_cast<uint16_t>(currentScale());
    updateOutput();
}

int RidenSupplySim::currentScale() const {
    const uint16_t model = registers_[kModelRegister];
    return model >= 60060 && model < 60070 ? 1000 : 100;
}

void RidenSupplySim::setLoadOhms(double ohms) {
    assert(ohms > 0.0 && "a load needs a resistance above 0");
    loadOhms_ = ohms;
    updateOutput();
}

// Code 0 only clears the trip; an output that was switched off stays off.
void RidenSupplySim::tripProtection(uint16_t code) {
    registers_[kProtectionRegister] = code;
    if (code != 0) registers_[kOutputRegister] = 0;
    updateOutput();
}

// updateOutput is private, so an override has to call this one to keep the measured registers and
// writes_ up to date.
void RidenSupplySim::onRegisterWritten(uint16_t reg, uint16_t value) {
    writes_.push_back({reg, value});
    // Switching the output on clears a protection trip, as on the front panel.
    if (reg == kOutputRegister && value != 0) registers_[kProtectionRegister] = 0;
    updateOutput();
}

// With 5.00 V set, a 1.000 A limit and 10 ohms, the load draws 0.5 A and the registers read 500,
// 500 and 250 (2.50 W). With 2 ohms it would draw 2.5 A, so the current is held at 1 A, the
// voltage falls to 2.00 V and the regulation becomes 1.
void RidenSupplySim::updateOutput() {
    const int scale = currentScale();
    double volts = 0.0;
    double amps = 0.0;
    uint16_t regulation = 0; // constant voltage
    if (registers_[kOutputRegister] != 0) {
        volts = registers_[kVoltageSetRegister] / 100.0;
        amps = volts / loadOhms_;
        const double limit = registers_[kCurrentSetRegister] / static_cast<double>(scale);
        if (amps > limit) {
            amps = limit;
            volts = limit * loadOhms_;
            regulation = 1; // constant current
        }
    }
    registers_[kVoltageOutRegister] = static_cast<uint16_t>(std::lround(volts * 100.0));
    registers_[kCurrentOutRegister] = static_cast<uint16_t>(std::lround(amps * scale));
    const auto centiWatts = static_cast<uint32_t>(std::lround(volts * amps * 100.0));
    registers_[kPowerHighRegister] = static_cast<uint16_t>(centiWatts >> 16);
    registers_[kPowerLowRegister] = static_cast<uint16_t>(centiWatts & 0xFFFF);
    registers_[kRegulationRegister] = regulation;
}

void RidenSupplySim::setIdentity(uint16_t modelRegister, uint32_t serial, uint16_t firmwareHundredths) {
    registers_[kModelRegister] = modelRegister;
    registers_[kSerialHighRegister] = static_cast<uint16_t>(serial >> 16);
    registers_[kSerialLowRegister] = static_cast<uint16_t>(serial & 0xFFFF);
    registers_[kFirmwareRegister] = firmwareHundredths;
}

// Stores the value alone: nothing is recomputed or added to writes_, so a changed set point shows
// in the measured registers only after the next updateOutput.
void RidenSupplySim::setRegister(uint16_t reg, uint16_t value) {
    assert(reg < kRegisterCount && "register outside the simulated file");
    registers_[reg] = value;
}

uint16_t RidenSupplySim::registerValue(uint16_t reg) const {
    assert(reg < kRegisterCount && "register outside the simulated file");
    return registers_[reg];
}

void RidenSupplySim::refuse(uint16_t reg) {
    refused_.push_back(reg);
}

bool RidenSupplySim::refuses(uint16_t first, uint16_t count) const {
    for (const uint16_t reg : refused_) {
        // The first test is needed because the subtraction is signed: register 3 against a read
        // from 8 gives -5, which is below the count.
        if (reg >= first && reg - first < count) return true;
    }
    return false;
}

void RidenSupplySim::onReceive(const uint8_t* data, size_t length, SimPort& port) {
    pending_.insert(pending_.end(), data, data + length);
    // Real RTU framing goes by line silence; here a frame is eight bytes for
    // this slave with a good CRC, and anything else is skipped a byte at a time.
    size_t pos = 0;
    while (pending_.size() - pos >= kRequestBytes) {
        const uint8_t* frame = pending_.data() + pos;
        const uint16_t crc = RidenModbus::crc16(frame, 6);
        if (frame[0] != slave_ || frame[6] != (crc & 0xFF) || frame[7] != (crc >> 8)) {
            ++pos;
            continue;
        }
        // frame points into pending_, so the handled bytes are erased only after the loop. Fewer
        // than eight bytes left over wait for the next call.
        handleRequest(frame, port);
        pos += kRequestBytes;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pos));
}

void RidenSupplySim::handleRequest(const uint8_t* frame, SimPort& port) {
    const uint8_t function = frame[1];
    const uint16_t first = bigEndianAt(frame + 2);
    const uint16_t second = bigEndianAt(frame + 4);
    // The front panel locks while the supply is remote-controlled.
    const bool unlocking = function == kWriteSingle && first == kKeypadLockRegister && second == 0;
    // Set before the reply is built, so a read that covers the lock register already sees 1.
    // Requests that end in an exception lock it too.
    if (!unlocking) registers_[kKeypadLockRegister] = 1;
    if (function == kReadHolding) {
        ++readRequests_;
        if (second == 0 || second > kMaxReadCount) return sendException(function, kIllegalValue, port);
        // A read of 10 registers from 250 would end at 260, past the 256 there are, and is refused
        // whole.
        if (static_cast<size_t>(first) + second > kRegisterCount || refuses(first, second))
            return sendException(function, kIllegalAddress, port);
        Bytes reply = {slave_, kReadHolding, static_cast<uint8_t>(second * 2)};
        for (uint16_t i = 0; i < second; ++i) {
            reply.push_back(static_cast<uint8_t>(registers_[first + i] >> 8));
            reply.push_back(static_cast<uint8_t>(registers_[first + i] & 0xFF));
        }
        appendCrc(reply);
        port.reply(reply);
        return;
    }
    if (function == kWriteSingle) {
        ++writeRequests_;
        if (first >= kRegisterCount || refuses(first, 1))
            return sendException(function, kIllegalAddress, port);
        // The value must be stored before the hook runs, as updateOutput reads it from the array.
        // A write to a measured register is overwritten there, yet the echo still repeats the
        // request.
        registers_[first] = second;
        onRegisterWritten(first, second);
        port.reply(frame, kRequestBytes); // the echo
        return;
    }
    sendException(function, kIllegalFunction, port);
}

void RidenSupplySim::sendException(uint8_t function, uint8_t code, SimPort& port) {
    ++exceptionsSent_;
    // The high bit marks the refusal: a failed read, 0x03, comes back as 0x83.
    Bytes reply = {slave_, static_cast<uint8_t>(function | 0x80), code};
    appendCrc(reply);
    port.reply(reply);
}

} // namespace sim
