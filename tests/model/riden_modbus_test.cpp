/*
 * Checks the Modbus frame code on byte arrays in memory, with no port involved. Small helpers
 * build replies, seal them with a CRC and damage them, and the tests hand these to the parsers
 * together with the slave address expected. The helpers take their CRC from RidenModbus itself, so
 * the first test pins that function to literal bytes; without it, a wrong but consistent CRC would
 * pass the tables.
 */
#include <gtest/gtest.h>

#include <vector>

#include "model/riden_modbus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the CRC low byte first, as Modbus RTU sends it: 0x0944 goes out as 0x44, 0x09.
Bytes withCrc(Bytes frame) {
    const uint16_t crc = RidenModbus::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// The data bytes count up from fill, so neighbouring registers differ. readReply(8) holds 0x11 to
// 0x18 and is 3 + 8 + 2 = 13 bytes long.
Bytes readReply(uint8_t byteCount, uint8_t fill = 0x11) {
    Bytes f = {0x01, 0x03, byteCount};
    for (int i = 0; i < byteCount; ++i) f.push_back(static_cast<uint8_t>(fill + i));
    return withCrc(f);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Damages just the CRC's high byte and leaves address, function and data intact, so the CRC check
// has to catch it. The frame must not be empty.
Bytes flipLast(Bytes f) {
    f.back() ^= 0x01;
    return f;
}

} // namespace

TEST(RidenModbus, CrcAndRequestFrames) {
    const uint8_t head[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x04};
    EXPECT_EQ(RidenModbus::crc16(head, sizeof head), 0x0944);

    uint8_t frame[8];
    RidenModbus::buildReadHolding(1, 0, 4, frame);
    EXPECT_EQ(Bytes(frame, frame + 8), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x04, 0x44, 0x09}));

    // The textbook write-single example: register 1 set to 3.
    RidenModbus::buildWriteSingle(1, 0x0001, 0x0003, frame);
    EXPECT_EQ(Bytes(frame, frame + 8), (Bytes{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}));

    RidenModbus::buildWriteSingle(0xF7, 0xABCD, 0x1234, frame);
    EXPECT_EQ(Bytes(frame, frame + 6), (Bytes{0xF7, 0x06, 0xAB, 0xCD, 0x12, 0x34}));
    // A write is answered by an echo of the request, so the request itself serves as a valid
    // reply. This also covers the two CRC bytes left out of the comparison above.
    EXPECT_TRUE(RidenModbus::verifyWrite06Response(frame, 8, 0xF7));
}

// When ok is false, used tells two cases apart: 5 for a valid exception, which the caller can drop
// from its buffer, and 0 when nothing was consumed.
struct ReadRow {
    const char* name;
    Bytes data;
    size_t capacity;
    bool ok;
    size_t count;
    size_t used;
};

TEST(RidenModbus, ReadReplies) {
    const Bytes good = readReply(8);
    const Bytes exception = withCrc({0x01, 0x83, 0x02});
    // The largest accepted byte count is 252: 126 registers in 3 + 252 + 2 = 257 bytes. The rows
    // for 253 and 254 have room for 200 registers, so capacity cannot be what refuses them.
    const ReadRow rows[] = {
        {"four registers", good, 4, true, 4, 13},
        {"trailing bytes are left", concat(good, {0x01, 0x03}), 4, true, 4, 13},
        {"no registers", readReply(0), 4, true, 0, 5},
        {"largest byte count", readReply(252, 0), 126, true, 126, 257},
        {"odd byte count", readReply(7), 4, false, 0, 0},
        {"byte count 253", readReply(253, 0), 200, false, 0, 0},
        {"byte count 254", readReply(254, 0), 200, false, 0, 0},
        {"more registers than room", good, 3, false, 0, 0},
        {"exception consumed", exception, 4, false, 0, 5},
        {"exception with bad CRC", flipLast(exception), 4, false, 0, 0},
        {"truncated", Bytes(good.begin(), good.end() - 1), 4, false, 0, 0},
        {"bad CRC", flipLast(good), 4, false, 0, 0},
        {"other slave", withCrc({0x02, 0x03, 0x02, 0x00, 0x01}), 4, false, 0, 0},
        {"other function", withCrc({0x01, 0x04, 0x02, 0x00, 0x01}), 4, false, 0, 0},
        {"garbage before the reply", concat({0x00}, good), 4, false, 0, 0},
        {"too short", Bytes{0x01, 0x03, 0x00, 0x00}, 4, false, 0, 0},
        {"empty", Bytes{}, 4, false, 0, 0},
    };
    for (const ReadRow& r : rows) {
        SCOPED_TRACE(r.name);
        uint16_t values[200] = {};
        // Starts at 99 so that a refused reply has to set the outputs itself rather than leave
        // them alone.
        size_t count = 99;
        size_t used = 99;
        EXPECT_EQ(RidenModbus::parseRead03Response(r.data.data(), r.data.size(), 1, values, r.capacity, count, used),
                  r.ok);
        EXPECT_EQ(count, r.count);
        EXPECT_EQ(used, r.used);
    }

    uint16_t values[4] = {};
    size_t count = 0;
    size_t used = 0;
    ASSERT_TRUE(RidenModbus::parseRead03Response(good.data(), good.size(), 1, values, 4, count, used));
    EXPECT_EQ(values[0], 0x1112); // big-endian registers
    EXPECT_EQ(values[3], 0x1718);
}

TEST(RidenModbus, WriteEchoAndException) {
    uint8_t frame[8];
    RidenModbus::buildWriteSingle(1, 0x0012, 1, frame);
    const Bytes echo(frame, frame + 8);
    EXPECT_TRUE(RidenModbus::verifyWrite06Response(echo.data(), echo.size(), 1));
    // Another register echoed with a valid CRC still passes: the echo is not compared.
    RidenModbus::buildWriteSingle(1, 0x0013, 7, frame);
    EXPECT_TRUE(RidenModbus::verifyWrite06Response(frame, 8, 1));
    EXPECT_FALSE(RidenModbus::verifyWrite06Response(flipLast(echo).data(), 8, 1));
    EXPECT_FALSE(RidenModbus::verifyWrite06Response(echo.data(), 7, 1));
    EXPECT_FALSE(RidenModbus::verifyWrite06Response(echo.data(), 8, 2));
    EXPECT_FALSE(RidenModbus::verifyWrite06Exception(echo.data(), 8, 1));

    const Bytes exception = withCrc({0x01, 0x86, 0x02});
    EXPECT_TRUE(RidenModbus::verifyWrite06Exception(exception.data(), exception.size(), 1));
    EXPECT_FALSE(RidenModbus::verifyWrite06Exception(exception.data(), 4, 1));
    EXPECT_FALSE(RidenModbus::verifyWrite06Exception(flipLast(exception).data(), 5, 1));
    // 0x83 answers function 3 (0x03 | 0x80). Its CRC is valid, so the function byte is what must
    // get it refused as an answer to a write.
    const Bytes readException = withCrc({0x01, 0x83, 0x02});
    EXPECT_FALSE(RidenModbus::verifyWrite06Exception(readException.data(), 5, 1));
    EXPECT_FALSE(RidenModbus::verifyWrite06Response(exception.data(), exception.size(), 1));
}

TEST(RidenModbus, CurrentScaleByModel) {
    EXPECT_EQ(RidenModbus::currentCentiScale(60059), 100);
    // The ten models from 60060 to 60069 get the tenfold scale; the neighbours 60059 and 60070
    // mark both ends of that range.
    for (uint16_t model = 60060; model <= 60069; ++model) EXPECT_EQ(RidenModbus::currentCentiScale(model), 1000) << model;
    EXPECT_EQ(RidenModbus::currentCentiScale(60070), 100);
    EXPECT_EQ(RidenModbus::currentCentiScale(60120), 100);
    EXPECT_EQ(RidenModbus::currentCentiScale(0), 100);
}

TEST(RidenModbus, IdentityText) {
    const uint16_t rd6006[4] = {60060, 0, 12345, 136};
    EXPECT_EQ(RidenModbus::makeDeviceIdString(rd6006), "Riden,RD6006,00012345,1.36");
    // Serial 1 * 65536 + 2 = 65538; model 60181 loses its last digit and becomes 6018; version 5
    // prints as 0.05.
    const uint16_t wideSerial[4] = {60181, 1, 2, 5};
    EXPECT_EQ(RidenModbus::makeDeviceIdString(wideSerial), "Riden,RD6018,00065538,0.05");
    // Eight digits are a minimum width: 65535 * 65536 + 65535 = 4294967295 prints all ten and must
    // not turn negative.
    const uint16_t largest[4] = {65535, 65535, 65535, 65535};
    EXPECT_EQ(RidenModbus::makeDeviceIdString(largest), "Riden,RD6553,4294967295,655.35");
}
