/*
 * Plays the meter's side of the link from two entry points. onReceive gathers bytes in pending_
 * until a whole packet with a matching XOR is there and passes it to handle, which answers or sets
 * streaming_. onTick reads that flag and sends the present current and voltage once a period has
 * passed. What they send is framed by packet, so the outgoing header is laid out in one place.
 */
#include "sim/qianli_meter_sim.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr uint8_t kStart = 0xDA;
constexpr size_t kHeader = 8;
constexpr size_t kInformationPayload = 92;
constexpr size_t kModelAt = 24;
constexpr size_t kSerialAt = 68;
constexpr size_t kFieldBytes = 24;

Bytes packet(uint8_t command, uint8_t subcommand, const Bytes& payload) {
    uint8_t x = 0;
    for (const uint8_t b : payload)
        x ^= b;
    const uint8_t header[kHeader] = {kStart,
                                     static_cast<uint8_t>(payload.size() & 0xFF),
                                     static_cast<uint8_t>(payload.size() >> 8),
                                     command,
                                     subcommand,
                                     0,
                                     0,
                                     x};
    Bytes out(header, header + kHeader);
    out.resize(kHeader + payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + kHeader);
    return out;
}

void putU32Be(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The payload must already hold the whole field. Text over 24 bytes is cut and shorter text leaves
// the zeros behind it. The serial field ends at 68 + 24 = 92, exactly the payload's end.
void putField(Bytes& payload, size_t at, const std::string& text) {
    for (size_t i = 0; i < text.size() && i < kFieldBytes; ++i)
        payload[at + i] = static_cast<uint8_t>(text[i]);
}

} // namespace

QianliMeterSim::QianliMeterSim() : QianliMeterSim(Options{}) {}

// streaming_ is read from options_, not from the parameter, which has been moved from by then.
// This needs options_ declared before streaming_ in the class.
QianliMeterSim::QianliMeterSim(Options options)
    : options_(std::move(options)), streaming_(options_.streaming) {}

Bytes QianliMeterSim::informationPacket() const {
    Bytes payload(kInformationPayload, 0);
    payload[0] = 0x03; // protocol and hardware revisions
    payload[1] = 0x01;
    putField(payload, kModelAt, options_.model);
    putField(payload, kSerialAt, options_.serial);
    return packet(1, 4, payload);
}

void QianliMeterSim::onReceive(const uint8_t* data, size_t length, SimPort& port) {
    pending_.insert(pending_.end(), data, data + length);
    for (;;) {
        pending_.erase(pending_.begin(), std::find(pending_.begin(), pending_.end(), kStart));
        if (pending_.size() < kHeader) return;
        const size_t n = pending_[1] | (static_cast<size_t>(pending_[2]) << 8);
        // A length above 256 is taken as a false start: a stray DA followed by FF FF would
        // otherwise make the loop wait for 65535 bytes.
        if (n > 256) {
            pending_.erase(pending_.begin());
            continue;
        }
        if (pending_.size() < kHeader + n) return;
        Bytes payload(pending_.begin() + kHeader, pending_.begin() + static_cast<long>(kHeader + n));
        uint8_t x = 0;
        for (const uint8_t b : payload)
            x ^= b;
        const uint8_t command = pending_[3];
        const uint8_t subcommand = pending_[4];
        const bool good = x == pending_[7];
        // After a bad XOR only the start byte goes, so a packet that begins inside the rejected
        // bytes is still found.
        pending_.erase(pending_.begin(),
                       good ? pending_.begin() + static_cast<long>(kHeader + n) : pending_.begin() + 1);
        if (good) handle(command, subcommand, payload, port);
    }
}

void QianliMeterSim::handle(uint8_t command, uint8_t subcommand, const Bytes& payload, SimPort& port) {
    if (command == 1 && subcommand == 1) {
        ++helloRequests_;
        if (options_.answerHello) port.reply(packet(1, 1, Bytes{'A', '3', 0x01, 0x00}));
    } else if (command == 1 && subcommand == 4) {
        ++informationRequests_;
        if (options_.answerInformation) port.reply(informationPacket());
    } else if (command == 4 && subcommand == 5) {
        // An empty payload counts as a stop request.
        const bool on = !payload.empty() && payload[0] == 0x00;
        if (on) {
            ++streamOnRequests_;
        } else {
            ++stopRequests_;
        }
        streaming_ = on;
    }
}

void QianliMeterSim::onTick(SimPort& port, int64_t nowNs) {
    if (!streaming_) return;
    const int64_t periodNs = static_cast<int64_t>(options_.periodMs) * 1000000;
    // 0 stands for nothing sent yet, so the first streaming tick sends at once.
    if (lastSentNs_ != 0 && nowNs - lastSentNs_ < periodNs) return;
    lastSentNs_ = nowNs;
    Bytes payload;
    // 1.5 A becomes 15000 and goes out as 00 00 3A 98; 9.012 V becomes 9012. The sign is dropped.
    putU32Be(payload, static_cast<uint32_t>(std::lround(std::fabs(current_) * 10000.0)));
    putU32Be(payload, static_cast<uint32_t>(std::lround(std::fabs(voltage_) * 1000.0)));
    port.reply(packet(4, 5, payload));
    ++measurementsSent_;
    if (options_.informationEvery > 0 &&
        measurementsSent_ % static_cast<size_t>(options_.informationEvery) == 0) {
        port.reply(informationPacket());
    }
}

} // namespace sim
