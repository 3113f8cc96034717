/*
 * Speaks a binary request and reply protocol with a meter: it builds checksummed packets, finds
 * packets in the received bytes and turns them into readings and an identity. Identification and
 * the static probe send hello, information and stream-on requests in that order, then listen;
 * polling afterwards only reads. All three put received bytes into a window and run takePackets
 * over it, which uses the pure functions to scan, classify and decode. The link's window and its
 * count live across calls, so a packet split between two reads or two polls is completed later.
 */
#include "links/serial/qianli_meter.h"

#include <cstring>

#include "links/serial/avhzy.h"
#include "links/serial/family_common.h"
#include "links/serial/serial_thread.h"
#include "platform/fd_read.h"
#include "platform/fd_wait.h"
#include "platform/serial_port.h"

namespace {

constexpr uint8_t kPacketStart = 0xDA;
// The pauses space out the requests. Replies that arrive meanwhile are read only once all the
// requests have been sent.
constexpr int kHelloGapMs = 80;
constexpr int kInformationGapMs = 150;
constexpr int kProbeInformationGapMs = 120;
constexpr int kIdentifyMs = 900;
constexpr int kIdentifySliceMs = 40;
constexpr int kPollReads = 24;
constexpr int kPollFirstWaitMs = 4;
constexpr int kProbeSliceMs = 40;
constexpr int kStopPacketDrainMs = 50; // 9 bytes leave in under 1 ms at 115200 baud
constexpr int kStopSleepMs = 20;       // the link's stop: the packet leaves before the port closes
// Receive window: before a read, a nearly full window keeps its newest bytes.
constexpr size_t kCompactAt = 385;
// With the probe's 512-byte window, at most 384 bytes are held uncompacted, which leaves at least
// 128 free; at 385 or more the window shrinks to 64 and leaves 448. A read therefore always has
// room.
constexpr size_t kCompactKeep = 64;
// Two 32-bit numbers, the current first and then the voltage.
constexpr size_t kMeasurementPayload = 8;
constexpr uint32_t kMaxCurrentTenthMilliamps = 100000; // 10 A
constexpr uint32_t kMaxVoltageMillivolts = 40000;      // 40 V
constexpr size_t kAsciiFieldBytes = 24;
constexpr size_t kModelOffset = 24;
constexpr size_t kModelPayloadMin = 64;
constexpr size_t kSerialOffset = 68;
// The serial field starts at 68 and takes up to 24 bytes, so 92 is the first length that holds all
// of it.
constexpr size_t kSerialPayloadMin = 92;
constexpr char kDefaultModel[] = "iBridge A3";

struct KindRow {
    uint8_t command;
    uint8_t subcommand;
    size_t length; // 0: any
    QianliKind kind;
};
// A measurement must also have the right length, because its decoder reads eight payload bytes
// without a further check.
constexpr KindRow kKinds[] = {
    {1, 1, 0, QianliKind::Hello},
    {1, 4, 0, QianliKind::Information},
    {4, 5, kMeasurementPayload, QianliKind::Measurement},
};

uint8_t xorOf(const uint8_t* p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}

// Measurement values have the high byte first, the opposite of the length field in the packet
// header.
uint32_t readU32Be(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The packet reader: hands every packet with a correct XOR to onPacket, drops
// one byte wherever no packet starts, keeps an incomplete packet for later.
template <typename OnPacket> void pumpPackets(uint8_t* buffer, uint64_t& held, OnPacket&& onPacket) {
    // Works on a local count and writes held back only at the end, so onPacket must not rely on
    // held or change it.
    size_t n = static_cast<size_t>(held);
    for (;;) {
        QianliPacket packet;
        size_t used = 0;
        const QianliScan scan = qianli_scan_front(buffer, n, packet, used);
        if (scan == QianliScan::NeedMore) break;
        // The packet's payload points into buffer, so onPacket has to finish with it before
        // dropFront moves the bytes. When no packet starts here, only one byte goes, because a
        // real start may lie right behind it.
        if (scan == QianliScan::Packet) onPacket(packet);
        dropFront(buffer, n, scan == QianliScan::Packet ? used : 1);
    }
    held = n;
}

// What the packet reader found in the packets it took.
struct PacketsSeen {
    // Set even when a measurement is out of range: such a packet still shows that the meter is
    // answering.
    bool reply = false;  // a measurement, hello or information packet
    bool stored = false; // a plausible measurement went into the state
    std::string model;
    std::string serial;
};

// Runs the packet reader over the window: plausible measurements are stored
// (when there is a state), information packets decoded.
void takePackets(uint8_t* buffer, uint64_t& held, MeterState* state, PacketsSeen& seen) {
    pumpPackets(buffer, held, [&](const QianliPacket& packet) {
        double volts = 0.0;
        double amps = 0.0;
        switch (qianli_classify(packet)) {
        case QianliKind::Measurement:
            seen.reply = true;
            // Without a state, as in the probe, nothing is decoded. An implausible measurement
            // leaves the last good reading in place.
            if (state && qianli_decode_measurement(packet, volts, amps)) {
                state->voltage = volts;
                state->current = amps;
                state->power = volts * amps;
                seen.stored = true;
            }
            break;
        case QianliKind::Information:
            seen.reply = true;
            qianli_decode_version(packet.payload, packet.length, seen.model, seen.serial);
            break;
        case QianliKind::Hello:
            seen.reply = true;
            break;
        case QianliKind::Other:
            break;
        }
    });
}

} // namespace

// ---------------------------------------------------------------------------
// Pure packet handling

size_t qianli_build_packet(uint8_t command, uint8_t subcommand, const uint8_t* payload, size_t length,
                           uint8_t* out, size_t capacity) {
    static constexpr uint8_t kEmpty = 0x00;
    // A request without payload is sent with a single zero byte, so payload may be null when
    // length is 0.
    if (length == 0) {
        payload = &kEmpty;
        length = 1;
    }
    // Returns 0 before anything is written to out when the payload is too long or the packet would
    // not fit.
    if (length > kQianliMaxRequestPayload || capacity < length + kQianliHeaderBytes) return 0;
    out[0] = kPacketStart;
    // The length goes low byte first: one payload byte gives 01 00.
    out[1] = static_cast<uint8_t>(length & 0xFF);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = command;
    out[4] = subcommand;
    out[5] = 0;
    out[6] = 0;
    // The check byte covers the payload only, not the header; for a one-byte payload it equals
    // that byte.
    out[7] = xorOf(payload, length);
    std::memcpy(out + kQianliHeaderBytes, payload, length);
    return length + kQianliHeaderBytes;
}

size_t qianli_build_request(const QianliRequest& request, uint8_t out[kQianliRequestBytes]) {
    return qianli_build_packet(request.command, request.subcommand, &request.payload, 1, out,
                               kQianliRequestBytes);
}

// Looks only at the front of the buffer and changes nothing in it. Packet sets used to the full
// packet size; for the other two results used stays 0, and the caller chooses between waiting and
// dropping a byte.
QianliScan qianli_scan_front(const uint8_t* buffer, size_t held, QianliPacket& out, size_t& used) {
    used = 0;
    if (held < kQianliHeaderBytes) return QianliScan::NeedMore;
    if (buffer[0] != kPacketStart) return QianliScan::Dropped;
    const size_t length = static_cast<size_t>(buffer[1]) | (static_cast<size_t>(buffer[2]) << 8);
    // Must come before the test for missing bytes: a stray start byte followed by a huge length
    // would otherwise keep the reader waiting for a packet that never completes.
    if (length > kQianliMaxPayload) return QianliScan::Dropped;
    if (held < length + kQianliHeaderBytes) return QianliScan::NeedMore;
    const uint8_t* payload = buffer + kQianliHeaderBytes;
    if (xorOf(payload, length) != buffer[7]) return QianliScan::Dropped;
    out.command = buffer[3];
    out.subcommand = buffer[4];
    // No copy is made, so the packet is valid only while the buffer's bytes stay where they are.
    out.payload = payload;
    out.length = length;
    used = length + kQianliHeaderBytes;
    return QianliScan::Packet;
}

QianliKind qianli_classify(const QianliPacket& packet) {
    for (const KindRow& row : kKinds) {
        if (packet.command == row.command && packet.subcommand == row.subcommand &&
            (row.length == 0 || packet.length == row.length)) {
            return row.kind;
        }
    }
    // A packet with a measurement's command numbers but another length also ends here, and so does
    // not count as a reply.
    return QianliKind::Other;
}

bool qianli_decode_measurement(const QianliPacket& packet, double& volts, double& amps) {
    // This check also guarantees the eight payload bytes read below.
    if (qianli_classify(packet) != QianliKind::Measurement) return false;
    const uint32_t tenthMilliamps = readU32Be(packet.payload);
    const uint32_t millivolts = readU32Be(packet.payload + 4);
    // The limits themselves are still accepted. On rejection volts and amps are left as they were.
    if (tenthMilliamps > kMaxCurrentTenthMilliamps || millivolts > kMaxVoltageMillivolts) return false;
    // Payload 00 00 30 39 00 00 4E 20 holds 12345 and 20000, which gives 1.2345 A and 20 V.
    amps = tenthMilliamps / 10000.0;
    volts = millivolts / 1000.0;
    return true;
}

std::string qianli_ascii_field(const uint8_t* field, size_t available) {
    std::string text;
    const size_t n = available < kAsciiFieldBytes ? available : kAsciiFieldBytes;
    for (size_t i = 0; i < n && field[i] != 0; ++i) {
        const uint8_t c = field[i];
        // Commas are left out because they separate the parts of the device id; unprintable bytes
        // are skipped without ending the field.
        if (c >= 0x20 && c <= 0x7E && c != ',') text.push_back(static_cast<char>(c));
    }
    trimTrailing(text, " \t");
    return text;
}

// Each field is read only if the payload is long enough: 64 to 91 bytes give a model but no
// serial, and a shorter payload leaves both strings unchanged.
void qianli_decode_version(const uint8_t* payload, size_t length, std::string& model, std::string& serial) {
    if (length >= kModelPayloadMin) model = qianli_ascii_field(payload + kModelOffset, length - kModelOffset);
    if (length >= kSerialPayloadMin)
        serial = qianli_ascii_field(payload + kSerialOffset, length - kSerialOffset);
}

std::string qianli_make_device_id(const std::string& model, const std::string& serial,
                                  const std::string& portPath) {
    // An empty model and serial "A1" give "QIANLI,iBridge A3,A1,0"; without a serial, one derived
    // from the port path takes its place.
    return "QIANLI," + (model.empty() ? std::string(kDefaultModel) : model) + "," +
           (serial.empty() ? avhzy_fallback_serial_from_port(portPath) : serial) + ",0";
}

std::string SerialThread::qianliDeviceIdForPort(const std::string& portPath) {
    return qianli_make_device_id("", "", portPath);
}

// ---------------------------------------------------------------------------
// Link operations

bool SerialThread::qianliSendPacket(uint8_t command, uint8_t subcommand, const uint8_t* payload,
                                    size_t length) {
    uint8_t packet[kQianliHeaderBytes + kQianliMaxRequestPayload];
    const size_t n = qianli_build_packet(command, subcommand, payload, length, packet, sizeof packet);
    // A packet that could not be built has length 0 and is reported as a failed send without
    // touching the port.
    return n > 0 && writeRaw(packet, n);
}

void SerialThread::qianliStopStreaming() {
    uint8_t request[kQianliRequestBytes];
    qianli_build_request(kQianliStreamOff, request);
    writeRaw(request, sizeof request);
    sleepMs(kStopSleepMs);
}

bool SerialThread::qianliTryIdentify() {
    qianliCount = 0;
    qianliSerial.clear();
    // Flush before the first request; a flush any later could throw away replies.
    flushBoth(fd);
    auto send = [&](const QianliRequest& r) {
        return qianliSendPacket(r.command, r.subcommand, &r.payload, 1);
    };
    // A failed send or an interrupted pause gives up at once, before the next request goes out.
    if (!send(kQianliHello) || !sleepWhileRunning(kHelloGapMs)) return false;
    if (!send(kQianliInformation) || !sleepWhileRunning(kInformationGapMs)) return false;
    if (!send(kQianliStreamOn) || !running.load()) return false;

    PacketsSeen seen;
    auto readLink = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    auto read = [&](int waitMs) {
        return readIntoWindow(qianliBuffer, qianliCount, kCompactAt, kCompactKeep, waitMs, readLink);
    };
    auto take = [&](size_t n) {
        // readIntoWindow does not advance the count, so the new bytes must be added before the
        // packet reader runs.
        qianliCount += n;
        takePackets(qianliBuffer, qianliCount, &meterState, seen);
        // A measurement alone does not end the wait: listening goes on within the budget for a
        // model or serial, so that the id need not fall back to defaults.
        return seen.reply && (!seen.model.empty() || !seen.serial.empty());
    };
    // Whatever ends the wait, a meter that answered at all is identified.
    listenFor(running, kIdentifyMs, kIdentifySliceMs, ReadErrors::End, read, take);
    if (!seen.reply) return false;

    qianliSerial = seen.serial;
    const std::string id = qianli_make_device_id(seen.model, seen.serial, meterState.getPortName());
    meterState.setDeviceIdAndType(id, DeviceType::QianliIBridgeA3);
    qianliActive = true;
    announceDevice(id, "(Qianli iBridge A3)");
    return true;
}

bool SerialThread::qianliPollOnce() {
    PacketsSeen seen;
    auto readLink = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    readBurst(
        kPollReads, kPollFirstWaitMs,
        [&](int waitMs) {
            return readIntoWindow(qianliBuffer, qianliCount, kCompactAt, kCompactKeep, waitMs, readLink);
        },
        [&](size_t n) {
            qianliCount += n;
            // Packets are taken out after each read, so the next read of the burst finds as much
            // free space as possible.
            takePackets(qianliBuffer, qianliCount, &meterState, seen);
        });
    // The serial may come only after streaming started: the identity of a
    // running link follows it once it is known.
    if (!seen.serial.empty() && seen.serial != qianliSerial) {
        // Remember the serial, so that later information packets with the same one do not set the
        // id again. An empty serial never replaces a known one.
        qianliSerial = seen.serial;
        meterState.setDeviceId(qianli_make_device_id(seen.model, seen.serial, meterState.getPortName()));
    }
    // Hello and information packets alone give false, as they bring no reading.
    return seen.stored;
}

bool SerialThread::probeQianliMeterUnixFd(int fd, int budgetMs) {
    flushBoth(fd);
    uint8_t request[kQianliRequestBytes];
    qianli_build_request(kQianliHello, request);
    // Only a failed hello ends the probe. The results of the later writes are ignored, since any
    // reply, even to the hello, is enough.
    if (!probeWrite(fd, request, sizeof request)) return false;
    sleepMs(kHelloGapMs);
    qianli_build_request(kQianliInformation, request);
    probeWrite(fd, request, sizeof request);
    sleepMs(kProbeInformationGapMs);
    qianli_build_request(kQianliStreamOn, request);
    probeWrite(fd, request, sizeof request);

    const std::atomic<bool> always{true};
    uint8_t buffer[512];
    uint64_t held = 0;
    PacketsSeen seen;
    auto readPort = [&](uint8_t* into, size_t capacity, int waitMs) {
        return readWithin(fd, into, capacity, waitMs);
    };
    auto read = [&](int waitMs) {
        return readIntoWindow(buffer, held, kCompactAt, kCompactKeep, waitMs, readPort);
    };
    auto take = [&](size_t n) {
        held += n;
        takePackets(buffer, held, nullptr, seen);
        // The first recognised packet settles the question; the probe needs no model or serial,
        // and with a null state it stores no reading.
        return seen.reply;
    };
    listenFor(always, budgetMs, kProbeSliceMs, ReadErrors::End, read, take);

    // The stop packet must leave before the buffers are cleared: flushing the
    // output queue right after the write can discard it, and the meter would
    // go on streaming into a port nobody reads.
    qianli_build_request(kQianliStreamOff, request);
    // Sent even when nothing answered, because the stream-on request may have taken effect all the
    // same.
    probeWrite(fd, request, sizeof request);
    waitOutputSent(fd, kStopPacketDrainMs);
    flushInput(fd);
    return seen.reply;
}
