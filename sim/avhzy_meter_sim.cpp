/*
 * Plays the device end of a meter's serial protocol against a SimPort. Incoming bytes collect in
 * pending_; onReceive either searches them for a text request or cuts them into checksummed frames
 * for handleFrame, depending on the mode. A polled meter answers each poll at once, while a
 * streaming one wants its handshake completed in order before a stream request counts. That
 * request only sets a flag: onTick, which knows the time, opens the window and sends the periodic
 * values.
 */
#include "sim/avhzy_meter_sim.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

constexpr uint8_t kStart = 0xA5;
constexpr uint8_t kEnd = 0x5A;
// Bounds the length field, so a stray start byte followed by a huge length cannot leave the parser
// waiting for it.
constexpr size_t kMaxPayload = 256;
constexpr char kTextRequest[] = "Get Meter Data";
// Differs from the eighth handshake request only in its last byte, so payloads must be compared
// whole.
const Bytes kStreamPayload = {0x01, 0x09, 0x0B, 0x00, 0x64, 0x00, 0x00, 0xF0};
const Bytes kPollPayload = {0x01, 0x00, 0x00, 0x00};
// The requests a C3 wants before it streams, in this order; the first one asks
// for its identity.
const Bytes kHandshake[] = {
    {0x01, 0x07, 0x00, 0x00},
    {0x01, 0x05, 0x02, 0x00, 0x14, 0x00, 0x00, 0x00},
    {0x01, 0x05, 0x03, 0x00, 0x13, 0x00, 0x00, 0x00},
    {0x01, 0x05, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00},
    {0x01, 0x05, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00},
    {0x01, 0x05, 0x09, 0x00, 0x07, 0x00, 0x00, 0x00},
    {0x01, 0x0F, 0x0A, 0x00},
    {0x01, 0x09, 0x0B, 0x00, 0x64, 0x00, 0x00, 0x00},
    {0x01, 0x18, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x10},
};
constexpr size_t kHandshakeSteps = std::size(kHandshake);

void putU32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putF32(Bytes& out, double v) {
    putU32(out, std::bit_cast<uint32_t>(static_cast<float>(v)));
}

// Adds 7 bytes around the payload: start, little-endian length, XOR of the payload alone, end. The
// payload 01 00 00 00 becomes A5 04 00 00 00 01 00 00 00 01 5A.
Bytes framed(const Bytes& payload) {
    Bytes out{kStart};
    putU32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    uint8_t x = 0;
    for (const uint8_t b : payload)
        x ^= b;
    out.push_back(x);
    out.push_back(kEnd);
    return out;
}

} // namespace

AvhzyMeterSim::AvhzyMeterSim(Mode mode, std::string serial, int periodMs)
    : mode_(mode), serial_(std::move(serial)), periodNs_(static_cast<int64_t>(periodMs) * 1000000) {}

Bytes AvhzyMeterSim::valueFrame(bool marked) const {
    Bytes payload = marked ? Bytes{0x04, 0x00, 0x0B, 0x00} : Bytes{0x02, 0x00, 0x00, 0x00};
    putF32(payload, voltage_);
    // The current goes out negated here, unlike in the text reply; the power below keeps the sign
    // of voltage times current.
    putF32(payload, -current_);
    putF32(payload, voltage_ * current_);
    payload.resize(28, 0);
    return framed(payload);
}

Bytes AvhzyMeterSim::identityFrame() const {
    Bytes payload{0x0B, 0x00, 0x09, 0x00};
    // Takes exactly six characters: a longer serial is cut, a shorter one filled with zeros.
    for (size_t i = 0; i < 6; ++i)
        payload.push_back(i < serial_.size() ? static_cast<uint8_t>(serial_[i]) : 0);
    payload.resize(16, 0);
    return framed(payload);
}

void AvhzyMeterSim::onReceive(const uint8_t* data, size_t length, SimPort& port) {
    pending_.insert(pending_.end(), data, data + length);
    if (mode_ == Mode::Ct2) {
        const size_t n = sizeof kTextRequest - 1;
        for (auto it = std::search(pending_.begin(), pending_.end(), kTextRequest, kTextRequest + n);
             it != pending_.end();
             it = std::search(pending_.begin(), pending_.end(), kTextRequest, kTextRequest + n)) {
            // Drops whatever preceded the request too; erasing invalidates the iterator, so the
            // loop searches afresh.
            pending_.erase(pending_.begin(), it + static_cast<long>(n));
            ++textRequests_;
            Bytes reply;
            putF32(reply, voltage_);
            putF32(reply, current_);
            putF32(reply, voltage_ * current_);
            putF32(reply, 0.60); // data line voltages
            putF32(reply, 0.59);
            port.reply(reply);
        }
        // The 16 bytes kept exceed the 13 that an unfinished 14-byte request can span, so one
        // split across calls is still found.
        if (pending_.size() > 64) pending_.erase(pending_.begin(), pending_.end() - 16);
        return;
    }
    // Binary requests: take whole frames, skip anything else a byte at a time.
    for (;;) {
        const auto start = std::find(pending_.begin(), pending_.end(), kStart);
        pending_.erase(pending_.begin(), start);
        if (pending_.size() < 7) return;
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<uint32_t>(pending_[1 + i]) << (8 * i);
        if (n > kMaxPayload) {
            // Gives up only the start byte, since a real frame may begin among the bytes after it.
            pending_.erase(pending_.begin());
            continue;
        }
        // An incomplete frame stays buffered until a later call brings the rest.
        if (pending_.size() < n + 7) return;
        Bytes payload(pending_.begin() + 5, pending_.begin() + 5 + n);
        uint8_t x = 0;
        for (const uint8_t b : payload)
            x ^= b;
        if (pending_[5 + n] != x || pending_[6 + n] != kEnd) {
            pending_.erase(pending_.begin());
            continue;
        }
        pending_.erase(pending_.begin(), pending_.begin() + 7 + n);
        handleFrame(payload, port);
    }
}

void AvhzyMeterSim::handleFrame(const Bytes& payload, SimPort& port) {
    if (mode_ == Mode::Polled) {
        if (payload == kPollPayload) {
            ++pollRequests_;
            port.reply(valueFrame(false));
            ++valueFramesSent_;
        }
        return;
    }
    if (payload == kStreamPayload && handshakeStep_ == kHandshakeSteps) {
        ++streamRequests_;
        streamRequested_ = true; // the window opens on the next tick
        return;
    }
    // The next request of the handshake, or its first one starting it over.
    if (handshakeStep_ < kHandshakeSteps && payload == kHandshake[handshakeStep_]) {
        ++handshakeStep_;
    } else if (payload == kHandshake[0]) {
        handshakeStep_ = 1;
    } else {
        // Anything out of order, an early stream request included, sends the handshake back to its
        // beginning.
        ++refusedFrames_;
        handshakeStep_ = 0;
        return;
    }
    ++handshakeFrames_;
    if (handshakeStep_ == 1) {
        port.reply(identityFrame());
        return;
    }
    // The other requests are acknowledged with a short frame the link skips.
    port.reply(framed(Bytes{0x02, payload[1], 0x00, 0x00}));
}

void AvhzyMeterSim::onTick(SimPort& port, int64_t nowNs) {
    if (mode_ != Mode::Streaming) return;
    if (streamRequested_) {
        streamRequested_ = false;
        streamUntilNs_ = nowNs + static_cast<int64_t>(kStreamWindowMs) * 1000000;
    }
    if (nowNs >= streamUntilNs_) return;
    // Zero means no value sent yet. Spacing counts from the actual last send: with a 10 ms period
    // and ticks every 4 ms, values go out 12 ms apart.
    if (lastValueNs_ != 0 && nowNs - lastValueNs_ < periodNs_) return;
    lastValueNs_ = nowNs;
    port.reply(valueFrame(true));
    ++valueFramesSent_;
}

} // namespace sim
