/*
 * Takes bulk messages apart and feeds their text to an instrument model, whose replies pile up in
 * one string. A later request cuts its share from that string, passes it through the faults and
 * queues it with the time it becomes ready; bulkIn hands it over once that time has come. The
 * class reads no clock itself, so its callers must pass nowNs from one steady clock throughout.
 * The descriptor encoder at the end stands apart and keeps no state.
 */
#include "sim/usbtmc_meter_sim.h"

#include <algorithm>

#include "sim/scpi_dmm_sim.h"

namespace sim {

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr uint8_t kDevDepMsgOut = 1;
constexpr uint8_t kRequestDevDepMsgIn = 2;
constexpr uint8_t kEndOfMessage = 0x01;
constexpr uint8_t kInterruptIn = 0x83;
constexpr uint8_t kBulk = 0x02;
constexpr uint8_t kInterrupt = 0x03;
constexpr uint16_t kBulkMaxPacket = 64;
constexpr uint16_t kInterruptMaxPacket = 8;
constexpr uint8_t kInterruptIntervalMs = 10;

// Widening each byte before its shift keeps a top byte of 0x80 or more out of the sign bit of int.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

} // namespace

UsbtmcMeterSim::UsbtmcMeterSim(std::unique_ptr<Instrument> scpi, uint16_t vendorId, uint16_t productId)
    : scpi_(std::move(scpi)), vendorId_(vendorId), productId_(productId) {
    // The sink captures this, so the object must stay at its address while collector_ can call it.
    collector_.setReplySink([this](const uint8_t* data, size_t length) {
        output_.append(reinterpret_cast<const char*>(data), length);
    });
}

UsbDeviceDescriptor UsbtmcMeterSim::deviceDescriptor() const {
    return {vendorId_, productId_, 1};
}

std::vector<UsbConfigDescriptor> UsbtmcMeterSim::configs() const {
    UsbAltSettingDescriptor usbtmc;
    usbtmc.interfaceClass = 0xFE;
    usbtmc.interfaceSubClass = 0x03;
    usbtmc.interfaceProtocol = 0x01;
    usbtmc.endpoints = {{kBulkOut, kBulk}, {kBulkIn, kBulk}, {kInterruptIn, kInterrupt}};
    UsbConfigDescriptor config;
    config.configurationValue = 1;
    config.interfaces = {UsbInterfaceDescriptor{{usbtmc}}};
    return {config};
}

bool UsbtmcMeterSim::bulkOut(const uint8_t* data, size_t length, int64_t nowNs) {
    // Refusal comes before any check or count, so the same transfer can be offered again without
    // being recorded twice.
    if (nowNs < outRefusedUntilNs_) return false;
    // The length test must stay first: every field read below lies within the 12 header bytes.
    // USBTMC does not allow a tag of 0. A malformed message still returns true, since it was taken
    // and must not be sent again.
    if (length < kHeaderBytes || data[2] != static_cast<uint8_t>(~data[1]) || data[1] == 0) {
        ++malformed_;
        return true;
    }
    if (data[0] == kRequestDevDepMsgIn) {
        if (length != kHeaderBytes) ++malformed_;
        ++requests_;
        answerRequest(data[1], le32(data + 4), nowNs);
        return true;
    }
    const uint32_t size = le32(data + 4);
    // The size is checked against the space after the header first, as the unsigned subtraction
    // for the padding would wrap otherwise. Six bytes of text make 12 + 6 = 18, sent as 20, which
    // leaves 2 bytes of padding. Text split over several messages is not taken, hence the
    // end-of-message test.
    if (data[0] != kDevDepMsgOut || length % 4 != 0 || size > length - kHeaderBytes ||
        length - kHeaderBytes - size > 3 || !(data[8] & kEndOfMessage)) {
        ++malformed_;
        return true;
    }
    const std::string text(reinterpret_cast<const char*>(data + kHeaderBytes), size);
    if (!refuseMarker_.empty() && text.find(refuseMarker_) != std::string::npos) {
        // Cleared at once, so the retry of this transfer goes through when the time is up.
        refuseMarker_.clear();
        outRefusedUntilNs_ = nowNs + static_cast<int64_t>(refuseMs_) * 1'000'000;
        return false;
    }
    texts_.push_back(text);
    scpi_->onReceive(data + kHeaderBytes, size, collector_);
    return true;
}

void UsbtmcMeterSim::answerRequest(uint8_t tag, uint32_t maxBytes, int64_t nowNs) {
    // Nothing to say: the request goes unanswered and the host's read times out.
    if (output_.empty()) return;
    // A reply longer than maxBytes goes out in parts: with 100 bytes waiting and a limit of 64,
    // this request gets 64 and the next 36. The bytes leave output_ before the faults are applied,
    // so a lost answer cannot be asked for again.
    const size_t n = std::min<size_t>(maxBytes, output_.size());
    const std::string payload = output_.substr(0, n);
    output_.erase(0, n);

    // Lost answers count too: with dropEveryNth at 3, answers 3, 6 and 9 vanish.
    const size_t answer = ++answers_;
    const bool lost = faults_.silent || (faults_.dropEveryNth > 0 && answer % faults_.dropEveryNth == 0) ||
                      lostAnswers_ > 0;
    if (lostAnswers_ > 0) --lostAnswers_;
    if (lost) return;

    Bytes message(kHeaderBytes, 0);
    message[0] = kRequestDevDepMsgIn;
    message[1] = tag;
    message[2] = static_cast<uint8_t>(~tag);
    for (int i = 0; i < 4; ++i)
        message[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    // Relies on the erase above: only the part that empties output_ is marked as the last.
    message[8] = output_.empty() ? kEndOfMessage : 0;
    message.insert(message.end(), payload.begin(), payload.end());
    // Rounds up to a multiple of 4, so 12 + 5 = 17 becomes 20, while the size field keeps the
    // unpadded 5.
    message.resize((message.size() + 3) & ~static_cast<size_t>(3), 0);
    // The noise covers the header as well, so tag and size are lost with the text.
    if (faults_.garbage || garbledAnswers_ > 0) message = noise(message.size());
    if (garbledAnswers_ > 0) --garbledAnswers_;

    int delayMs = faults_.replyDelayMs;
    if (delayedAnswers_ > 0) {
        delayMs += delayMs_;
        --delayedAnswers_;
    }
    // The IN pipe is a queue: nothing overtakes an answer that is late.
    int64_t readyNs = nowNs + static_cast<int64_t>(delayMs) * 1'000'000;
    // If the answer before is ready at 500 ms, one that would be ready at 120 ms waits until 500
    // too.
    if (!in_.empty()) readyNs = std::max(readyNs, in_.back().readyNs);
    in_.push_back({std::move(message), readyNs});
}

bool UsbtmcMeterSim::bulkIn(int64_t nowNs, Bytes& message) {
    if (in_.empty() || in_.front().readyNs > nowNs) return false;
    message = std::move(in_.front().bytes);
    in_.pop_front();
    return true;
}

int64_t UsbtmcMeterSim::nextInReadyNs() const {
    return in_.empty() ? kNever : in_.front().readyNs;
}

// Scripted faults, recorded texts and counters are kept.
void UsbtmcMeterSim::reset() {
    in_.clear();
    output_.clear();
    outRefusedUntilNs_ = 0;
}

// Replaces what is left of an earlier script instead of adding to it; delayMs comes on top of the
// standing replyDelayMs.
void UsbtmcMeterSim::delayAnswers(int count, int delayMs) {
    delayedAnswers_ = count;
    delayMs_ = delayMs;
}

void UsbtmcMeterSim::loseAnswers(int count) {
    lostAnswers_ = count;
}

void UsbtmcMeterSim::garbleAnswers(int count) {
    garbledAnswers_ = count;
}

void UsbtmcMeterSim::refuseOutCarrying(std::string marker, int refuseMs) {
    refuseMarker_ = std::move(marker);
    refuseMs_ = refuseMs;
}

Bytes UsbtmcMeterSim::noise(size_t length) {
    Bytes bytes(length);
    for (uint8_t& b : bytes) {
        // The state carries on between calls, so successive answers differ while a whole run is
        // repeatable. The top byte is taken because the low bits of such a generator repeat
        // quickly.
        noise_ = noise_ * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(noise_ >> 24);
    }
    return bytes;
}

std::unique_ptr<UsbtmcMeterSim> makeSiglentSdm3065xUsbtmc() {
    ScpiDmmConfig config;
    config.identity = "Siglent Technologies,SDM3065X,SDM36GBQ6R0456,3.01.01.10";
    auto meter = std::make_unique<ScpiDmmSim>(config);
    meter->setValue(4.2315);
    return std::make_unique<UsbtmcMeterSim>(std::move(meter), 0xF4EC, 0x1206);
}

Bytes encodeUsbDescriptorSet(const UsbDeviceDescriptor& device,
                             const std::vector<UsbConfigDescriptor>& configs) {
    // Length 18, type 1, USB 2.00 with the low byte first, class left to the interfaces, 64-byte
    // packets on endpoint 0.
    Bytes out = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    put16(out, device.vendorId);
    put16(out, device.productId);
    out.insert(out.end(), {0x00, 0x01, 1, 2, 3, static_cast<uint8_t>(configs.size())});
    for (const UsbConfigDescriptor& config : configs) {
        Bytes body;
        for (const UsbInterfaceDescriptor& iface : config.interfaces) {
            for (const UsbAltSettingDescriptor& alt : iface.altSettings) {
                body.insert(body.end(), {9, 4, alt.interfaceNumber, alt.alternateSetting,
                                         static_cast<uint8_t>(alt.endpoints.size()), alt.interfaceClass,
                                         alt.interfaceSubClass, alt.interfaceProtocol, 0});
                for (const UsbEndpointDescriptor& e : alt.endpoints) {
                    const bool interrupt = (e.attributes & 0x03) == kInterrupt;
                    body.insert(body.end(), {7, 5, e.address, e.attributes});
                    put16(body, interrupt ? kInterruptMaxPacket : kBulkMaxPacket);
                    body.push_back(interrupt ? kInterruptIntervalMs : 0);
                }
            }
        }
        out.insert(out.end(), {9, 2});
        // The total covers this 9-byte header and all that is nested in it, so the body is built
        // first. One interface with three endpoints gives 9 + 9 + 3 * 7 = 39.
        put16(out, static_cast<uint16_t>(9 + body.size()));
        // 0xC0 means self-powered; the 50 counts units of 2 mA, so 100 mA.
        out.insert(out.end(),
                   {static_cast<uint8_t>(config.interfaces.size()), config.configurationValue, 0, 0xC0, 50});
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

} // namespace sim
