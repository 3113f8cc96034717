/*
 * Cuts checksummed frames out of a meter's byte stream and decodes them into readings. The caller
 * owns the buffer and its count: a take function copies the next good frame to the caller's
 * vector, removes it together with the bytes before it, and leaves a possible unfinished frame for
 * the next call. The AB CD formats share one scan and hand over the payload alone, while the
 * UT8802 has its own scan and hands over the whole frame. The matching parse function then finds
 * mode and value through constant tables or unit text. Nothing is remembered between calls, and
 * input that cannot be decoded gives a reading that is not valid.
 */
#include "links/usb/unit_meter_protocols.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/number_text.h"
#include "model/byte_window.h"

namespace {

constexpr uint8_t kStart0 = 0xAB, kStart1 = 0xCD, kUt8802Start = 0xAC;
// The short format's length byte counts the payload and the two checksum bytes: 2 is an empty
// payload in a 5-byte frame, 77 a payload of 75 in an 80-byte frame.
constexpr unsigned kShortMinN = 2, kShortMaxN = 77;
// The long format's length counts the same parts: 3 is one payload byte in a 7-byte frame, 128 a
// payload of 126 in a 132-byte frame.
constexpr unsigned kLongMinL = 3, kLongMaxL = 128;
constexpr size_t kUt61MinPayload = 14;
constexpr double kInf = std::numeric_limits<double>::infinity();

using M = MeterMode;

// [SECTION] Frame rules

unsigned sum16(const uint8_t* p, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i)
        s += p[i];
    return s & 0xFFFF;
}

// Length of the short frame at p when its header is valid (n + 3), else 0.
size_t shortFrameLength(const uint8_t* p) {
    const unsigned n = p[2];
    return n >= kShortMinN && n <= kShortMaxN ? n + 3 : 0;
}

size_t longFrameLength(const uint8_t* p) {
    // The length is stored low byte first. The caller must hold four bytes from p.
    const unsigned l = p[2] | (p[3] << 8);
    return l >= kLongMinL && l <= kLongMaxL ? l + 4 : 0;
}

bool shortChecksumOk(const uint8_t* p, size_t total) {
    // The sum covers everything before it, AB CD included, and is stored high byte first. For AB
    // CD 03 5E it is 0x1D9, so the frame ends in 01 D9.
    return sum16(p, total - 2) == static_cast<unsigned>((p[total - 2] << 8) | p[total - 1]);
}

bool longChecksumOk(const uint8_t* p, size_t total) {
    // Unlike the short format, the sum leaves out AB CD and is stored low byte first: length 04 00
    // with payload 01 02 adds up to 7 and ends in 07 00.
    return sum16(p + 2, total - 4) == static_cast<unsigned>(p[total - 2] | (p[total - 1] << 8));
}

bool ut8802CheckOk(const uint8_t* p) {
    // The top bit of byte 7 is not part of the check; ut8802ParseMeasurement tests it on its own.
    return (sum16(p, 7) & 0x7F) == (p[7] & 0x7F);
}

// The shared scan of the two AB CD formats: headerBytes is what must be held
// to read a frame's length, tail what is kept when nothing can start a frame.
template <typename Length, typename Checksum>
bool takeFramed(uint8_t* buffer, size_t& count, std::vector<uint8_t>& payload, size_t headerBytes,
                size_t tail, Length&& frameLength, Checksum&& checksumOk) {
    if (count < tail + 1) return false;
    for (size_t pos = 0;; ++pos) {
        // The last tail bytes are too few to read a header but may be the start of one, so they
        // are kept. With 20 bytes and a tail of 3, positions 0 to 16 are tried and the last three
        // bytes stay. Stopping here also keeps count - pos from wrapping.
        if (count - pos < tail + 1) {
            dropFront(buffer, count, count - tail);
            return false;
        }
        if (buffer[pos] != kStart0 || buffer[pos + 1] != kStart1) continue;
        const size_t total = frameLength(buffer + pos);
        if (total == 0) continue;
        // The bytes may look like a header by chance, and the scan still waits for the length they
        // claim. Once those bytes are there the checksum decides, and on a mismatch the search
        // goes on one byte further.
        if (pos + total > count) {
            dropFront(buffer, count, pos); // wait for the rest of it
            return false;
        }
        // Moves on by one byte, not by the claimed length, so a real frame that begins inside a
        // false one is still found.
        if (!checksumOk(buffer + pos, total)) continue;
        // Copied before dropFront removes these bytes from the buffer.
        payload.assign(buffer + pos + headerBytes, buffer + pos + total - 2);
        dropFront(buffer, count, pos + total);
        return true;
    }
}

// [SECTION] Value rules

// The UT171 and UT181A round to the decimals their format byte gives:
// high nibble 1 to 7 places, 8 above that, in single precision.
float roundToFormat(float v, uint8_t format) {
    // Below 16 the high nibble is 0 and the value stays unrounded. Format 0x30 gives three places:
    // 1.23456 becomes 1234.56, then 1235, then 1.235.
    if (format < 16 || !std::isfinite(v)) return v;
    static constexpr float kPowers[] = {1.f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f};
    const int places = (format >> 4) > 7 ? 8 : (format >> 4);
    return std::roundf(v * kPowers[places]) / kPowers[places];
}

// Overload code in the low nibble of the format byte: 1 is +infinity, 2 -infinity.
bool overloadFromFormat(uint8_t format, UnitReading& r) {
    // Leaves the mode to the caller, and touches nothing in r when the code is neither 1 nor 2.
    const int code = format & 0x0F;
    if (code != 1 && code != 2) return false;
    r.valid = r.overload = true;
    r.value = code == 1 ? kInf : -kInf;
    return true;
}

float floatAt(const uint8_t* p) {
    // Puts the bytes together low byte first, whatever the host's own order. The top byte is
    // widened before its shift, since 0x80 or more shifted by 24 does not fit an int.
    const uint32_t bits = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

UnitReading reading(M mode, double value) {
    UnitReading r;
    r.mode = mode;
    r.valid = true;
    r.value = value;
    return r;
}

// [SECTION] UT61E+ / UT161 tables

// Scale by range: ranges 0-1, 2-4, 5 and up (frequency, capacitance), or
// 0, 1-3, 4 and up (resistance).
enum class Scale { One, Milli, Micro, Ranged };
struct Ut61Mode {
    M mode;
    Scale scale;
};
// Indexed by the function code in payload byte 0, so an entry's position is its meaning: one
// inserted in the middle would shift all later codes. ut61Scale and kUt61AcDcSwitchCode name
// positions as numbers too.
constexpr Ut61Mode kUt61Modes[] = {
    {M::VoltsAc, Scale::One},      {M::VoltsAc, Scale::Milli},
    {M::VoltsDc, Scale::One},      {M::VoltsDc, Scale::Milli},
    {M::Frequency, Scale::Ranged}, {M::Duty, Scale::One},
    {M::Ohms, Scale::Ranged},      {M::Continuity, Scale::One},
    {M::Diode, Scale::One},        {M::Capacitance, Scale::Ranged},
    {M::Temperature, Scale::One},  {M::TemperatureF, Scale::One},
    {M::AmpsDc, Scale::Micro},     {M::AmpsAc, Scale::Micro},
    {M::AmpsDc, Scale::Milli},     {M::AmpsAc, Scale::Milli},
    {M::AmpsDc, Scale::One},       {M::AmpsAc, Scale::One},
    {M::Hfe, Scale::One},          {M::Live, Scale::One},
    {M::Ncv, Scale::One},          {M::VoltsAc, Scale::One},
    {M::AmpsAc, Scale::One},       {M::AmpsDc, Scale::One},
    {M::VoltsAc, Scale::One},      {M::VoltsDc, Scale::One},
    {M::AmpsAc, Scale::One},       {M::AmpsDc, Scale::One},
};
constexpr size_t kUt61ModeCount = sizeof kUt61Modes / sizeof kUt61Modes[0];
constexpr uint8_t kUt61AcDcSwitchCode = 25; // VoltsAc when payload byte 13 has bit 3, else VoltsDc

double ut61Scale(uint8_t code, const Ut61Mode& m, int range) {
    switch (m.scale) {
    case Scale::One:
        return 1.0;
    case Scale::Milli:
        return 1e-3;
    case Scale::Micro:
        return 1e-6;
    case Scale::Ranged:
        break;
    }
    // Ranged entries alone get here: codes 4 and 6, and code 9 through the default. Capacitance in
    // range 3 has the factor 1e-6, so a display of 4.7 becomes 4.7e-6.
    switch (code) {
    case 4:
        return range <= 1 ? 1.0 : range <= 4 ? 1e3 : 1e6; // frequency
    case 6:
        return range == 0 ? 1.0 : range <= 3 ? 1e3 : 1e6; // resistance
    default:
        return range <= 1 ? 1e-9 : range <= 4 ? 1e-6 : 1e-3; // capacitance
    }
}

M ut61Mode(const std::vector<uint8_t>& p, double* scale) {
    const uint8_t code = p[0];
    // The range may come as an ASCII digit or as a plain number: 0x32 and 0x02 both give 2.
    const int range = p[1] >= 0x30 ? p[1] - 0x30 : (p[1] & 0x0F);
    // An unlisted code still yields the displayed number, unscaled and with mode Unknown.
    if (code >= kUt61ModeCount) {
        *scale = 1.0;
        return M::Unknown;
    }
    *scale = ut61Scale(code, kUt61Modes[code], range);
    // Byte 13 exists because ut61ParseMeasurement has already refused shorter payloads.
    if (code == kUt61AcDcSwitchCode) return (p[13] & 0x08) ? M::VoltsAc : M::VoltsDc;
    return kUt61Modes[code].mode;
}

// [SECTION] UT171, UT181A, UT8804E and UT8802 tables

constexpr M kUt171Modes[32] = {
    M::VoltsDc,     M::VoltsAc,     M::VoltsDc,      M::VoltsDc, M::VoltsAc,     M::VoltsDc,
    M::AmpsDc,      M::AmpsAc,      M::AmpsDc,       M::AmpsDc,  M::AmpsAc,      M::AmpsDc,
    M::AmpsDc,      M::AmpsAc,      M::AmpsDc,       M::Ohms,    M::Ohms,        M::Ohms,
    M::Frequency,   M::Frequency,   M::Frequency,    M::Duty,    M::Capacitance, M::Capacitance,
    M::Capacitance, M::Temperature, M::TemperatureF, M::Diode,   M::Continuity,  M::Ohms,
    M::Ohms,        M::Ohms,
};

// UT181A unit texts, first rule that holds. Rules with two lists need a
// fragment of each.
struct UnitTextRule {
    // Up to four fragments; unused places are null, and containsAny stops at the first of them.
    const char* any[4];
    // When the first entry is null the rule has no second condition.
    const char* andAny[4];
    // Compares the whole text with any[0] alone instead of searching for fragments.
    bool exact;
    M mode;
};
// The order decides. "VAC" contains an A, so the single letters stand last, after the longer
// texts. "DEGF" contains an F but none of the capacitance fragments, so it passes that rule and
// reaches its own.
constexpr UnitTextRule kUt181Rules[] = {
    {{"NCV"}, {}, false, M::Ncv},
    {{"EF"}, {}, true, M::Ncv},
    {{"LIVE"}, {}, false, M::Live},
    {{"BEEP", "CONT"}, {}, false, M::Continuity},
    {{"DIO"}, {}, false, M::Diode},
    {{"OHM", "RES"}, {}, false, M::Ohms},
    {{"HZ"}, {}, false, M::Frequency},
    {{"%", "DUTY"}, {}, false, M::Duty},
    {{"F"}, {"NF", "UF", "MF", "CAP"}, false, M::Capacitance},
    {{"DEGF"}, {}, false, M::TemperatureF},
    {{"DEGC", "TEMP"}, {}, false, M::Temperature},
    {{"AAC", "ACA"}, {}, false, M::AmpsAc},
    {{"ADC", "DCA"}, {}, false, M::AmpsDc},
    {{"VAC", "ACV"}, {}, false, M::VoltsAc},
    {{"VDC", "DCV"}, {}, false, M::VoltsDc},
    {{"A"}, {}, false, M::AmpsDc},
    {{"V"}, {}, false, M::VoltsDc},
    {{"S"}, {}, false, M::Ohms},
};

bool containsAny(const std::string& text, const char* const* fragments) {
    for (int i = 0; i < 4 && fragments[i]; ++i)
        if (text.find(fragments[i]) != std::string::npos) return true;
    return false;
}

// Expects upper-case text, as the fragments are upper case and the comparison is exact;
// ut181ParseMeasurement folds the unit first.
M ut181ModeFromUnit(const std::string& unit) {
    for (const UnitTextRule& rule : kUt181Rules) {
        const bool first = rule.exact ? unit == rule.any[0] : containsAny(unit, rule.any);
        if (first && (!rule.andAny[0] || containsAny(unit, rule.andAny))) return rule.mode;
    }
    return M::Unknown;
}

struct CodeMode {
    uint8_t code;
    M mode;
};
constexpr CodeMode kUt8804Modes[] = {
    {0x11, M::VoltsDc},    {0x21, M::VoltsAc},     {0x31, M::AmpsDc},       {0xB1, M::AmpsDc},
    {0x41, M::AmpsAc},     {0xB2, M::AmpsAc},      {0x51, M::Ohms},         {0x52, M::Ohms},
    {0x72, M::Frequency},  {0x73, M::Period},      {0x81, M::Capacitance},  {0x82, M::Continuity},
    {0xA2, M::Continuity}, {0x91, M::Temperature}, {0x92, M::TemperatureF}, {0xA1, M::Diode},
};

struct ModeScale {
    M mode;
    double scale;
};
// Indexed by function code - 1 (codes 1 to 45).
constexpr ModeScale kUt8802Functions[45] = {
    {M::VoltsDc, 1e-3},
    {M::Unknown, 1},
    {M::VoltsDc, 1},
    {M::VoltsDc, 1},
    {M::VoltsDc, 1},
    {M::VoltsDc, 1},
    {M::Unknown, 1},
    {M::Unknown, 1},
    {M::VoltsAc, 1},
    {M::VoltsAc, 1},
    {M::VoltsAc, 1},
    {M::VoltsAc, 1},
    {M::AmpsDc, 1e-6},
    {M::AmpsDc, 1e-3},
    {M::Unknown, 1},
    {M::AmpsAc, 1e-3},
    {M::AmpsDc, 1e-3},
    {M::AmpsDc, 1e-3},
    {M::AmpsAc, 1e-3},
    {M::AmpsAc, 1e-3},
    {M::Unknown, 1},
    {M::AmpsDc, 1},
    {M::Unknown, 1},
    {M::AmpsAc, 1},
    {M::Ohms, 1},
    {M::Ohms, 1e3},
    {M::Ohms, 1e3},
    {M::Ohms, 1e3},
    {M::Ohms, 1e6},
    {M::Unknown, 1},
    {M::Ohms, 1e6},
    {M::Unknown, 1},
    {M::Unknown, 1},
    {M::Duty, 1},
    {M::Diode, 1},
    {M::Continuity, 1},
    {M::Hfe, 1},
    {M::Unknown, 1},
    {M::Capacitance, 1e-9},
    {M::Capacitance, 1e-6},
    {M::Capacitance, 1e-3},
    {M::Diode, 1},
    {M::Frequency, 1},
    {M::Frequency, 1e3},
    {M::Frequency, 1e6},
};

} // namespace

// [SECTION] Frames

bool ut880TakeFrame(uint8_t* buffer, size_t& count, std::vector<uint8_t>& payload) {
    // The header is AB CD and two length bytes. Scanning needs one byte more than the tail of
    // four.
    return takeFramed(buffer, count, payload, 4, 4, longFrameLength, longChecksumOk);
}

bool unitTakeShortFrame(uint8_t* buffer, size_t& count, std::vector<uint8_t>& payload) {
    // The header is AB CD and a single length byte.
    return takeFramed(buffer, count, payload, 3, 3, shortFrameLength, shortChecksumOk);
}

bool ut8802TakeFrame(uint8_t* buffer, size_t& count, std::vector<uint8_t>& frame) {
    if (count < kUt8802FrameBytes) return false;
    for (size_t pos = 0; pos + kUt8802FrameBytes <= count; ++pos) {
        // A start byte can also occur inside a frame, so the check has to hold as well; otherwise
        // the search moves on by one byte.
        if (buffer[pos] != kUt8802Start || !ut8802CheckOk(buffer + pos)) continue;
        frame.assign(buffer + pos, buffer + pos + kUt8802FrameBytes);
        dropFront(buffer, count, pos + kUt8802FrameBytes);
        return true;
    }
    // No whole frame was found, but one may have begun in the newest bytes, so one byte less than
    // a frame is kept. The test at the top keeps this subtraction from wrapping.
    dropFront(buffer, count, count - (kUt8802FrameBytes - 1));
    return false;
}

bool unitShortFrameValid(const uint8_t* frame, size_t length) {
    // Accepts exactly one whole frame with nothing after it. The length test comes first, because
    // the later ones read the header and the checksum.
    return length >= 5 && frame[0] == kStart0 && frame[1] == kStart1 && shortFrameLength(frame) == length &&
           shortChecksumOk(frame, length);
}

bool unitLongFrameValid(const uint8_t* frame, size_t length) {
    // Seven bytes is the smallest long frame: the header, one payload byte and the checksum.
    return length >= 7 && frame[0] == kStart0 && frame[1] == kStart1 && longFrameLength(frame) == length &&
           longChecksumOk(frame, length);
}

// [SECTION] Names

std::string unitSanitizeName(const uint8_t* bytes, size_t length) {
    std::string name;
    // Bytes outside printable ASCII are dropped, not replaced, and spaces are then trimmed at both
    // ends but kept inside.
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] >= 0x20 && bytes[i] <= 0x7E) name.push_back(static_cast<char>(bytes[i]));
    const size_t begin = name.find_first_not_of(' ');
    // With nothing but spaces left the name is empty. Past this test the search for the last
    // character is bound to succeed.
    if (begin == std::string::npos) return {};
    return name.substr(begin, name.find_last_not_of(' ') - begin + 1);
}

bool unitAcceptMeterName(const std::vector<uint8_t>& payload, std::string& model) {
    if (payload.size() == 2 && payload[0] == 0xFF) return false;
    // 5E and 5F are printable, so unitSanitizeName would leave such a leading byte in the name:
    // "_UT61E+" instead of "UT61E+".
    const size_t skip = payload.size() >= 2 && (payload[0] == 0x5E || payload[0] == 0x5F) ? 1 : 0;
    const std::string name = unitSanitizeName(payload.data() + skip, payload.size() - skip);
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // "UT161" does not contain "UT61", so both are listed. The case-folded copy serves the search
    // alone; model gets the name as sent, and is left untouched when nothing matches.
    for (const char* family : {"UT161", "UT61", "UT60", "UT202"}) {
        if (upper.find(family) == std::string::npos) continue;
        model = name;
        return true;
    }
    return false;
}

// [SECTION] Measurements

UnitReading ut61ParseMeasurement(const std::vector<uint8_t>& payload) {
    UnitReading r;
    if (payload.size() < kUt61MinPayload) return r;
    double scale = 1.0;
    const M mode = ut61Mode(payload, &scale);
    std::string display;
    for (size_t i = 2; i <= 8; ++i)
        if (payload[i] >= 0x20 && payload[i] <= 0x7E) display.push_back(static_cast<char>(payload[i]));
    // An O and an L anywhere in the seven display characters mean overload. The result is
    // +infinity even when a minus sign is shown.
    const bool hasO = display.find_first_of("Oo") != std::string::npos;
    const bool hasL = display.find_first_of("Ll") != std::string::npos;
    if (hasO && hasL) {
        r = reading(mode, kInf);
        r.overload = true;
        return r;
    }
    std::string text;
    // Spaces inside the text would end the number early: "- 12.3" has to be read as -12.3.
    for (char c : display)
        if (c != ' ') text.push_back(c);
    if (text.empty()) return r;
    char* end = nullptr;
    double number = cStrtod(text.c_str(), &end);
    // Nothing was read as a number. "EF" then counts as 0, and one to five dashes count as their
    // number, so "---" gives 3; any other text is not a reading.
    if (end == text.c_str()) {
        // Dashes stand for a reading the meter cannot show yet (as on its display).
        if (text == "EF")
            number = 0.0;
        else if (text.size() <= 5 && text.find_first_not_of('-') == std::string::npos)
            number = static_cast<double>(text.size());
        else
            return r;
    }
    // strtod also reads "inf" and "nan"; a display never shows them.
    if (!std::isfinite(number)) return r;
    // A millivolt function showing 123.45 gives 0.12345, so the result is in volts.
    return reading(mode, number * scale);
}

UnitReading ut171ParseMeasurement(const uint8_t* p, size_t length) {
    UnitReading r;
    // Byte 10, the mode index, is the last one read, hence at least 11 bytes.
    if (length < 11 || p[0] != 0x02) return r;
    constexpr uint8_t kFrequencyRecord = 0x1D;
    // This record is always a frequency, rounded to one decimal: 50.04 becomes 50.0. Its format
    // and mode bytes are not looked at.
    if (p[3] == kFrequencyRecord) {
        float v = floatAt(p + 5);
        if (std::isfinite(v)) v = std::roundf(v * 10.f) / 10.f;
        return std::isfinite(v) ? reading(M::Frequency, v) : r;
    }
    const uint8_t format = p[9];
    const float v = roundToFormat(floatAt(p + 5), format);
    r.mode = p[10] < 32 ? kUt171Modes[p[10]] : M::Unknown;
    // The overload code takes precedence over the float, which may hold anything then. The mode is
    // set first because overloadFromFormat does not set it.
    if (overloadFromFormat(format, r)) return r;
    return std::isfinite(v) ? reading(r.mode, v) : r;
}

UnitReading ut181ParseMeasurement(const uint8_t* p, size_t length) {
    UnitReading r;
    // The unit text takes bytes 11 to 18, hence at least 19. Value and format each sit one byte
    // later than in the UT171's record.
    if (length < 19 || p[0] != 0x02) return r;
    const uint8_t format = p[10];
    const float v = roundToFormat(floatAt(p + 6), format);
    std::string unit = unitSanitizeName(p + 11, 8);
    for (char& c : unit)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    r.mode = ut181ModeFromUnit(unit);
    if (overloadFromFormat(format, r)) return r;
    return std::isfinite(v) ? reading(r.mode, v) : r;
}

UnitReading ut8804ParseMeasurement(const std::vector<uint8_t>& p) {
    UnitReading r;
    if (p.size() < 10 || p[0] != 0x02) return r;
    const uint8_t k = p[4];
    // A high nibble of C marks an overload and leaves no function code to look up, so the mode is
    // Unknown.
    if ((k >> 4) == 0xC) {
        r = reading(M::Unknown, kInf);
        r.overload = true;
        return r;
    }
    const float v = floatAt(p.data() + 6);
    if (!std::isfinite(v)) return r;
    M mode = M::Unknown;
    // A code that is not in the table keeps mode Unknown, and the value is still returned as
    // valid.
    for (const CodeMode& entry : kUt8804Modes)
        if (entry.code == k) mode = entry.mode;
    return reading(mode, v);
}

UnitReading ut8802ParseMeasurement(const uint8_t* f) {
    UnitReading r;
    // There is no length parameter: the caller must pass a whole frame, as ut8802TakeFrame
    // delivers it.
    if (f[0] != kUt8802Start || !ut8802CheckOk(f)) return r;
    // Function code 0 wraps to 255 here and fails the range test, like any code above 45.
    const uint8_t index = static_cast<uint8_t>(f[1] - 1);
    const ModeScale function = index < 45 ? kUt8802Functions[index] : ModeScale{M::Unknown, 1.0};
    r.mode = function.mode;
    // With this bit set the reading is not valid, though its mode is filled in.
    if (f[7] & 0x80) return r;
    if (f[6] & 0x40) {
        r = reading(function.mode, kInf);
        r.overload = true;
        return r;
    }
    // Five decimal digits, one per nibble, the highest in byte 4 and the lowest in byte 2: bytes 2
    // to 4 of 45 23 01 read 12345. The high nibble of byte 4 is ignored.
    const int digits[5] = {f[4] & 0x0F, f[3] >> 4, f[3] & 0x0F, f[2] >> 4, f[2] & 0x0F};
    double number = 0.0;
    for (int d : digits) {
        if (d > 9) return r;
        number = number * 10 + d;
    }
    // With 3 in byte 5 two digits stand before the point, and 12345 is divided by 1000 to 12.345.
    // A 0 gives five digits and no division. A 6 wraps to 15, which is not divided either.
    const int integerDigits = (5 - f[5]) & 0x0F; // digits before the point
    if (integerDigits <= 4) number /= std::pow(10.0, 5 - integerDigits);
    number *= function.scale;
    // Bit 7 of byte 6 is the sign, as the digits carry none.
    return reading(function.mode, (f[6] & 0x80) ? -number : number);
}
