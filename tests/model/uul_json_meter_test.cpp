/*
 * Checks how complete JSON readings are cut from a receive buffer and how current and voltage are
 * parsed from them. Window holds the buffer between calls: the codec edits its bytes in place and
 * shortens its length, so a repeated consume carries on where the last one stopped. A false result
 * can mean an unfinished object that stays buffered or input that was dropped in part or whole, so
 * the tests also look at what remains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/uul_json_meter.h"

namespace {

// A caller's receive window: bytes plus the length the codec shortens.
struct Window {
    explicit Window(const std::string& text) : bytes(text.begin(), text.end()), length(text.size()) {
        // The extra zero byte lies past length, so even an empty window has a valid data pointer.
        bytes.resize(text.size() + 1);
    }
    std::string rest() const { return std::string(bytes.begin(), bytes.begin() + static_cast<long>(length)); }
    // The codec is told capacity, while out has one byte more. The object is built from outLength
    // rather than up to a terminator, so a wrong length shows in the comparison.
    bool consume(std::string& object, size_t capacity = 512) {
        std::vector<char> out(capacity + 1, '#');
        size_t outLength = 0;
        const bool ok = UulJsonMeter::tryConsumeOneJsonObject(bytes.data(), length, out.data(), capacity, outLength);
        object = ok ? std::string(out.data(), outLength) : std::string();
        return ok;
    }
    std::vector<uint8_t> bytes;
    size_t length;
};

} // namespace

TEST(UulJsonMeter, GarbageBeforeAnObjectIsDropped) {
    const std::string object = "{\"voltage\": 5.1, \"current\": 0.25, \"power\": 1.275}";
    // The stray closing brace and the lone quote come before any opening brace, so they must
    // neither change the depth nor start a string.
    Window stream("\x01\x7f junk}\" \r\n" + object + "\r\n");
    std::string got;
    ASSERT_TRUE(stream.consume(got));
    EXPECT_EQ(got, object);
    EXPECT_EQ(stream.rest(), "\r\n");
    double current = 0;
    double voltage = 0;
    ASSERT_TRUE(UulJsonMeter::parseTelemetryFields(got.c_str(), current, voltage));
    EXPECT_EQ(current, 0.25);
    EXPECT_EQ(voltage, 5.1);
}

struct PlausibilityRow {
    const char* text;
    bool ok;
    double current;
    double voltage;
};

TEST(UulJsonMeter, TelemetryFieldsAndPlausibility) {
    const double nan = std::nan("");
    // Rows sit on and just past the accepted limits: current from -120 to 120, voltage from -1 to
    // 100, ends included.
    const PlausibilityRow rows[] = {
        {"{\"current\": 150, \"voltage\": 5}", false, 150, 5}, // both written even when refused
        {"{\"current\": -120, \"voltage\": 100}", true, -120, 100},
        {"{\"current\": 120.01, \"voltage\": 5}", false, 120.01, 5},
        {"{\"current\": 0, \"voltage\": -1}", true, 0, -1},
        {"{\"current\": 0, \"voltage\": -1.01}", false, 0, -1.01},
        {"{\"current\": 0, \"voltage\": 100.5}", false, 0, 100.5},
        {"{\"current\":\t\t1e-3,\"voltage\":  2E1}", true, 0.001, 20},
        {"{\"current\": nan, \"voltage\": 5}", false, nan, 5},
        {"{\"current\": 1, \"voltage\": inf}", false, 1, INFINITY},
        {"{\"current\": \"1\", \"voltage\": 5}", false, 0, 5}, // a quoted number is not read
        {"{\"voltage\": 5, \"power\": 1}", false, -7, -7},       // no current
        {"{\"current\" 1, \"voltage\" 5}", false, -7, -7},       // no colons
        {"{\"Current\": 1, \"voltage\": 5}", false, -7, -7},     // keys are case-sensitive
        {"{\"current\": 5,5, \"voltage\": 5}", true, 5, 5},      // a comma is never a decimal point
    };
    for (const PlausibilityRow& r : rows) {
        SCOPED_TRACE(r.text);
        // No row has -7 as input, so finding it afterwards proves that the parser left the output
        // untouched.
        double current = -7;
        double voltage = -7;
        EXPECT_EQ(UulJsonMeter::parseTelemetryFields(r.text, current, voltage), r.ok);
        // NaN never equals itself, so EXPECT_EQ would fail even on the right result.
        if (std::isnan(r.current))
            EXPECT_TRUE(std::isnan(current));
        else
            EXPECT_EQ(current, r.current);
        EXPECT_EQ(voltage, r.voltage);
    }
}

TEST(UulJsonMeter, StringsHideBracesAndEscapedQuotes) {
    // The note reads a}b \" } { in the JSON. Counting its first brace, or ending the string at the
    // escaped quote, would close the object too early.
    const std::string object = "{\"note\": \"a}b \\\" } {\", \"current\": 1.5, \"voltage\": 9}";
    Window w(object + "{\"current\": 2, \"voltage\": 12}");
    std::string got;
    ASSERT_TRUE(w.consume(got));
    EXPECT_EQ(got, object);
    ASSERT_TRUE(w.consume(got));
    EXPECT_EQ(got, "{\"current\": 2, \"voltage\": 12}");
    EXPECT_EQ(w.length, 0u);
}

TEST(UulJsonMeter, HalfAnObjectWaitsForMore) {
    Window w(" \t junk {\"current\": 1, \"vol");
    std::string got;
    EXPECT_FALSE(w.consume(got));
    EXPECT_EQ(w.rest(), "{\"current\": 1, \"vol");
    // The rest arrives.
    const std::string more = "tage\": 3.3}";
    // Insert at length, not at the end of the vector: bytes past length are no longer part of the
    // stream.
    w.bytes.insert(w.bytes.begin() + static_cast<long>(w.length), more.begin(), more.end());
    w.length += more.size();
    ASSERT_TRUE(w.consume(got));
    EXPECT_EQ(got, "{\"current\": 1, \"voltage\": 3.3}");
}

TEST(UulJsonMeter, ForeignObjectsLoseOnlyTheirBrace) {
    // Dropping one brace instead of the whole object leaves any object nested inside it for a
    // later call to find.
    Window w("{\"voltage\": 5, \"power\": 1}");
    std::string got;
    EXPECT_FALSE(w.consume(got));
    EXPECT_EQ(w.rest(), "\"voltage\": 5, \"power\": 1}");
    EXPECT_FALSE(w.consume(got)); // no "{" left: everything goes
    EXPECT_EQ(w.length, 0u);

    // A reading nested in an envelope that lacks nothing: the envelope is taken whole.
    Window nested("{\"data\": {\"current\": 1, \"voltage\": 5}}");
    ASSERT_TRUE(nested.consume(got));
    EXPECT_EQ(nested.length, 0u);

    // The bare words outside quotes do not count as keys.
    Window bare("{\"x\": \"current voltage\"}");
    EXPECT_FALSE(bare.consume(got));
    EXPECT_EQ(bare.rest(), "\"x\": \"current voltage\"}");
}

TEST(UulJsonMeter, OverlongObjectsAreWorkedOffWithoutGrowing) {
    const std::string padding(600, 'p');
    const std::string reading = "{\"current\": 1, \"voltage\": 5}";
    // Both keys are present, so only the 600 bytes of padding make this object too long for 512.
    Window w("{\"current\": 1, \"voltage\": 5, \"pad\": \"" + padding + "\"}" + reading);
    std::string got;
    EXPECT_FALSE(w.consume(got, 512));
    EXPECT_EQ(w.rest()[0], '"'); // only the "{" went
    // The inner text has no "{", so the next call skips straight to the reading.
    ASSERT_TRUE(w.consume(got, 512));
    EXPECT_EQ(got, reading);

    // An object exactly as long as the capacity does not fit (room for the terminator).
    Window tight(reading);
    // The reading is 28 bytes long: capacity 28 is refused and 29 is enough.
    EXPECT_FALSE(tight.consume(got, reading.size()));
    Window fits(reading);
    EXPECT_TRUE(fits.consume(got, reading.size() + 1));
}

TEST(UulJsonMeter, EmptyAndBlankBuffers) {
    std::string got;
    Window empty("");
    EXPECT_FALSE(empty.consume(got));
    Window blank(" \r\n\t ");
    EXPECT_FALSE(blank.consume(got));
    EXPECT_EQ(blank.length, 0u);
    Window noBrace("no object here }}}");
    EXPECT_FALSE(noBrace.consume(got));
    EXPECT_EQ(noBrace.length, 0u);
    // Unclosed braces may still be completed by later bytes, so all eight stay, unlike text
    // without an opening brace.
    Window unbalanced("{{{{{{{{");
    EXPECT_FALSE(unbalanced.consume(got));
    EXPECT_EQ(unbalanced.length, 8u);
}

TEST(UulJsonMeter, LeadingWhiteSpaceAndKeys) {
    std::vector<uint8_t> b = {' ', '\t', '\r', '\n', '\v', '{'};
    size_t n = b.size();
    // n is lowered from 6 to 2 and the remaining bytes move to the front; the vector keeps its
    // size.
    UulJsonMeter::stripLeadingWs(b.data(), n);
    EXPECT_EQ(n, 2u); // a vertical tab is not white space here
    EXPECT_EQ(b[0], '\v');

    EXPECT_TRUE(UulJsonMeter::jsonHasCurrentVoltageKeys("{\"voltage\":1,\"current\":2}"));
    EXPECT_FALSE(UulJsonMeter::jsonHasCurrentVoltageKeys("{\"voltage\":1}"));
    // Key names count only with their quotes, and their order does not matter.
    EXPECT_FALSE(UulJsonMeter::jsonHasCurrentVoltageKeys("{current:1, voltage:2}"));
    EXPECT_FALSE(UulJsonMeter::jsonHasCurrentVoltageKeys(nullptr));
}
