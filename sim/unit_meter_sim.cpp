/*
 * Plays the serial side of several UNI-T meters. Those that take requests collect the host's bytes
 * in a RequestReader, take whole frames from it and compare each payload with the known requests;
 * answers are appended to the caller's buffer. Readings sent unasked come from tick, spaced by the
 * stream period. Each reading is built from value_ and the overload option. The two frame builders
 * near the end add header, length and checksum for all but the UT8802, which assembles its own
 * frame.
 */
#include "sim/unit_meter_sim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/number_text.h"
#include "links/usb/unit_meter_protocols.h"
#include "model/byte_window.h"

namespace sim {

namespace {

constexpr int64_t kStreamForNs = 5'000'000'000; // a stream request keeps the UT171/UT181A going this long

// Writes the float's bits low byte first, whatever the byte order of the machine: 1.0 (0x3F800000)
// becomes 00 00 80 3F. The caller must have sized p to hold four bytes from at.
void putFloat(Bytes& p, size_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i)
        p[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// The request is a whole frame and the payload only its middle, so the header (3 bytes in a short
// frame, 4 in a long one) and the two checksum bytes are left out. The size test comes first and
// keeps memcmp within the request.
bool sameRequest(const Bytes& payload, const uint8_t* request, size_t requestLength, size_t header) {
    return payload.size() == requestLength - header - 2 &&
           std::memcmp(payload.data(), request + header, payload.size()) == 0;
}

// Collects what the host sends and takes whole frames of one format from it.
class RequestReader {
  public:
    void add(const uint8_t* data, size_t length) {
        // Bytes beyond the free space are dropped, so count_ never passes the end of the buffer.
        const size_t n = std::min(length, sizeof buffer_ - count_);
        std::memcpy(buffer_ + count_, data, n);
        count_ += n;
    }
    bool takeShort(Bytes& payload) { return unitTakeShortFrame(buffer_, count_, payload); }
    bool takeLong(Bytes& payload) { return ut880TakeFrame(buffer_, count_, payload); }
    void clear() { count_ = 0; }

  private:
    uint8_t buffer_[512];
    size_t count_ = 0;
};

// The UT61E+: answers the name request with its name and the measurement
// request with a 14-byte reading: function, range, seven display characters,
// five status bytes.
class Ut61PlusSim : public UartMeter {
  public:
    explicit Ut61PlusSim(UnitMeterOptions o) : options_(o) {}
    void receive(const uint8_t* data, size_t length, Bytes& out) override {
        reader_.add(data, length);
        Bytes payload;
        // One delivery can hold several requests, so frames are taken until none is left, and the
        // answers queue up in out in the same order.
        while (reader_.takeShort(payload)) {
            if (sameRequest(payload, kUnitNameRequest, sizeof kUnitNameRequest, 3)) {
                if (options_.answersName) append(out, unitShortFrame(Bytes{'U', 'T', '6', '1', 'E', '+'}));
            } else if (sameRequest(payload, kUnitMeasurementRequest, sizeof kUnitMeasurementRequest, 3)) {
                append(out, unitShortFrame(measurement()));
                ++sent_;
            }
        }
    }
    void reset() override { reader_.clear(); }
    uint64_t readingsSent() const override { return sent_; }

  private:
    static void append(Bytes& out, const Bytes& frame) { out.insert(out.end(), frame.begin(), frame.end()); }
    Bytes measurement() const {
        Bytes p(14, 0);
        p[0] = 2;    // volts DC
        p[1] = 0x31; // range 1
        char display[16];
        // Seven characters wide with four decimals: 1.5 gives a space and then 1.5000. Just the
        // first seven are copied into the frame, without the terminator.
        cSnprintf(display, sizeof display, "%7.4f", value_);
        if (options_.overload) std::memcpy(display, "   OL  ", 7);
        std::memcpy(p.data() + 2, display, 7);
        return p;
    }
    UnitMeterOptions options_;
    RequestReader reader_;
    uint64_t sent_ = 0;
};

// The UT171 and UT181A: a name message for their request, a stream of
// measurements for a while after the stream request.
class Ut17xSim : public UartMeter {
  public:
    Ut17xSim(bool ut181, UnitMeterOptions o) : ut181_(ut181), options_(o) {}
    void receive(const uint8_t* data, size_t length, Bytes& out) override {
        reader_.add(data, length);
        Bytes payload;
        const uint8_t* request = ut181_ ? kUt181Request : kUt171Request;
        const size_t requestLength = ut181_ ? sizeof kUt181Request : sizeof kUt171Request;
        const uint8_t* stream = ut181_ ? kUt181StreamRequest : kUt171StreamRequest;
        while (reader_.takeLong(payload)) {
            if (sameRequest(payload, request, requestLength, 4)) {
                if (options_.answersName) {
                    Bytes name = {0x72, static_cast<uint8_t>(ut181_ ? 0x16 : 0x11)};
                    const char* text = ut181_ ? "UT181A     " : "UT171B     ";
                    name.insert(name.end(), text, text + 11);
                    appendLong(out, name);
                } else {
                    // With answersName off, the same request gets a reading instead of a name.
                    appendLong(out, measurement());
                }
            } else if (sameRequest(payload, stream, sizeof kUt171StreamRequest, 4)) {
                // No clock is passed in here, so -1 marks the stream as asked for and tick turns
                // it into an end time. A repeated request starts the five seconds afresh.
                streamUntilNs_ = -1; // set on the next tick
            }
        }
    }
    void tick(int64_t nowNs, Bytes& out) override {
        if (streamUntilNs_ == -1) streamUntilNs_ = nowNs + kStreamForNs;
        // At most one reading goes out per call. lastNs_ takes the current time, so readings
        // missed by a late tick are not made up.
        if (nowNs >= streamUntilNs_ || nowNs - lastNs_ < options_.streamPeriodMs * 1'000'000LL) return;
        lastNs_ = nowNs;
        appendLong(out, measurement());
        ++sent_;
    }
    void reset() override {
        reader_.clear();
        // Zero is an end time that a clock at zero or later has already reached, so nothing
        // streams until the next stream request.
        streamUntilNs_ = 0;
    }
    uint64_t readingsSent() const override { return sent_; }

  private:
    static void appendLong(Bytes& out, const Bytes& payload) {
        const Bytes frame = unitLongFrame(payload);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    // In both layouts the format byte directly follows the float: bytes 6 to 9 and then 10 for the
    // UT181A, with eight characters of unit after it, and bytes 5 to 8 and then 9 for the UT171.
    // Moving one means moving the other.
    Bytes measurement() const {
        const uint8_t format = options_.overload ? 0x41 : 0x40; // four decimals; overload code 1
        if (ut181_) {
            Bytes p(19, 0);
            p[0] = 0x02;
            putFloat(p, 6, static_cast<float>(value_));
            p[10] = format;
            std::memcpy(p.data() + 11, "VDC     ", 8);
            return p;
        }
        Bytes p(12, 0);
        p[0] = 0x02;
        p[3] = 0x01;
        putFloat(p, 5, static_cast<float>(value_));
        p[9] = format;
        p[10] = 0; // volts DC
        return p;
    }
    bool ut181_;
    UnitMeterOptions options_;
    RequestReader reader_;
    int64_t streamUntilNs_ = 0;
    int64_t lastNs_ = 0;
    uint64_t sent_ = 0;
};

// The UT8804E answers each request with one measurement: function 0x11 (volts
// DC) and the value as a float.
class Ut8804Sim : public UartMeter {
  public:
    explicit Ut8804Sim(UnitMeterOptions o) : options_(o) {}
    void receive(const uint8_t* data, size_t length, Bytes& out) override {
        reader_.add(data, length);
        Bytes payload;
        while (reader_.takeLong(payload)) {
            if (!sameRequest(payload, kUt8804Request, sizeof kUt8804Request, 4)) continue;
            Bytes p(10, 0);
            p[0] = 0x02;
            // Overload changes this byte alone; the float still carries value_.
            p[4] = options_.overload ? 0xC1 : 0x11;
            putFloat(p, 6, static_cast<float>(value_));
            const Bytes frame = unitLongFrame(p);
            out.insert(out.end(), frame.begin(), frame.end());
            ++sent_;
        }
    }
    void reset() override { reader_.clear(); }
    uint64_t readingsSent() const override { return sent_; }

  private:
    UnitMeterOptions options_;
    RequestReader reader_;
    uint64_t sent_ = 0;
};

// The UT8802 streams 8-byte frames by itself: function 3 (volts DC), five BCD
// digits with the decimal point, flags, check byte.
class Ut8802Sim : public UartMeter {
  public:
    explicit Ut8802Sim(UnitMeterOptions o) : options_(o) {}
    void receive(const uint8_t*, size_t, Bytes&) override {}
    void tick(int64_t nowNs, Bytes& out) override {
        if (nowNs - lastNs_ < options_.streamPeriodMs * 1'000'000LL) return;
        lastNs_ = nowNs;
        const double magnitude = value_ < 0 ? -value_ : value_;
        // The sign travels in the flags, so the digits come from the magnitude: 1.2345 gives
        // 12345. The remainder keeps five digits, so that each one fits in half a byte.
        const long digits = std::lround(magnitude * 1e4) % 100000; // d.dddd
        uint8_t f[8] = {0xAC, 0x03, 0, 0, 0, 4, 0, 0};
        const int d[5] = {static_cast<int>(digits / 10000), static_cast<int>(digits / 1000 % 10),
                          static_cast<int>(digits / 100 % 10), static_cast<int>(digits / 10 % 10),
                          static_cast<int>(digits % 10)};
        // The digits are packed from the highest byte down, the first one alone: 12345 gives f[4]
        // = 0x01, f[3] = 0x23 and f[2] = 0x45.
        f[4] = static_cast<uint8_t>(d[0]);
        f[3] = static_cast<uint8_t>(d[1] << 4 | d[2]);
        f[2] = static_cast<uint8_t>(d[3] << 4 | d[4]);
        f[6] = static_cast<uint8_t>((value_ < 0 ? 0x80 : 0) | (options_.overload ? 0x40 : 0));
        unsigned sum = 0;
        for (int i = 0; i < 7; ++i)
            sum += f[i];
        // The check covers the seven bytes before it, so digits and flags must be set by now. For
        // 1.2345 without flags the sum is 284, and its low seven bits give 0x1C.
        f[7] = static_cast<uint8_t>(sum & 0x7F);
        out.insert(out.end(), f, f + 8);
        ++sent_;
    }
    uint64_t readingsSent() const override { return sent_; }

  private:
    UnitMeterOptions options_;
    int64_t lastNs_ = 0;
    uint64_t sent_ = 0;
};

// Discards what the host sends and answers nothing, so its count of readings stays at zero.
class SilentMeter : public UartMeter {
  public:
    void receive(const uint8_t*, size_t, Bytes&) override {}
    uint64_t readingsSent() const override { return 0; }
};

} // namespace

// The length byte counts the payload and the two checksum bytes, so a payload may hold at most 253
// bytes. The sum runs over the whole frame so far, AB CD included, and goes out high byte first:
// the six characters UT61E+ give length 8 and sum 768, sent as 03 00.
Bytes unitShortFrame(const Bytes& payload) {
    Bytes f = {0xAB, 0xCD, static_cast<uint8_t>(payload.size() + 2)};
    f.insert(f.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (uint8_t b : f)
        sum += b;
    f.push_back(static_cast<uint8_t>(sum >> 8));
    f.push_back(static_cast<uint8_t>(sum));
    return f;
}

// Differs from the short frame in three ways: the length takes two bytes, low byte first; the sum
// starts after AB CD; and the sum goes out low byte first. A UT171 reading of 1.0 without overload
// has 12 payload bytes, so its length is 0E 00 and its sum 272, sent as 10 01.
Bytes unitLongFrame(const Bytes& payload) {
    const size_t l = payload.size() + 2;
    Bytes f = {0xAB, 0xCD, static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (size_t i = 2; i < f.size(); ++i)
        sum += f[i];
    f.push_back(static_cast<uint8_t>(sum));
    f.push_back(static_cast<uint8_t>(sum >> 8));
    return f;
}

std::unique_ptr<UartMeter> makeSilentMeter() {
    return std::make_unique<SilentMeter>();
}

// The UT171 and UT181A share one class, told apart by its first argument. Null comes back just for
// a value outside the cases, such as a number cast to the enum.
std::unique_ptr<UartMeter> makeUnitMeter(UnitMeterModel model, const UnitMeterOptions& options) {
    switch (model) {
    case UnitMeterModel::Ut61ePlus:
        return std::make_unique<Ut61PlusSim>(options);
    case UnitMeterModel::Ut171:
        return std::make_unique<Ut17xSim>(false, options);
    case UnitMeterModel::Ut181a:
        return std::make_unique<Ut17xSim>(true, options);
    case UnitMeterModel::Ut8804e:
        return std::make_unique<Ut8804Sim>(options);
    case UnitMeterModel::Ut8802:
        return std::make_unique<Ut8802Sim>(options);
    }
    return nullptr;
}

} // namespace sim
