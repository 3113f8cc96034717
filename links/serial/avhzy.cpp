#include "links/serial/avhzy.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/number_text.h"
#include "links/serial/family_common.h"
#include "links/serial/serial_thread.h"
#include "model/steady_clock.h"
#include "platform/fd_wait.h"
#include "platform/serial_port.h"

// ---------------------------------------------------------------------------
// Requests

namespace {

constexpr uint8_t kFrameStart = 0xA5;
constexpr uint8_t kFrameEnd = 0x5A;

constexpr uint8_t kHs1[] = {0x01, 0x07, 0x00, 0x00};
constexpr uint8_t kHs2[] = {0x01, 0x05, 0x02, 0x00, 0x14, 0x00, 0x00, 0x00};
constexpr uint8_t kHs3[] = {0x01, 0x05, 0x03, 0x00, 0x13, 0x00, 0x00, 0x00};
constexpr uint8_t kHs4[] = {0x01, 0x05, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
constexpr uint8_t kHs5[] = {0x01, 0x05, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00};
constexpr uint8_t kHs6[] = {0x01, 0x05, 0x09, 0x00, 0x07, 0x00, 0x00, 0x00};
constexpr uint8_t kHs7[] = {0x01, 0x0F, 0x0A, 0x00};
constexpr uint8_t kHs8[] = {0x01, 0x09, 0x0B, 0x00, 0x64, 0x00, 0x00, 0x00};
constexpr uint8_t kHs9[] = {0x01, 0x18, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x10};
constexpr uint8_t kHsStream[] = {0x01, 0x09, 0x0B, 0x00, 0x64, 0x00, 0x00, 0xF0};
constexpr uint8_t kPoll[] = {0x01, 0x00, 0x00, 0x00};

// Value frames whose payload starts so are trusted whatever their values: the
// C3 marks its own measurement records with it.
constexpr uint8_t kValueMarker[] = {0x04, 0x00, 0x0B, 0x00};
constexpr uint8_t kIdentityMarker[] = {0x0B, 0x00, 0x09};
constexpr size_t kValuePayloadLength = 28;
constexpr size_t kIdentityPayloadLength = 16;

constexpr int kHandshakeGapMs = 18;
constexpr int kSendSettleMs = 2;
constexpr int kSendDrainMs = 50; // a 15-byte frame leaves in about 1.3 ms at 115200 baud
constexpr int kCt2IdentifyMs = 500;
constexpr int kCt2IdentifySliceMs = 100;
constexpr int kCt2PollMs = 200;
constexpr int kCt2PollSliceMs = 50;
// Before its request and after the reply the CT-2 step listens this long: a
// CT-2 speaks only when asked, so a port that sends anything unasked carries
// something else.
constexpr int kCt2QuietMs = 200;
constexpr int kCt2QuietSliceMs = 50;
constexpr int64_t kStreamRequestEveryNs = 500LL * 1000 * 1000;

// How a listening phase treats its receive window: identification keeps more
// history than the poll phases; the listen after a stream request does not
// compact and ends early once the window is full.
struct FramePhase {
    int budgetMs;
    int sliceMs;
    size_t compactAt; // 0: no compaction
    size_t keep;
    bool untilValue; // the phase ends at the first stored value
};
constexpr FramePhase kStreamingIdentify{2500, 80, 385, 256, true};
constexpr FramePhase kPolledIdentify{1200, 80, 385, 256, true};
constexpr FramePhase kPolledPoll{280, 40, 449, 128, false};
constexpr FramePhase kStreamIdle{100, 35, 449, 128, false};
constexpr FramePhase kStreamRequested{150, 40, 0, 0, false};

uint32_t readU32Le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

float readF32Le(const uint8_t* p) {
    return std::bit_cast<float>(readU32Le(p));
}

uint8_t xorOf(const uint8_t* p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}

bool isPrintableSerialByte(uint8_t c) {
    return c >= 0x20 && c <= 0x7E && c != ',';
}

// Pumps every complete frame out of the window; true when a value was stored.
bool pumpAll(uint8_t* buffer, uint64_t& held, MeterState& state, std::string* collector) {
    bool stored = false;
    size_t n = static_cast<size_t>(held);
    while (n > kAvhzyFrameOverhead - 1) {
        const int r = avhzy_pump_one(buffer, n, state, collector);
        if (r == 0) break;
        if (r == 2) stored = true;
    }
    held = n;
    return stored;
}

void storeCt2Reading(MeterState& state, const AvhzyCt2Reading& reading) {
    state.voltage = reading.voltage;
    state.current = reading.current;
    state.power = reading.power;
}

} // namespace

namespace {
template <size_t N> constexpr AvhzyPayload payloadOf(const uint8_t (&bytes)[N]) {
    return AvhzyPayload{bytes, N};
}
} // namespace

const AvhzyPayload kAvhzyHandshake[10] = {
    payloadOf(kHs1), payloadOf(kHs2), payloadOf(kHs3), payloadOf(kHs4), payloadOf(kHs5),
    payloadOf(kHs6), payloadOf(kHs7), payloadOf(kHs8), payloadOf(kHs9), payloadOf(kHsStream),
};
const AvhzyPayload kAvhzyStreamRequest = payloadOf(kHsStream);
const AvhzyPayload kAvhzyPollRequest = payloadOf(kPoll);

// ---------------------------------------------------------------------------
// Pure frame handling

size_t avhzy_build_frame(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity) {
    if (length > kAvhzyMaxPayload || capacity < length + kAvhzyFrameOverhead) return 0;
    out[0] = kFrameStart;
    for (int i = 0; i < 4; ++i)
        out[1 + i] = static_cast<uint8_t>((length >> (8 * i)) & 0xFF);
    if (length) std::memcpy(out + 5, payload, length);
    out[5 + length] = xorOf(payload, length);
    out[6 + length] = kFrameEnd;
    return length + kAvhzyFrameOverhead;
}

int avhzy_pump_one(uint8_t* buffer, size_t& held, MeterState& state, std::string* serialCollector) {
    if (held < kAvhzyFrameOverhead) return 0;
    const void* start = std::memchr(buffer, kFrameStart, held);
    if (!start) {
        held = 0;
        return 1;
    }
    const size_t skip = static_cast<size_t>(static_cast<const uint8_t*>(start) - buffer);
    if (skip > 0) {
        dropFront(buffer, held, skip);
        return 1;
    }
    const uint32_t length = readU32Le(buffer + 1);
    if (length > kAvhzyMaxPayload) {
        dropFront(buffer, held, 1);
        return 1;
    }
    if (held < length + kAvhzyFrameOverhead) return 0;
    const uint8_t* payload = buffer + 5;
    if (buffer[6 + length] != kFrameEnd) {
        dropFront(buffer, held, 1);
        return 1;
    }
    if (xorOf(payload, length) != buffer[5 + length]) {
        state.rxErrorCount.fetch_add(1);
        dropFront(buffer, held, 1);
        return 1;
    }

    int result = 1;
    if (length == kIdentityPayloadLength && serialCollector && serialCollector->empty() &&
        std::memcmp(payload, kIdentityMarker, sizeof kIdentityMarker) == 0) {
        std::string serial = avhzy_id_payload_to_serial(payload, length);
        if (!serial.empty()) *serialCollector = std::move(serial);
    } else if (length == kValuePayloadLength) {
        const double v = readF32Le(payload + 4);
        const double i = readF32Le(payload + 8);
        const bool finite = std::isfinite(v) && std::isfinite(i);
        const bool marked = std::memcmp(payload, kValueMarker, sizeof kValueMarker) == 0;
        const bool plausible = finite && v >= 0.0 && v <= 55.0 && std::fabs(i) <= 25.0;
        if (finite && (marked || plausible)) {
            // The meter reports the current with the opposite sign.
            const double current = 0.0 - i;
            state.voltage = v;
            state.current = current;
            state.power = v * current;
            result = 2;
        }
    }
    dropFront(buffer, held, length + kAvhzyFrameOverhead);
    return result;
}

std::string avhzy_id_payload_to_serial(const uint8_t* payload, size_t length) {
    if (length != kIdentityPayloadLength) return {};
    std::string serial;
    for (size_t i = 4; i <= 9; ++i) {
        if (isPrintableSerialByte(payload[i])) serial.push_back(static_cast<char>(payload[i]));
    }
    if (!serial.empty()) return serial;
    return cFormat("%02x%02x%02x", payload[10], payload[11], payload[12]);
}

std::string avhzy_fallback_serial_from_port(const std::string& portPath) {
    const size_t slash = portPath.find_last_of("/\\");
    const std::string tail = slash == std::string::npos ? portPath : portPath.substr(slash + 1);
    std::string out;
    for (const char c : tail) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '_') {
            out.push_back(c);
        } else if (c == ' ' || c == '.') {
            out.push_back('_');
        }
    }
    return out.empty() ? std::string("unknown") : out;
}

std::string avhzy_make_device_id(const std::string& serial, const std::string& portPath) {
    return "AVHzY,C3," + (serial.empty() ? avhzy_fallback_serial_from_port(portPath) : serial) + ",0";
}

std::string avhzy_make_ct2_device_id(const std::string& portPath) {
    return "AVHzY,CT2," + avhzy_fallback_serial_from_port(portPath) + ",0";
}

bool avhzy_decode_ct2_reply(const uint8_t* reply, size_t length, AvhzyCt2Reading& out) {
    if (length < kAvhzyCt2ReplyLength) return false;
    double v[5];
    for (int k = 0; k < 5; ++k) {
        v[k] = readF32Le(reply + 4 * k);
        // A value that is not a number would pass every range test below and
        // reach the window as a reading.
        if (!std::isfinite(v[k])) return false;
    }
    if (v[0] < -0.5 || v[0] > 30.0) return false;
    if (std::fabs(v[1]) > 7.0 || std::fabs(v[2]) > 300.0) return false;
    for (int k = 3; k < 5; ++k) {
        if (v[k] < -0.5 || v[k] > 6.0) return false;
    }
    out.voltage = v[0];
    out.current = v[1];
    out.power = v[2];
    return true;
}

// ---------------------------------------------------------------------------
// Link operations

namespace {

constexpr size_t kCt2ReadBytes = 64;

// One CT-2 reading: the request is already written; reads until the reply is
// whole or the budget is used up. With exact, bytes beyond the reply's 20
// fail it: they came unasked.
template <typename Read>
bool readCt2Reply(const std::atomic<bool>& running, int budgetMs, int sliceMs, bool exact, Read&& read,
                  AvhzyCt2Reading& out) {
    uint8_t reply[kCt2ReadBytes];
    size_t held = 0;
    const ListenEnd end = listenFor(
        running, budgetMs, sliceMs, ReadErrors::End,
        [&](int waitMs) { return read(reply + held, sizeof reply - held, waitMs); },
        [&](size_t n) {
            held += n;
            return held >= kAvhzyCt2ReplyLength;
        });
    if (end != ListenEnd::Done || (exact && held != kAvhzyCt2ReplyLength)) return false;
    return avhzy_decode_ct2_reply(reply, held, out);
}

// One listening phase: reads go into the window and every frame is pumped;
// stored tells whether a value frame was stored.
template <size_t N, typename Read>
ListenEnd listenForFrames(const std::atomic<bool>& running, const FramePhase& phase, uint8_t (&window)[N],
                          uint64_t& held, MeterState& state, std::string* collector, bool& stored,
                          Read&& readLink) {
    auto read = [&](int waitMs) {
        if (phase.compactAt == 0) return readLink(window + held, N - held, waitMs);
        return readIntoWindow(window, held, phase.compactAt, phase.keep, waitMs, readLink);
    };
    auto take = [&](size_t n) {
        held += n;
        if (pumpAll(window, held, state, collector)) stored = true;
        return (phase.untilValue && stored) || held >= N;
    };
    return listenFor(running, phase.budgetMs, phase.sliceMs, ReadErrors::End, read, take);
}

} // namespace

bool SerialThread::avhzySendFramed(const uint8_t* payload, size_t length) {
    uint8_t frame[kAvhzyMaxPayload + kAvhzyFrameOverhead];
    const size_t n = avhzy_build_frame(payload, length, frame, sizeof frame);
    if (n == 0) return false;
    if (!writeRaw(frame, n)) return false;
    waitOutputSent(fd, kSendDrainMs);
    sleepMs(kSendSettleMs);
    return true;
}

bool SerialThread::avhzyTryIdentify() {
    flushBoth(fd);
    avhzyCount = 0;
    avhzyLastStreamRequestNs = steadyNowNs();
    avhzyPollMode = false;
    avhzyAsciiMode = false;

    for (const AvhzyPayload& request : kAvhzyHandshake) {
        if (!avhzySendFramed(request.bytes, request.length)) return false;
        if (!sleepWhileRunning(kHandshakeGapMs)) return false;
    }

    auto readLink = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    std::string serial;
    bool stored = false;
    auto identifyBinary = [&] {
        const std::string id = avhzy_make_device_id(serial, meterState.getPortName());
        meterState.setDeviceIdAndType(id, DeviceType::UsbPowerMeter);
        avhzyActive = true;
        announceDevice(id, "(USB power meter, binary protocol)");
        return true;
    };

    // A streaming C3 answers the handshake with value frames.
    ListenEnd end = listenForFrames(running, kStreamingIdentify, avhzyBuffer, avhzyCount, meterState, &serial,
                                    stored, readLink);
    if (end == ListenEnd::Done) return identifyBinary();
    if (end != ListenEnd::TimeUp) return false;

    // Firmware that only answers when asked.
    avhzyCount = 0;
    serial.clear();
    if (!avhzySendFramed(kAvhzyPollRequest.bytes, kAvhzyPollRequest.length)) return false;
    end = listenForFrames(running, kPolledIdentify, avhzyBuffer, avhzyCount, meterState, &serial, stored,
                          readLink);
    if (end == ListenEnd::Done) {
        avhzyPollMode = true;
        return identifyBinary();
    }
    if (end != ListenEnd::TimeUp) return false;
    return avhzyTryCt2();
}

bool SerialThread::avhzyTryCt2() {
    auto readLink = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    // Any 20 bytes with plausible values pass for a reply, and a meter that
    // streams on its own (a Qianli that has come back, say) sends plenty of
    // them: only a port that stays quiet until it is asked, and again after
    // its 20 bytes, can be a CT-2. A streamer held up through the first
    // listen still sends more than the reply at once or soon after it.
    auto staysQuiet = [&] {
        uint8_t unasked[kCt2ReadBytes];
        return listenFor(
                   running, kCt2QuietMs, kCt2QuietSliceMs, ReadErrors::End,
                   [&](int waitMs) { return readLink(unasked, sizeof unasked, waitMs); },
                   [](size_t) { return true; }) == ListenEnd::TimeUp;
    };
    flushBoth(fd);
    avhzyCount = 0;
    if (!staysQuiet()) return false;
    if (!writeRaw(reinterpret_cast<const uint8_t*>(kAvhzyCt2Request), kAvhzyCt2RequestLength)) return false;
    AvhzyCt2Reading reading;
    if (!readCt2Reply(running, kCt2IdentifyMs, kCt2IdentifySliceMs, true, readLink, reading)) return false;
    if (!staysQuiet()) return false;
    const std::string id = avhzy_make_ct2_device_id(meterState.getPortName());
    meterState.setDeviceIdAndType(id, DeviceType::UsbPowerMeter);
    avhzyActive = true;
    avhzyAsciiMode = true;
    storeCt2Reading(meterState, reading);
    announceDevice(id, "(USB power meter, CT-2 ASCII)");
    return true;
}

bool SerialThread::avhzyPollOnce() {
    auto readLink = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    if (avhzyAsciiMode) {
        if (!writeRaw(reinterpret_cast<const uint8_t*>(kAvhzyCt2Request), kAvhzyCt2RequestLength))
            return false;
        AvhzyCt2Reading reading;
        if (!readCt2Reply(running, kCt2PollMs, kCt2PollSliceMs, false, readLink, reading)) return false;
        storeCt2Reading(meterState, reading);
        return true;
    }

    bool stored = false;
    auto listen = [&](const FramePhase& phase) {
        return listenForFrames(running, phase, avhzyBuffer, avhzyCount, meterState, nullptr, stored,
                               readLink);
    };
    if (avhzyPollMode) {
        if (!avhzySendFramed(kAvhzyPollRequest.bytes, kAvhzyPollRequest.length)) return false;
        return listen(kPolledPoll) != ListenEnd::ReadError && stored;
    }

    // Streaming: the C3 stops after a while and wants the stream request again.
    if (listen(kStreamIdle) == ListenEnd::ReadError) return false;
    if (stored) return true;
    const int64_t now = steadyNowNs();
    if (now - avhzyLastStreamRequestNs <= kStreamRequestEveryNs) return false;
    if (!avhzySendFramed(kAvhzyStreamRequest.bytes, kAvhzyStreamRequest.length)) return false;
    avhzyLastStreamRequestNs = now;
    return listen(kStreamRequested) != ListenEnd::ReadError && stored;
}
