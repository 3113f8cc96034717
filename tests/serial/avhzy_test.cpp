/*
 * Checks the AVHzY framing, stream parsing and CT-2 reply decoding on byte buffers in memory, with
 * no port or meter behind them. frame and valuePayload build C3 input with the link's own frame
 * builder, which the first test pins to literal bytes. pumpAll feeds such a buffer to the parser
 * step by step, and the tests compare the step results and what reached MeterState: 2 means values
 * were stored, 1 that bytes were used up without storing, 0 that more bytes are needed. CT-2
 * replies have no frame and go straight to their decoder.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "links/serial/avhzy.h"
#include "tests/support/hex_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The builder returns the length it wrote, or 0 for a payload it refuses, which leaves the vector
// empty.
Bytes frame(const Bytes& payload) {
    Bytes out(payload.size() + kAvhzyFrameOverhead);
    out.resize(avhzy_build_frame(payload.data(), payload.size(), out.data(), out.size()));
    return out;
}

// Low byte first whatever the host's order: 5.0f is written as 00 00 A0 40. The caller must have
// four bytes at this position.
void putF32(Bytes& b, size_t at, float v) {
    const uint32_t u = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

// Bytes 0 to 3 hold the start, 4 to 7 the volts, 8 to 11 the amps, and the rest stay zero.
Bytes valuePayload(const Bytes& start, float volts, float amps) {
    Bytes p(28, 0);
    std::copy(start.begin(), start.end(), p.begin());
    putF32(p, 4, volts);
    putF32(p, 8, amps);
    return p;
}

// Pumps everything; returns the results in order.
std::vector<int> pumpAll(Bytes bytes, MeterState& state, std::string* collector = nullptr) {
    std::vector<int> results;
    size_t held = bytes.size();
    // A frame without payload takes 7 bytes, so 6 or fewer cannot hold one. The pump lowers held
    // and moves what is left to the front, as each call starts at bytes.data() again.
    while (held > 6) {
        const int r = avhzy_pump_one(bytes.data(), held, state, collector);
        results.push_back(r);
        if (r == 0) break;
    }
    return results;
}

} // namespace

TEST(Avhzy, RequestsAreFramedAsTheMeterExpects) {
    Bytes poll(kAvhzyPollRequest.bytes, kAvhzyPollRequest.bytes + kAvhzyPollRequest.length);
    EXPECT_EQ(frame(poll), testdata::hexBytes("A5 04 00 00 00 01 00 00 00 01 5A"));
    Bytes stream(kAvhzyStreamRequest.bytes, kAvhzyStreamRequest.bytes + kAvhzyStreamRequest.length);
    // The check byte is the XOR of the payload alone: 01^09^0B^64^F0 = 97, without the length 08.
    EXPECT_EQ(frame(stream), testdata::hexBytes("A5 08 00 00 00 01 09 0B 00 64 00 00 F0 97 5A"));
    // This compares addresses: the tenth handshake entry must share the stream request's bytes,
    // not hold a copy.
    EXPECT_EQ(kAvhzyHandshake[9].bytes, kAvhzyStreamRequest.bytes);
    for (const auto& h : kAvhzyHandshake)
        EXPECT_TRUE(h.length == 4 || h.length == 8);
    EXPECT_EQ(frame(Bytes{}), testdata::hexBytes("A5 00 00 00 00 00 5A"));
    uint8_t big[300] = {};
    uint8_t out[400];
    // The buffer has room for both frames, so the refusal comes from the payload limit: 256 bytes
    // pass and give 256 + 7 = 263.
    EXPECT_EQ(avhzy_build_frame(big, 257, out, sizeof out), 0u);
    EXPECT_EQ(avhzy_build_frame(big, 256, out, sizeof out), 263u);
}

struct ValueCase {
    const char* name;
    Bytes start;
    float volts;
    float amps;
    bool stored;
};

// The marker 04 00 0B 00 lifts the range limits, so 70 V is stored, but not the demand for finite
// numbers. Any other start needs both values in range.
TEST(Avhzy, ValueFramesAreStoredWhenMarkedOrPlausible) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Bytes marker{0x04, 0x00, 0x0B, 0x00};
    const Bytes other{0x01, 0x02, 0x03, 0x04};
    const ValueCase cases[] = {
        {"marked, out of range", marker, 70.0f, 30.0f, true},
        {"plausible", other, 5.0f, -1.5f, true},
        {"negative voltage", other, -0.1f, 1.0f, false},
        {"voltage above 55", other, 55.5f, 1.0f, false},
        {"current above 25", other, 5.0f, -25.5f, false},
        {"marked but not a number", marker, nan, 1.0f, false},
        {"marked infinite current", marker, 5.0f, inf, false},
        {"not a number", other, 5.0f, nan, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeterState state;
        // A value no case sends, so a refused frame that still wrote the voltage would show.
        state.voltage = -7.0;
        const auto results = pumpAll(frame(valuePayload(c.start, c.volts, c.amps)), state);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], c.stored ? 2 : 1);
        if (c.stored) {
            EXPECT_DOUBLE_EQ(state.voltage.load(), c.volts);
            // The frame's current has the opposite sign to the stored one: -1.5 A is stored as 1.5
            // A.
            EXPECT_DOUBLE_EQ(state.current.load(), -c.amps);
            // The payload is zero after the amps, so the power must be computed: 5.0 V times 1.5 A
            // gives 7.5 W.
            EXPECT_DOUBLE_EQ(state.power.load(), double(c.volts) * -double(c.amps));
        } else {
            EXPECT_EQ(state.voltage.load(), -7.0);
        }
    }
}

TEST(Avhzy, CapturedValueFrameGivesPositiveCurrent) {
    MeterState state;
    EXPECT_EQ(pumpAll(testdata::hexFixture("avhzy/c3_value_frame_5v_1a5.hex"), state), std::vector<int>{2});
    EXPECT_DOUBLE_EQ(state.voltage.load(), 5.0);
    EXPECT_DOUBLE_EQ(state.current.load(), 1.5);
    EXPECT_DOUBLE_EQ(state.power.load(), 7.5);
}

TEST(Avhzy, IdentityFrameFillsAnEmptyCollectorOnly) {
    const Bytes id = testdata::hexFixture("avhzy/c3_identity_frame_abcd.hex");
    MeterState state;
    std::string serial;
    EXPECT_EQ(pumpAll(id, state, &serial), std::vector<int>{1});
    EXPECT_EQ(serial, "ABCD");
    std::string taken = "XYZ";
    pumpAll(id, state, &taken);
    EXPECT_EQ(taken, "XYZ");
    // Without a collector the identity frame is still used up, as a step without values.
    EXPECT_EQ(pumpAll(id, state, nullptr), std::vector<int>{1});
}

TEST(Avhzy, IdentityPayloadSerial) {
    Bytes p = testdata::hexBytes("0B 00 09 00  41 42 2C 43 01 44  0A BC 0F  00 00 00");
    // The comma, which separates the identity's fields, and the control byte 01 are dropped from
    // the six serial bytes.
    EXPECT_EQ(avhzy_id_payload_to_serial(p.data(), p.size()), "ABCD");
    p = testdata::hexBytes("0B 00 09 00  00 01 2C 7F 80 FF  0A BC 0F  00 00 00");
    // None of the six bytes is usable here, so the next three, 0A BC 0F, become the serial as
    // lower-case hex.
    EXPECT_EQ(avhzy_id_payload_to_serial(p.data(), p.size()), "0abc0f");
    EXPECT_EQ(avhzy_id_payload_to_serial(p.data(), 15), "");
}

TEST(Avhzy, GarbageCostsBytesAndTheSearchResumes) {
    MeterState state;
    const Bytes good = frame(valuePayload({1, 2, 3, 4}, 5.0f, -1.0f));

    // Junk before the frame start goes in one step.
    Bytes junk = testdata::hexBytes("00 11 22 33");
    junk.insert(junk.end(), good.begin(), good.end());
    EXPECT_EQ(pumpAll(junk, state), (std::vector<int>{1, 2}));

    // A frame start whose length field is too large loses one byte.
    Bytes tooLong = testdata::hexBytes("A5 01 01 00 00");
    // The length bytes 01 01 00 00 read as 257, one above the largest payload.
    tooLong.insert(tooLong.end(), good.begin(), good.end());
    EXPECT_EQ(pumpAll(tooLong, state).back(), 2);

    // A wrong end byte loses one byte, and the next A5 is found.
    Bytes badEnd = testdata::hexBytes("A5 05 00 00 00 01 02 03 04 05 01 00");
    // The XOR of 01 to 05 is 01, as sent, so only the end byte 00 is wrong; that alone must not
    // count as a receive error.
    badEnd.insert(badEnd.end(), good.begin(), good.end());
    const auto results = pumpAll(badEnd, state);
    EXPECT_EQ(results.front(), 1);
    EXPECT_EQ(results.back(), 2);
    EXPECT_EQ(state.rxErrorCount.load(), 0u);

    // A wrong XOR counts as a receive error.
    Bytes badXor = good;
    badXor[badXor.size() - 2] ^= 0xFF;
    pumpAll(badXor, state);
    EXPECT_EQ(state.rxErrorCount.load(), 1u);
}

TEST(Avhzy, IncompleteFrameWaitsForMoreBytes) {
    MeterState state;
    Bytes partial = frame(valuePayload({1, 2, 3, 4}, 5.0f, -1.0f));
    // The whole frame is 28 + 7 = 35 bytes. The cut one must stay untouched, so that later bytes
    // can complete it.
    partial.resize(20);
    size_t held = partial.size();
    EXPECT_EQ(avhzy_pump_one(partial.data(), held, state, nullptr), 0);
    EXPECT_EQ(held, 20u);
    held = 6;
    EXPECT_EQ(avhzy_pump_one(partial.data(), held, state, nullptr), 0);
}

// The serial is the part after the last slash or backslash, with characters such as dots and
// spaces turned into underscores. A name with nothing usable gives "unknown", not a row of
// underscores.
TEST(Avhzy, PortSerialAndIdentities) {
    const struct {
        const char* path;
        const char* serial;
    } rows[] = {
        {"/dev/cu.usbmodem1234", "cu_usbmodem1234"},
        {"/dev/cu.usbserial-A1 B.2", "cu_usbserial-A1_B_2"},
        {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0", "usb-1a86_USB_Serial-if00-port0"},
        {"C:\\ports\\COM3", "COM3"},
        {"ttyACM0", "ttyACM0"},
        {"/dev/", "unknown"},
        {"/dev/%$#", "unknown"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(avhzy_fallback_serial_from_port(r.path), r.serial) << r.path;
    EXPECT_EQ(avhzy_make_device_id("ABCD", "/dev/ttyACM0"), "AVHzY,C3,ABCD,0");
    EXPECT_EQ(avhzy_make_device_id("", "/dev/ttyACM0"), "AVHzY,C3,ttyACM0,0");
    EXPECT_EQ(avhzy_make_ct2_device_id("/dev/ttyACM1"), "AVHzY,CT2,ttyACM1,0");
}

// The values stand in wire order: voltage, current, power, then the two data lines.
struct Ct2Case {
    const char* name;
    float values[5];
    bool accepted;
};

TEST(Avhzy, Ct2RepliesMustBePlausibleNumbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Ct2Case cases[] = {
        {"typical", {5.1f, 0.5f, 2.55f, 0.6f, 0.6f}, true},
        {"slightly negative voltage", {-0.4f, 0.0f, 0.0f, 0.0f, 0.0f}, true},
        {"current 7.5", {5.0f, 7.5f, 1.0f, 0.0f, 0.0f}, false},
        {"voltage 30.5", {30.5f, 1.0f, 1.0f, 0.0f, 0.0f}, false},
        {"power 301", {20.0f, 1.0f, -301.0f, 0.0f, 0.0f}, false},
        {"data line 6.5", {5.0f, 1.0f, 5.0f, 6.5f, 0.0f}, false},
        {"data line -0.6", {5.0f, 1.0f, 5.0f, 0.0f, -0.6f}, false},
        {"voltage not a number", {nan, 1.0f, 5.0f, 0.0f, 0.0f}, false},
        {"current infinite", {5.0f, inf, 5.0f, 0.0f, 0.0f}, false},
        {"data line not a number", {5.0f, 1.0f, 5.0f, nan, 0.0f}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes reply(20);
        for (int i = 0; i < 5; ++i)
            putF32(reply, 4 * i, c.values[i]);
        AvhzyCt2Reading r;
        EXPECT_EQ(avhzy_decode_ct2_reply(reply.data(), reply.size(), r), c.accepted);
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(r.voltage, c.values[0]);
            EXPECT_DOUBLE_EQ(r.current, c.values[1]);
            EXPECT_DOUBLE_EQ(r.power, c.values[2]);
        }
        // One byte short is refused even when the values are plausible.
        EXPECT_FALSE(avhzy_decode_ct2_reply(reply.data(), 19, r));
    }
}
