/*
 * Checks both directions of the Qianli packet format: requests built byte by byte, and replies
 * found in a byte stream, classified and decoded. The helper packet() builds replies independently
 * of the code under test, and scanAll() plays the part of a reader that consumes its buffer from
 * the front. Measurements, model and serial are then decoded from the payloads, and the last tests
 * turn those fields into a device identity.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "links/serial/qianli_meter.h"
#include "links/serial/serial_thread.h"
#include "tests/support/hex_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The builder returns the number of bytes written, and the buffer is cut to that.
Bytes request(const QianliRequest& r) {
    Bytes out(kQianliRequestBytes);
    out.resize(qianli_build_request(r, out.data()));
    return out;
}

// The header is eight bytes: start byte, payload length with the low byte first, command,
// subcommand, two zeros and the XOR of the payload alone. The payload follows it.
Bytes packet(uint8_t command, uint8_t subcommand, const Bytes& payload) {
    uint8_t x = 0;
    for (uint8_t b : payload)
        x ^= b;
    Bytes out{0xDA,
              static_cast<uint8_t>(payload.size() & 0xFF),
              static_cast<uint8_t>(payload.size() >> 8),
              command,
              subcommand,
              0,
              0,
              x};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Runs the packet reader over bytes; returns the packets' kinds and the bytes left.
struct Scan {
    std::vector<QianliKind> kinds;
    std::vector<Bytes> payloads;
    size_t dropped = 0;
    size_t left = 0;
};

// Takes its bytes by value because it erases them as it goes. Only NeedMore ends the loop, so the
// scanner has to answer that for an empty buffer too.
Scan scanAll(Bytes bytes) {
    Scan s;
    size_t held = bytes.size();
    for (;;) {
        QianliPacket p;
        size_t used = 0;
        const QianliScan r = qianli_scan_front(bytes.data(), held, p, used);
        if (r == QianliScan::NeedMore) break;
        // Anything that is not a packet costs a single byte, so a real packet that begins inside a
        // bad one is still found.
        size_t drop = 1;
        if (r == QianliScan::Packet) {
            s.kinds.push_back(qianli_classify(p));
            // The packet holds just a pointer and a length, so the payload is copied before the
            // erase below shifts the buffer.
            s.payloads.emplace_back(p.payload, p.payload + p.length);
            drop = used;
        } else {
            ++s.dropped;
        }
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(drop));
        held -= drop;
    }
    s.left = held;
    return s;
}

} // namespace

TEST(QianliPacket, RequestsAreTheFourKnownPackets) {
    EXPECT_EQ(request(kQianliHello), testdata::hexBytes("DA 01 00 01 01 00 00 00 00"));
    EXPECT_EQ(request(kQianliInformation), testdata::hexBytes("DA 01 00 01 04 00 00 00 00"));
    EXPECT_EQ(request(kQianliStreamOn), testdata::hexBytes("DA 01 00 04 05 00 00 00 00"));
    EXPECT_EQ(request(kQianliStreamOff), testdata::hexBytes("DA 01 00 04 05 00 00 01 01"));
    uint8_t out[32];
    // An empty payload is sent as one zero byte, hence 8 + 1 = 9 bytes.
    EXPECT_EQ(qianli_build_packet(1, 1, nullptr, 0, out, sizeof out), 9u);
    EXPECT_EQ(out[8], 0);
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(qianli_build_packet(4, 5, eight, 8, out, sizeof out), 16u);
    EXPECT_EQ(out[7], 1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 6 ^ 7 ^ 8);
    // Eight payload bytes are the limit. The 17 bytes needed here would fit into out, so the 0
    // comes from that limit and not from the buffer's size.
    const uint8_t nine[9] = {};
    EXPECT_EQ(qianli_build_packet(4, 5, nine, 9, out, sizeof out), 0u);
}

struct MeasurementCase {
    const char* payload;
    bool plausible;
    double volts;
    double amps;
};

TEST(QianliPacket, Measurements) {
    // The payload is two big-endian 32-bit numbers, current first in 0.1 mA, then voltage in mV:
    // 0x2710 = 10000 is 1 A and 0x1388 = 5000 is 5 V. The limits are inclusive: 100000 (10 A) and
    // 40000 (40 V) pass, one count more is refused.
    const MeasurementCase cases[] = {
        {"00 00 27 10 00 00 13 88", true, 5.0, 1.0}, {"00 01 86 A0 00 00 13 88", true, 5.0, 10.0},
        {"00 01 86 A1 00 00 13 88", false, 0, 0},    {"00 00 27 10 00 00 9C 40", true, 40.0, 1.0},
        {"00 00 27 10 00 00 9C 41", false, 0, 0},    {"FF FF FF FF FF FF FF FF", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Bytes p = testdata::hexBytes(c.payload);
        QianliPacket packet{4, 5, p.data(), p.size()};
        double volts = -1;
        double amps = -1;
        EXPECT_EQ(qianli_decode_measurement(packet, volts, amps), c.plausible);
        if (c.plausible) {
            EXPECT_DOUBLE_EQ(volts, c.volts);
            EXPECT_DOUBLE_EQ(amps, c.amps);
        }
    }
    // One byte short of the two numbers: the decoder refuses it, and the classifier no longer
    // calls it a measurement despite its command 4 and subcommand 5.
    const Bytes seven = testdata::hexBytes("00 00 27 10 00 00 13");
    QianliPacket shortPacket{4, 5, seven.data(), seven.size()};
    double v = 0;
    double a = 0;
    EXPECT_FALSE(qianli_decode_measurement(shortPacket, v, a));
    EXPECT_EQ(qianli_classify(shortPacket), QianliKind::Other);
}

TEST(QianliPacket, ReaderFindsPacketsBetweenGarbage) {
    // The stray DA stands right before the start byte of the hello packet, so its length reads as
    // 0x02DA = 730. That is above 256, so the reader must give up this one byte and find the hello
    // behind it.
    Bytes stream = testdata::hexBytes("00 DA");
    const Bytes hello = packet(1, 1, {0x41, 0x33});
    const Bytes measurement = testdata::hexFixture("qianli/ibridge_a3_measurement_5v_1a.hex");
    stream.insert(stream.end(), hello.begin(), hello.end());
    // A start byte with a length above 256 costs one byte.
    const Bytes tooLong = testdata::hexBytes("DA 01 01 04 05 00 00 00");
    stream.insert(stream.end(), tooLong.begin(), tooLong.end());
    // A packet with a wrong XOR is not taken.
    Bytes badXor = measurement;
    badXor[7] ^= 0x01;
    stream.insert(stream.end(), badXor.begin(), badXor.end());
    stream.insert(stream.end(), measurement.begin(), measurement.end());
    // Half a packet stays for more bytes.
    stream.insert(stream.end(), measurement.begin(), measurement.begin() + 10);

    const Scan s = scanAll(stream);
    EXPECT_EQ(s.kinds, (std::vector<QianliKind>{QianliKind::Hello, QianliKind::Measurement}));
    EXPECT_EQ(s.left, 10u);
    // A lower bound: the two leading bytes and the eight of tooLong are dropped for certain, and
    // those of the packet with the wrong XOR come on top.
    EXPECT_GE(s.dropped, 2u + tooLong.size());
}

TEST(QianliPacket, InformationReplyCarriesModelAndSerial) {
    const Bytes info = testdata::hexFixture("qianli/ibridge_a3_info_reply.hex");
    const Scan s = scanAll(info);
    ASSERT_EQ(s.kinds, std::vector<QianliKind>{QianliKind::Information});
    const Bytes& payload = s.payloads[0];
    ASSERT_EQ(payload.size(), 92u);
    std::string model = "old";
    std::string serial = "old";
    qianli_decode_version(payload.data(), payload.size(), model, serial);
    EXPECT_EQ(model, "A3 Pro");
    EXPECT_EQ(serial, "QL12345");
    EXPECT_EQ(qianli_make_device_id(model, serial, "/dev/ttyACM0"), "QIANLI,A3 Pro,QL12345,0");

    // Shorter payloads leave the fields they do not carry alone.
    model = "old";
    serial = "old";
    // One byte less than the full 92 and the serial is left out whole, not cut short.
    qianli_decode_version(payload.data(), 91, model, serial);
    EXPECT_EQ(model, "A3 Pro");
    EXPECT_EQ(serial, "old");
    model = "old";
    qianli_decode_version(payload.data(), 63, model, serial);
    EXPECT_EQ(model, "old");
}

TEST(QianliPacket, AsciiFieldAndIdentities) {
    // The comma, tab and DEL are skipped, the spaces at the end trimmed, and the zero byte ends
    // the field before the 45. A comma kept here would add a field to the comma-separated
    // identity.
    const Bytes field = testdata::hexBytes("41 2C 42 09 43 7F 44 20 20 00 45");
    EXPECT_EQ(qianli_ascii_field(field.data(), field.size()), "ABCD");
    // A field is cut to 24 characters.
    const std::string long30(30, 'x');
    EXPECT_EQ(qianli_ascii_field(reinterpret_cast<const uint8_t*>(long30.data()), 30), std::string(24, 'x'));
    EXPECT_EQ(qianli_ascii_field(field.data(), 2), "A");
    // With model and serial empty, a default model and the port's name take their places.
    EXPECT_EQ(qianli_make_device_id("", "", "/dev/cu.usbmodem101"), "QIANLI,iBridge A3,cu_usbmodem101,0");
    EXPECT_EQ(SerialThread::qianliDeviceIdForPort("/dev/ttyACM3"), "QIANLI,iBridge A3,ttyACM3,0");
}
