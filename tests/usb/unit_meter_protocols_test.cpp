// UNI-T meter protocols: the three frame extractors, the name rules and the
// five measurement decoders, from tables of hand-built frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "links/usb/unit_hid_thread.h"
#include "links/usb/unit_meter_protocols.h"
#include "sim/unit_meter_sim.h"
#include "tests/support/hex_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testdata::hexBytes;
using testdata::hexFixture;
constexpr double kInf = std::numeric_limits<double>::infinity();

using sim::unitLongFrame;
using sim::unitShortFrame;

// Writes the float's four bytes lowest first: 1.0f has the bits 3F800000 and is stored as 00 00 80
// 3F. The memcpy reads the bits without breaking the aliasing rules. The caller must leave four
// bytes from position at.
void putFloat(Bytes& p, size_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i)
        p[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// A receive buffer as the link keeps it.
struct Buffer {
    uint8_t bytes[512] = {};
    size_t count = 0;
    // Appends without a bounds check, so what a test adds must stay within the 512 bytes.
    void add(const Bytes& b) {
        std::memcpy(bytes + count, b.data(), b.size());
        count += b.size();
    }
    // A copy of the bytes not yet consumed. The extractors lower count and move the rest to the
    // front, so this is what the next call will see.
    Bytes held() const { return Bytes(bytes, bytes + count); }
};

// [SECTION] Frames

TEST(UnitFrames, TheRequestsFollowTheirFrameRules) {
    // The simulator's frame builder and the link's constants check each other. For 5F the short
    // frame is AB CD 03 5F 01 DA: the length 3 counts the payload byte and two checksum bytes, and
    // the checksum is the sum of the bytes before it, high byte first.
    EXPECT_EQ(unitShortFrame({0x5F}), Bytes(std::begin(kUnitNameRequest), std::end(kUnitNameRequest)));
    EXPECT_EQ(unitShortFrame({0x5E}),
              Bytes(std::begin(kUnitMeasurementRequest), std::end(kUnitMeasurementRequest)));
    // The UT171, UT181 and UT8804 requests are long frames, with four bytes ahead of the payload
    // instead of three.
    EXPECT_EQ(unitLongFrame({0x16, 0x5A}), Bytes(std::begin(kUt171Request), std::end(kUt171Request)));
    EXPECT_EQ(unitLongFrame({0x11}), Bytes(std::begin(kUt181Request), std::end(kUt181Request)));
    EXPECT_EQ(unitLongFrame({0x0A, 0x01}),
              Bytes(std::begin(kUt171StreamRequest), std::end(kUt171StreamRequest)));
    EXPECT_EQ(unitLongFrame({0x05, 0x01}),
              Bytes(std::begin(kUt181StreamRequest), std::end(kUt181StreamRequest)));
    EXPECT_EQ(unitLongFrame({0x02, 0x00}), Bytes(std::begin(kUt8804Request), std::end(kUt8804Request)));
}

// The link's receive buffer never overflows: a report that would not fit
// first cuts it to its newest 256 bytes.
TEST(UnitFrames, TheReceiveBufferKeepsItsNewestBytesWhenAReportWouldOverflowIt) {
    // Worked row: 400 held and 113 added would be 513, one too many for 512. The oldest 144 go,
    // 256 stay, and 256 + 113 = 369. With 112 added the sum is exactly 512 and nothing is cut.
    const struct {
        size_t held, added, expectedCount, firstKept;
    } rows[] = {
        {400, 112, 512, 0},   // fits exactly
        {400, 113, 369, 144}, // cut to 256, then appended
        {256, 128, 384, 0},   // 256 or fewer held: never cut
        {511, 1, 512, 0},     {512, 1, 257, 256}, {0, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.held << " + " << row.added);
        uint8_t buffer[kUnitReceiveBytes];
        size_t count = row.held;
        // Each byte holds its own index modulo 256, so the check below can tell which part of the
        // old content was kept.
        for (size_t i = 0; i < row.held; ++i)
            buffer[i] = static_cast<uint8_t>(i);
        const Bytes report(row.added, 0xEE);
        // In the last row the report is empty and its data() may be null, so a length of 0 has to
        // work with such a pointer.
        unitAppendReceived(buffer, count, report.data(), report.size());
        // Has to stop the test on failure: kept is an unsigned difference, and a count below the
        // added bytes would wrap round and send the loop far outside the buffer.
        ASSERT_EQ(count, row.expectedCount);
        const size_t kept = count - row.added;
        for (size_t i = 0; i < kept; ++i)
            ASSERT_EQ(buffer[i], static_cast<uint8_t>(row.firstKept + i)) << i;
        EXPECT_EQ(Bytes(buffer + kept, buffer + count), report);
    }
}

TEST(UnitFrames, ShortFramesAreTakenAfterNoiseAndABadChecksum) {
    Buffer b;
    Bytes bad = unitShortFrame({0x01, 0x02});
    // Flipping one bit of the last checksum byte leaves the start and length valid, so only the
    // checksum can give the frame away.
    bad.back() ^= 1;
    // An AB that is not followed by CD must be skipped as noise and must not hold up the search.
    b.add({0x00, 0xAB, 0x11});
    b.add(bad);
    b.add(hexBytes("AB CD 02 01 7A")); // an empty payload, accepted
    b.add(unitShortFrame({0x42}));
    Bytes payload;
    // One call passes over the noise and the damaged frame and returns the first good one. The
    // empty payload still counts as success, so callers must go by the return value and not by the
    // payload's size.
    ASSERT_TRUE(unitTakeShortFrame(b.bytes, b.count, payload));
    EXPECT_TRUE(payload.empty());
    ASSERT_TRUE(unitTakeShortFrame(b.bytes, b.count, payload));
    EXPECT_EQ(payload, Bytes{0x42});
    // Each call takes one frame and leaves the next in the buffer. After the second nothing
    // remains, and a call on an empty buffer returns false.
    EXPECT_EQ(b.count, 0u);
    EXPECT_FALSE(unitTakeShortFrame(b.bytes, b.count, payload));
}

TEST(UnitFrames, ALongFrameSplitAcrossDrainsIsTakenOnlyWhenWhole) {
    const Bytes frame = hexFixture("unit/ut181a_measurement_vdc.hex");
    Buffer b;
    b.add({0x13, 0x37, 0x00});
    b.add(Bytes(frame.begin(), frame.begin() + 10));
    Bytes payload;
    // An incomplete frame is no error: it stays in the buffer, moved to the front, until the rest
    // arrives.
    EXPECT_FALSE(ut880TakeFrame(b.bytes, b.count, payload));
    EXPECT_EQ(b.held(), Bytes(frame.begin(), frame.begin() + 10)); // the bytes before its start are gone
    b.add(Bytes(frame.begin() + 10, frame.end()));
    ASSERT_TRUE(ut880TakeFrame(b.bytes, b.count, payload));
    // The payload is the frame without its first four bytes and without the two checksum bytes at
    // its end.
    EXPECT_EQ(payload, Bytes(frame.begin() + 4, frame.end() - 2));
    EXPECT_EQ(b.count, 0u);
}

TEST(UnitFrames, NoiseKeepsOnlyTheBytesThatCouldStartAFrame) {
    // The values run 1, 8, 15 and so on to 253, then wrap to 4, 11, 18. Neither AB nor AC is among
    // them, so no extractor finds a start.
    Bytes noise;
    for (int i = 0; i < 40; ++i)
        noise.push_back(static_cast<uint8_t>(i * 7 + 1));
    // The three extractors share one signature, so a single loop covers them. Each keeps a short
    // tail in case a frame has begun there: for the UT8802 that is 7 bytes, one less than its
    // whole frame of 8.
    const struct {
        const char* name;
        size_t kept;
        bool (*take)(uint8_t*, size_t&, Bytes&);
    } cases[] = {
        {"long", 4, ut880TakeFrame}, {"short", 3, unitTakeShortFrame}, {"ut8802", 7, ut8802TakeFrame}};
    for (const auto& c : cases) {
        Buffer b;
        b.add(noise);
        Bytes out;
        EXPECT_FALSE(c.take(b.bytes, b.count, out)) << c.name;
        // The bytes kept must be the newest ones. Keeping older ones would lose a start that
        // arrived last.
        EXPECT_EQ(b.held(), Bytes(noise.end() - static_cast<long>(c.kept), noise.end())) << c.name;
    }
}

TEST(UnitFrames, Ut8802FramesNeedTheirCheckByte) {
    // The seven bytes add up to 11C, whose low seven bits are 1C. With bit 7 set the check byte
    // becomes 9C, and the damaged copy has 9D.
    Bytes good = {0xAC, 0x03, 0x45, 0x23, 0x01, 0x04, 0x00, 0x00};
    unsigned sum = 0;
    for (int i = 0; i < 7; ++i)
        sum += good[i];
    good[7] = static_cast<uint8_t>(0x80 | (sum & 0x7F)); // bit 7 is no part of the check
    Bytes bad = good;
    bad[7] ^= 0x01;
    Buffer b;
    b.add(bad);
    b.add(good);
    Bytes frame;
    ASSERT_TRUE(ut8802TakeFrame(b.bytes, b.count, frame));
    // Unlike the other two extractors, this one hands out the whole frame, start and check byte
    // included, as ut8802ParseMeasurement expects it.
    EXPECT_EQ(frame, good);
    EXPECT_EQ(b.count, 0u);
}

// [SECTION] Names

TEST(UnitNames, NameRepliesNameTheMeter) {
    // Bytes around the name are dropped, such as a leading 5F or 01, spaces and a trailing 7F,
    // while the case of the letters is kept. Starting with UT is not enough: UT8804 is refused in
    // a name reply.
    const struct {
        Bytes payload;
        bool accepted;
        const char* model;
    } cases[] = {
        {{'U', 'T', '6', '1', 'E', '+'}, true, "UT61E+"},
        {{0x5F, 'U', 'T', '6', '1', 'D', '+'}, true, "UT61D+"},
        {{' ', 'u', 't', '1', '6', '1', 'b', ' ', ' '}, true, "ut161b"},
        {{0x01, 'U', 'T', '2', '0', '2', 0x7F}, true, "UT202"},
        {{'U', 'T', '6', '0', 'B', 'T'}, true, "UT60BT"},
        {{0xFF, 0x01}, false, ""},
        {{'U', 'T', '8', '8', '0', '4'}, false, ""},
        {{0x5E}, false, ""},
    };
    for (const auto& c : cases) {
        // The preset text shows that a refused reply leaves the caller's model as it was.
        std::string model = "unchanged";
        EXPECT_EQ(unitAcceptMeterName(c.payload, model), c.accepted) << c.model;
        EXPECT_EQ(model, c.accepted ? std::string(c.model) : "unchanged");
    }
    // The cleaning drops bytes that are not printable ASCII, here 00 and C3, along with the spaces
    // at both ends.
    const uint8_t raw[] = {' ', 0x00, 'U', 'T', '1', '8', '1', 'A', 0xC3, ' '};
    EXPECT_EQ(unitSanitizeName(raw, sizeof raw), "UT181A");
}

// [SECTION] Measurements

struct Expect {
    // When this is false the remaining fields are not compared, so the refused rows fill them with
    // placeholders.
    bool valid;
    MeterMode mode;
    // For the scaled displays this is in the base unit: volts, amps, ohms, hertz or farads.
    // Overload is an infinity with the sign of its direction.
    double value;
    bool overload;
};

void check(const UnitReading& r, const Expect& e, const std::string& name) {
    EXPECT_EQ(r.valid, e.valid) << name;
    // A difference in valid has been reported by the line above. The other fields say nothing
    // unless both sides are valid.
    if (!r.valid || !e.valid) return;
    EXPECT_EQ(r.mode, e.mode) << name;
    EXPECT_EQ(r.overload, e.overload) << name;
    // Infinity needs its own branch: the margin below grows with the expected value and would be
    // infinite too, so a finite reading would pass. For 4.7e-6 the margin is 4.7e-12 + 1e-12, and
    // the fixed part keeps it above zero when 0 is expected.
    if (std::isinf(e.value))
        EXPECT_EQ(r.value, e.value) << name;
    else
        EXPECT_NEAR(r.value, e.value, std::fabs(e.value) * 1e-6 + 1e-12) << name; // floats on the wire
}

// Builds a 14-byte payload: code, range, seven display characters from index 2, and byte 13.
// Exactly seven characters are copied, so display must have at least that many, and the rows pad
// theirs with spaces.
Bytes ut61(uint8_t code, uint8_t range, const char* display, uint8_t byte13 = 0) {
    Bytes p(14, 0);
    p[0] = code;
    p[1] = range;
    std::memcpy(p.data() + 2, display, 7);
    p[13] = byte13;
    return p;
}

TEST(UnitDecoders, Ut61Displays) {
    const Bytes vdc = hexFixture("unit/ut61e_measurement_vdc.hex");
    const Bytes ohmsOl = hexFixture("unit/ut61e_measurement_ohms_overload.hex");
    // The display's number is scaled by code and range together: code 4 with range 32 turns 1.2345
    // into 1234.5 Hz, and with 05 into 1.2345 MHz. On code 20 the text is a level: EF gives 0 and
    // three dashes give 3. Byte 13 separates AC from DC for code 25. An unknown code keeps its
    // value under the mode Unknown, but text without a number, "nan" included, makes the reading
    // invalid.
    const struct {
        const char* name;
        Bytes payload;
        Expect e;
    } cases[] = {
        {"volts DC", Bytes(vdc.begin() + 3, vdc.end() - 2), {true, MeterMode::VoltsDc, 1.2345, false}},
        {"OL in ohms", Bytes(ohmsOl.begin() + 3, ohmsOl.end() - 2), {true, MeterMode::Ohms, kInf, true}},
        {"ol lower case", ut61(2, 0x30, "  o.l  "), {true, MeterMode::VoltsDc, kInf, true}},
        {"millivolts", ut61(3, 0x30, "-123.45"), {true, MeterMode::VoltsDc, -0.12345, false}},
        {"kilohertz by range", ut61(4, 0x32, " 1.2345"), {true, MeterMode::Frequency, 1234.5, false}},
        {"low range byte", ut61(4, 0x05, " 1.2345"), {true, MeterMode::Frequency, 1.2345e6, false}},
        {"kilohms", ut61(6, 0x31, "12.345 "), {true, MeterMode::Ohms, 12345.0, false}},
        {"microfarads", ut61(9, 0x33, " 4.70  "), {true, MeterMode::Capacitance, 4.7e-6, false}},
        {"microamps", ut61(12, 0x30, " 250.0 "), {true, MeterMode::AmpsDc, 250e-6, false}},
        {"EF on NCV", ut61(20, 0x30, "  EF   "), {true, MeterMode::Ncv, 0.0, false}},
        {"dashes", ut61(20, 0x30, "  ---  "), {true, MeterMode::Ncv, 3.0, false}},
        {"unit suffix", ut61(2, 0x30, "1.23V  "), {true, MeterMode::VoltsDc, 1.23, false}},
        {"code 25 AC", ut61(25, 0x30, " 1.000 ", 0x08), {true, MeterMode::VoltsAc, 1.0, false}},
        {"code 25 DC", ut61(25, 0x30, " 1.000 ", 0x00), {true, MeterMode::VoltsDc, 1.0, false}},
        {"unknown code", ut61(28, 0x30, " 1.000 "), {true, MeterMode::Unknown, 1.0, false}},
        {"blank", ut61(2, 0x30, "       "), {false, MeterMode::Unknown, 0, false}},
        {"six dashes", ut61(2, 0x30, "------ "), {false, MeterMode::Unknown, 0, false}},
        {"words", ut61(2, 0x30, " abc   "), {false, MeterMode::Unknown, 0, false}},
        {"nan", ut61(2, 0x30, "  nan  "), {false, MeterMode::Unknown, 0, false}},
        {"short", Bytes(13, 0x31), {false, MeterMode::Unknown, 0, false}},
    };
    for (const auto& c : cases)
        check(ut61ParseMeasurement(c.payload), c.e, c.name);
}

// The float lies at 5 to 8, the format at 9 and the function at 10. The format's high half gives
// the decimals, and its low half marks overload, 1 for up and 2 for down.
Bytes ut171(float v, uint8_t format, uint8_t function, uint8_t kind = 0x01) {
    Bytes p(12, 0);
    p[0] = 0x02;
    p[3] = kind;
    putFloat(p, 5, v);
    p[9] = format;
    p[10] = function;
    return p;
}

TEST(UnitDecoders, Ut171Records) {
    const Bytes vac = hexFixture("unit/ut171_measurement_vac.hex");
    // The value is rounded to the decimals of the format: 49.96 with none becomes 50. F0 would ask
    // for 15, and above 7 the value is left unrounded. Record kind 1D means frequency whatever the
    // function byte says. Overload replaces the float, so 1.0 becomes an infinity.
    const struct {
        const char* name;
        Bytes payload;
        Expect e;
    } cases[] = {
        {"volts AC, 3 decimals",
         Bytes(vac.begin() + 4, vac.end() - 2),
         {true, MeterMode::VoltsAc, -0.512, false}},
        {"frequency record", ut171(49.96f, 0x00, 0, 0x1D), {true, MeterMode::Frequency, 50.0, false}},
        {"more than 7 decimals", ut171(1.5f, 0xF0, 15), {true, MeterMode::Ohms, 1.5, false}},
        {"overload up", ut171(1.0f, 0x41, 15), {true, MeterMode::Ohms, kInf, true}},
        {"overload down", ut171(1.0f, 0x42, 6), {true, MeterMode::AmpsDc, -kInf, true}},
        {"function above 31", ut171(2.5f, 0x10, 40), {true, MeterMode::Unknown, 2.5, false}},
        {"not a number", ut171(std::nanf(""), 0x40, 0), {false, MeterMode::Unknown, 0, false}},
        {"wrong kind", Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {false, MeterMode::Unknown, 0, false}},
        {"too short", Bytes(10, 0x02), {false, MeterMode::Unknown, 0, false}},
    };
    for (const auto& c : cases)
        check(ut171ParseMeasurement(c.payload.data(), c.payload.size()), c.e, c.name);
}

// The float lies at 6 to 9, the format at 10 and the unit text at 11 to 18. The copy is limited to
// eight bytes, which ends exactly at the payload's 19, and a shorter text is followed by zeros.
Bytes ut181(float v, uint8_t format, const char* unit) {
    Bytes p(19, 0);
    p[0] = 0x02;
    putFloat(p, 6, v);
    p[10] = format;
    std::memcpy(p.data() + 11, unit, std::min<size_t>(std::strlen(unit), 8));
    return p;
}

TEST(UnitDecoders, Ut181UnitTexts) {
    const Bytes vdc = hexFixture("unit/ut181a_measurement_vdc.hex");
    // The size passed is the frame's less 6: four bytes ahead of the payload and two of checksum.
    check(ut181ParseMeasurement(vdc.data() + 4, vdc.size() - 6), {true, MeterMode::VoltsDc, 12.3456, false},
          "fixture");
    // The unit text alone decides the mode, and the value stays 1.5 for MOHM and kHz just as for
    // A: a prefix in the text does not scale it. EF has to match in full, as EFX is Unknown.
    const struct {
        const char* unit;
        MeterMode mode;
    } units[] = {{"MOHM", MeterMode::Ohms},
                 {"S", MeterMode::Ohms},
                 {"EF", MeterMode::Ncv},
                 {"EFX", MeterMode::Unknown},
                 {"nF", MeterMode::Capacitance},
                 {"degC", MeterMode::Temperature},
                 {"degF", MeterMode::TemperatureF},
                 {"mVAC", MeterMode::VoltsAc},
                 {"A", MeterMode::AmpsDc},
                 {"%", MeterMode::Duty},
                 {"kHz", MeterMode::Frequency},
                 {"mAAC", MeterMode::AmpsAc},
                 {"LIVE", MeterMode::Live},
                 {"CONT", MeterMode::Continuity},
                 {"DIODE", MeterMode::Diode}};
    for (const auto& u : units)
        check(ut181ParseMeasurement(ut181(1.5f, 0x10, u.unit).data(), 19), {true, u.mode, 1.5, false},
              u.unit);
    check(ut181ParseMeasurement(ut181(1.0f, 0x42, "VDC").data(), 19), {true, MeterMode::VoltsDc, -kInf, true},
          "overload");
    // The vector still has 19 bytes but the parser is told 18: one short of the full unit field is
    // refused.
    check(ut181ParseMeasurement(ut181(1.0f, 0x00, "VDC").data(), 18), {false, MeterMode::Unknown, 0, false},
          "short");
}

// Ten bytes, with the function at 4 and the float in the last four, which makes ten the shortest
// payload that can hold a reading.
Bytes ut8804(uint8_t function, float v) {
    Bytes p(10, 0);
    p[0] = 0x02;
    p[4] = function;
    putFloat(p, 6, v);
    return p;
}

TEST(UnitDecoders, Ut8804Functions) {
    // An unknown function such as 99 keeps its value under the mode Unknown. C5 turns the reading
    // into an overload although the float says 1.0. A float that is not a number makes the reading
    // invalid, as does a payload of 9 bytes.
    const struct {
        const char* name;
        Bytes payload;
        Expect e;
    } cases[] = {
        {"volts DC", ut8804(0x11, 3.3f), {true, MeterMode::VoltsDc, 3.3f, false}},
        {"zero", ut8804(0x11, 0.0f), {true, MeterMode::VoltsDc, 0.0, false}},
        {"amps AC", ut8804(0xB2, 0.25f), {true, MeterMode::AmpsAc, 0.25, false}},
        {"period", ut8804(0x73, 0.02f), {true, MeterMode::Period, 0.02f, false}},
        {"unknown function", ut8804(0x99, 1.0f), {true, MeterMode::Unknown, 1.0, false}},
        {"overload", ut8804(0xC5, 1.0f), {true, MeterMode::Unknown, kInf, true}},
        {"not a number", ut8804(0x11, std::nanf("")), {false, MeterMode::Unknown, 0, false}},
        {"too short", Bytes(9, 0x02), {false, MeterMode::Unknown, 0, false}},
    };
    for (const auto& c : cases)
        check(ut8804ParseMeasurement(c.payload), c.e, c.name);
}

// Builds a whole 8-byte frame. Bit 80 of flags makes the value negative and 40 marks overload.
// Only the lowest five decimal digits of digits are used.
Bytes ut8802(uint8_t function, int digits, uint8_t decimals, uint8_t flags = 0, bool noReading = false) {
    Bytes f = {0xAC, function, 0, 0, 0, decimals, flags, 0};
    // The digits are packed two to a byte with the lowest pair first: 12345 becomes 45 23 01 at
    // indices 2 to 4.
    f[4] = static_cast<uint8_t>(digits / 10000 % 10);
    f[3] = static_cast<uint8_t>((digits / 1000 % 10) << 4 | (digits / 100 % 10));
    f[2] = static_cast<uint8_t>((digits / 10 % 10) << 4 | (digits % 10));
    unsigned sum = 0;
    for (int i = 0; i < 7; ++i)
        sum += f[i];
    // The low seven bits check the seven bytes before. Bit 7 is separate and says that there is no
    // reading: the extractor still accepts such a frame, but the decoder calls it invalid.
    f[7] = static_cast<uint8_t>((sum & 0x7F) | (noReading ? 0x80 : 0));
    return f;
}

TEST(UnitDecoders, Ut8802Frames) {
    Bytes badDigit = ut8802(3, 12345, 1);
    // The low half A is no decimal digit. The check byte is worked out again below, so that the
    // refusal can only come from the digit.
    badDigit[2] = 0x4A;
    unsigned sum = 0;
    for (int i = 0; i < 7; ++i)
        sum += badDigit[i];
    badDigit[7] = static_cast<uint8_t>(sum & 0x7F);
    Bytes badCheck = ut8802(3, 12345, 1);
    // Here the digits are fine and only the check is wrong. The decoder tests it itself and does
    // not rely on the extractor having done so.
    badCheck[7] ^= 0x01;
    // The digits are divided by ten for each decimal and then scaled by the function: 12345 with 2
    // decimals on function 1 is 123.45 mV, and 1000 with 4 on function 26 is 0.1 kilohm, so 100
    // ohms. Functions 2 and 46 have no known mode but keep their value.
    const struct {
        const char* name;
        Bytes frame;
        Expect e;
    } cases[] = {
        {"no decimal point", ut8802(3, 123, 0), {true, MeterMode::VoltsDc, 123.0, false}},
        {"dddd.d", ut8802(3, 12345, 1), {true, MeterMode::VoltsDc, 1234.5, false}},
        {".ddddd", ut8802(3, 12345, 5), {true, MeterMode::VoltsDc, 0.12345, false}},
        {"millivolts, negative", ut8802(1, 12345, 2, 0x80), {true, MeterMode::VoltsDc, -0.12345, false}},
        {"kilohms", ut8802(26, 1000, 4), {true, MeterMode::Ohms, 100.0, false}},
        {"function 2", ut8802(2, 1, 0), {true, MeterMode::Unknown, 1.0, false}},
        {"function 46", ut8802(46, 1, 0), {true, MeterMode::Unknown, 1.0, false}},
        {"overload", ut8802(25, 0, 0, 0x40), {true, MeterMode::Ohms, kInf, true}},
        {"no reading", ut8802(3, 1, 0, 0, true), {false, MeterMode::Unknown, 0, false}},
        {"digit above 9", badDigit, {false, MeterMode::Unknown, 0, false}},
        {"bad check", badCheck, {false, MeterMode::Unknown, 0, false}},
    };
    // The decoder gets no length, so the caller must supply a full frame of 8 bytes.
    for (const auto& c : cases)
        check(ut8802ParseMeasurement(c.frame.data()), c.e, c.name);
}

} // namespace
