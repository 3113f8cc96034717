/*
 * Sorts reply texts into numbers, function words, overload words and identities by looking at
 * their characters. Two fields link the calls. currentMode is set by function words in parseLine
 * and by successful parseDMMConf and parseFUNC calls, and parseLine attaches it to each number
 * that arrives without a function of its own. swapDiodeContinuity is decided by parseIDN and
 * applied in stringToMode, so the identity has to be parsed before function names are trusted to
 * mean what they say. The status and device type parsers leave both fields alone.
 */
#include "model/scpi_parser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/number_text.h"
#include "model/steady_clock.h"

namespace {

constexpr size_t kMaxNumberChars = 63;     // longer number texts are refused, not cut
constexpr size_t kMaxFunctionChars = 95;   // FUNC? reply token
constexpr size_t kMaxReplyChars = 255;     // status and configuration replies
// The longest overload word has 8 characters, so a token cut to this length cannot turn into a
// match.
constexpr size_t kOverloadWindowChars = 39;
constexpr double kOpenOrOverloadValue = 1e40;

// Plain comparisons do not depend on the locale and accept negative char values, for which
// std::isspace and its relatives are undefined.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Instruments wrap replies in quotes and end them with CR LF, in any mix.
std::string_view trimQuotesAndSpace(std::string_view s) {
    while (!s.empty() && (isSpace(s.front()) || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (isSpace(s.back()) || s.back() == '"')) s.remove_suffix(1);
    return s;
}

// Like the other trimming helpers, this returns a view into the caller's text, valid only as long
// as that text is.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view skipSigns(std::string_view s) {
    while (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    return s;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <size_t N> bool containsAny(std::string_view text, const char* const (&words)[N]) {
    for (const char* w : words)
        if (contains(text, w)) return true;
    return false;
}

bool parseNumber(std::string_view s, double& out) { return SCPIParser::parseDouble(s.data(), s.size(), out); }

// A measured value: "nan", "inf" and numbers beyond a double read as numbers,
// but carry nothing to show, graph or record.
bool parseMeasuredValue(std::string_view s, double& out) {
    // Converted into a local first, so out keeps its old value when the text is refused.
    double value = 0.0;
    if (!parseNumber(s, value) || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// Reads a decimal integer from the leading characters of a terminated token,
// 0 when there are none; kept within int32 so a long digit run cannot wrap
// into a valid-looking state.
int32_t leadingInt(const char* token) {
    // With a 64-bit long, 3000000000 fits here and would turn negative in a plain cast; the limits
    // below make it 2147483647.
    long v = cStrtol(token, nullptr, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<int32_t>(v);
}

// Compared as whole words with a lower-cased token, so new entries must be lower case.
constexpr const char* kOpenOrOverloadWords[] = {"ol", "o.l", "open", "---", "inf", "nan", "ovld", "overload"};

constexpr const char* kOwonFamilyMarks[] = {"LABLOOT", "Labloot", "LB1041", "LB1241", "lb1041", "lb1241", "OWON",
                                            "XDM",     "SDM",     "SPM",    "SPE",    "SPS",    "P4"};
constexpr const char* kOtherAcceptedMarks[] = {"Siglent", "SIGLENT", "Atten", "ATTEN", "UNI-T", "UNIT", "UT880"};
// OWON XDM meters (and their Labloot relabels) before firmware 4.3 report
// diode and continuity under each other's name.
constexpr const char* kSwapCandidateMarks[] = {"XDM", "LB1041", "LB1241", "LABLOOT"};
constexpr const char* kSiglentMarks[] = {"Siglent", "SIGLENT"};

// One identity rule: the text begins with (or contains) any word of `any`, and,
// when `also` is given, also contains any word of `also`.
struct DeviceTypeRule {
    bool prefix;
    // Unused places are null and end the search in ruleWordsMatch; a rule may also fill all six,
    // since the loop stops at the array's end.
    const char* any[6];
    const char* also[4];
    DeviceType type;
};

// The first matching rule wins, so narrow rules must stay above broad ones. "SDM" with a Siglent
// name is taken before the plain "SDM" of Multimeter, and "SPM" before "SP", which would otherwise
// make every SPM supply a Psu without meter.
constexpr DeviceTypeRule kDeviceTypeRules[] = {
    {true, {"2UUL,"}, {}, DeviceType::UulPowerMac},
    {true, {"MBM,"}, {}, DeviceType::MbmMeter},
    {true, {"QIANLI,"}, {}, DeviceType::QianliIBridgeA3},
    {false, {"UT880"}, {}, DeviceType::UnitUt880},
    {false, {"UNI-T"}, {}, DeviceType::UnitDmm},
    {true, {"UNIT,"}, {}, DeviceType::UnitDmm},
    {false, {"Siglent", "SIGLENT"}, {"SDM"}, DeviceType::SiglentDmm},
    {false, {"Atten", "ATTEN"}, {"SDM", "3045", "3055", "3065"}, DeviceType::SiglentDmm},
    {false, {"LABLOOT", "Labloot", "LB1041", "LB1241", "XDM", "SDM"}, {}, DeviceType::Multimeter},
    {false, {"SPM"}, {}, DeviceType::PsuPlusMeter},
    {false, {"Riden", "SPE", "SPS", "P4", "SP"}, {}, DeviceType::Psu},
};

template <size_t N> bool ruleWordsMatch(std::string_view text, const char* const (&words)[N], bool prefix) {
    for (const char* w : words) {
        if (!w) break;
        if (prefix ? text.starts_with(w) : contains(text, w)) return true;
    }
    return false;
}

struct ConfPrefix {
    const char* head;
    MeterMode mode;
};

// :CONFigure:ALL? heads; VOLT and CURR need their :DC or :AC.
constexpr ConfPrefix kConfPrefixes[] = {
    {"VOLT:DC", MeterMode::VoltsDc}, {"VOLT:AC", MeterMode::VoltsAc}, {"CURR:DC", MeterMode::AmpsDc},
    {"CURR:AC", MeterMode::AmpsAc},  {"RES", MeterMode::Ohms},        {"CAP", MeterMode::Capacitance},
    {"FREQ", MeterMode::Frequency},  {"PER", MeterMode::Period},      {"DIOD", MeterMode::Diode},
    {"TEMP", MeterMode::Temperature}, {"CONT", MeterMode::Continuity},
};

} // namespace

bool scpiValueTokenMeansOpenOrOverload(const char* text, size_t length) {
    if (!text) return false;
    std::string_view s = trimSpace(std::string_view(text, length));
    if (s.empty()) return false;
    s = skipSigns(s);
    if (s.empty()) return false;
    char word[kOverloadWindowChars + 1];
    const size_t n = std::min(s.size(), kOverloadWindowChars);
    for (size_t i = 0; i < n; ++i) word[i] = toLower(s[i]);
    const std::string_view lowered(word, n);
    for (const char* w : kOpenOrOverloadWords)
        if (lowered == w) return true;
    return false;
}

// The text need not be terminated, but the conversion needs a terminator, hence the copy.
// Characters after the number are ignored, so "5.0V" gives 5. When no number is found the result
// is false, yet out has already been overwritten.
bool SCPIParser::parseDouble(const char* text, size_t length, double& out) {
    if (!text || length > kMaxNumberChars) return false;
    char copy[kMaxNumberChars + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    char* end = nullptr;
    out = cStrtod(copy, &end);
    return end != copy;
}

// Matches upper case only; parseFUNC converts its token first, the other callers pass the text as
// it came. "VOLT" without a suffix counts as DC.
MeterMode SCPIParser::stringToMode(const char* text, size_t length) const {
    if (!text) return MeterMode::Unknown;
    const std::string_view s(text, length);
    // VOLT:AC and CURR:AC: only positions 5 and 6 are looked at.
    const bool acForm = s.size() >= 7 && s[5] == 'A' && s[6] == 'C';
    if (s.size() >= 4 && s.starts_with("VOLT")) return acForm ? MeterMode::VoltsAc : MeterMode::VoltsDc;
    if (s.size() >= 4 && s.starts_with("CURR")) return acForm ? MeterMode::AmpsAc : MeterMode::AmpsDc;
    if (s.size() < 3) return MeterMode::Unknown;
    if (s.starts_with("CAP")) return MeterMode::Capacitance;
    if (s.starts_with("RES")) return MeterMode::Ohms;
    if (s.starts_with("FREQ")) return MeterMode::Frequency;
    if (s.starts_with("PER")) return MeterMode::Period;
    if (s.size() == 3) return MeterMode::Unknown;
    if (s.starts_with("TEMP")) return MeterMode::Temperature;
    // With the swap active, "DIOD" from the instrument means it is measuring continuity, and
    // "CONT" that it is testing a diode.
    if (s.starts_with("DIOD")) return swapDiodeContinuity ? MeterMode::Continuity : MeterMode::Diode;
    if (s.starts_with("CONT")) return swapDiodeContinuity ? MeterMode::Diode : MeterMode::Continuity;
    return MeterMode::Unknown;
}

// True means out holds a new reading; false is also the normal result for a function word. After
// "VOLT:AC", which returns false, the line "2.31E+00" returns true with 2.31 and VoltsAc. On
// false, out is unchanged.
bool SCPIParser::parseLine(const char* text, size_t length, MeasurementData& out) {
    if (!text || length < 2) return false;
    const std::string_view s = trimQuotesAndSpace(std::string_view(text, length));
    if (s.empty()) return false;
    if (isLetter(s.front())) {
        // A word is the instrument naming its function (or an error text,
        // which leaves the function unknown until it names one again).
        currentMode = stringToMode(s.data(), s.size());
        return false;
    }
    double value = 0.0;
    if (!parseMeasuredValue(s, value)) return false;
    out.value = value;
    out.timestampNs = steadyNowNs();
    out.mode = currentMode;
    out.valid = true;
    return true;
}

bool SCPIParser::isOwonFamilyIdn(const std::string& identity) { return containsAny(identity, kOwonFamilyMarks); }

// Accepts fewer identities than parseDeviceType knows: one starting with "MBM," is refused here. A
// refusal leaves identityOut and the swap flag as they were; an accepted text is stored untrimmed.
bool SCPIParser::parseIDN(const char* reply, size_t length, std::string& identityOut) {
    if (!reply || length < 4) return false;
    const std::string text(reply, length);
    if (!isOwonFamilyIdn(text) && !containsAny(text, kOtherAcceptedMarks)) return false;
    identityOut = text;
    // Cleared before the checks, so a parser that meets a second instrument does not keep the
    // first one's swap.
    swapDiodeContinuity = false;
    if (!containsAny(text, kSwapCandidateMarks) || containsAny(text, kSiglentMarks)) return true;
    // Firmware version: the first "V" directly followed by a digit, read as major.minor.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != 'V' || !isDigit(text[i + 1])) continue;
        const char* start = text.c_str() + i + 1;
        char* end = nullptr;
        const long major = cStrtol(start, &end, 10);
        // Reading end[1] stays inside the string, because after a '.' there is at least the
        // terminator. A version without a minor number leaves the swap off.
        if (end != start && *end == '.' && isDigit(end[1])) {
            const long minor = cStrtol(end + 1, nullptr, 10);
            // Major and minor are compared as integers: V4.2 swaps, V4.3 does not, and V4.10
            // counts as later than V4.3.
            swapDiodeContinuity = major < 4 || (major == 4 && minor < 3);
        }
        break;
    }
    return true;
}

DeviceType SCPIParser::parseDeviceType(const std::string& identity) {
    for (const DeviceTypeRule& rule : kDeviceTypeRules) {
        if (!ruleWordsMatch(identity, rule.any, rule.prefix)) continue;
        // A rule whose second condition fails does not end the search. "Siglent,SPD" has no "SDM",
        // passes on and ends as Psu through "SP".
        if (rule.also[0] && !ruleWordsMatch(identity, rule.also, false)) continue;
        return rule.type;
    }
    return DeviceType::Unknown;
}

bool SCPIParser::parsePSUValue(const char* text, size_t length, double& out) const {
    if (!text) return false;
    const std::string_view s = trimQuotesAndSpace(std::string_view(text, length));
    if (s.empty()) return false;
    return parseNumber(s, out);
}

// Expects voltage, current, power, three protection flags, regulation and optionally the output
// state. "12.00,1.500,18.00,OFF,OFF,OFF,1,1" gives 12 V, 1.5 A, 18 W, nothing tripped,
// ConstantVoltage and output on; without the last field outputState is -1.
bool SCPIParser::parsePSUAllInfo(const char* text, size_t length, PSUAllInfo& out) const {
    if (!text || length > kMaxReplyChars) return false;
    char copy[kMaxReplyChars + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';

    constexpr int kMaxTokens = 8;
    const char* tokens[kMaxTokens] = {};
    int count = 0;
    // A run of separators counts as one, so "12.00, 1.500" is two tokens. CR and LF are not
    // separators and stay attached to the last token, where leadingInt stops in front of them.
    const auto separator = [](char c) { return c == ' ' || c == '\t' || c == ','; };
    for (size_t i = 0; i < length && count < kMaxTokens;) {
        while (i < length && separator(copy[i])) ++i;
        if (i >= length) break;
        tokens[count++] = copy + i;
        while (i < length && !separator(copy[i])) ++i;
        // Ending each token in place lets the conversions and strcmp below treat it as a string of
        // its own; the last one ends at copy[length].
        if (i < length) copy[i++] = '\0';
    }
    if (count < 7) return false;

    // Filled apart from out, so a bad number halfway through leaves the caller's record whole.
    PSUAllInfo info;
    double* numbers[] = {&info.voltage, &info.current, &info.power};
    for (int k = 0; k < 3; ++k) {
        char* end = nullptr;
        *numbers[k] = cStrtod(tokens[k], &end);
        if (end == tokens[k]) return false;
    }
    const auto tripped = [](const char* t) { return std::strcmp(t, "1") == 0 || std::strcmp(t, "ON") == 0; };
    info.ovp = tripped(tokens[3]);
    info.ocp = tripped(tokens[4]);
    info.otp = tripped(tokens[5]);
    info.regulation = leadingInt(tokens[6]);
    info.outputState = count == 8 ? leadingInt(tokens[7]) : -1;
    out = info;
    return true;
}

// A comma decides between the two reply forms. Both out and currentMode change only once function
// and value have been accepted.
bool SCPIParser::parseDMMConf(const char* text, size_t length, DMMConfResult& out) {
    if (!text) return false;
    const std::string_view s = trimQuotesAndSpace(std::string_view(text, length));
    if (s.size() < 3 || s.size() > kMaxReplyChars) return false;

    DMMConfResult result;
    const size_t comma = s.find(',');
    if (comma != std::string_view::npos) {
        // "VOLT:DC,1.2345E+00V": the head names the function exactly, no swap.
        const std::string_view head = s.substr(0, comma);
        const ConfPrefix* match = nullptr;
        for (const ConfPrefix& p : kConfPrefixes) {
            if (head.starts_with(p.head)) {
                match = &p;
                break;
            }
        }
        if (!match) return false;
        std::string_view token = s.substr(comma + 1);
        token = token.substr(0, token.find(','));
        result.mode = match->mode;
        if (scpiValueTokenMeansOpenOrOverload(token.data(), token.size())) {
            result.value = kOpenOrOverloadValue;
        } else {
            // The unit follows the number directly ("1.2345E+00V").
            size_t lastDigit = token.size();
            // Searching from the back drops the unit but keeps the exponent: in "1.2345E+00V" the
            // last digit is at index 9, which leaves "1.2345E+00". If there is no digit, lastDigit
            // stays at the token's size and the reply is refused.
            for (size_t i = token.size(); i-- > 0;) {
                if (isDigit(token[i])) {
                    lastDigit = i;
                    break;
                }
            }
            if (lastDigit == token.size()) return false;
            if (!parseMeasuredValue(token.substr(0, lastDigit + 1), result.value)) return false;
        }
    } else {
        // "VOLT 5.0": function word, a blank, the value.
        const size_t blank = s.rfind(' ');
        if (blank == std::string_view::npos || blank == 0) return false;
        const std::string_view head = s.substr(0, blank);
        const std::string_view token = s.substr(blank + 1);
        if (scpiValueTokenMeansOpenOrOverload(token.data(), token.size())) {
            result.value = kOpenOrOverloadValue;
        } else if (!parseMeasuredValue(token, result.value)) { // refuses tokens of 64 characters or more
            return false;
        }
        // Unlike the comma form, this goes through stringToMode, so the diode and continuity swap
        // applies.
        result.mode = stringToMode(head.data(), head.size());
        if (result.mode == MeterMode::Unknown) return false;
    }
    currentMode = result.mode;
    out = result;
    return true;
}

bool SCPIParser::parseFUNC(const char* text, size_t length, MeterMode& out) {
    if (!text || length == 0) return false;
    std::string_view s = trimQuotesAndSpace(std::string_view(text, length));
    if (s.empty()) return false;
    s = skipSigns(s);
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    if (s.empty()) return false;
    const size_t comma = s.find(',');
    if (comma == 0) return false;
    std::string_view token = trimSpace(s.substr(0, comma));
    // The length limit also protects upper, which has exactly this many places and no terminator.
    if (token.empty() || token.size() > kMaxFunctionChars) return false;
    char upper[kMaxFunctionChars];
    for (size_t i = 0; i < token.size(); ++i) upper[i] = toUpper(token[i]);
    // out is written before the check, so an unrecognised name leaves Unknown in it, while
    // currentMode keeps the last function that was understood. parseLine differs: there an
    // unrecognised word sets currentMode to Unknown.
    out = stringToMode(upper, token.size());
    if (out == MeterMode::Unknown) return false;
    currentMode = out;
    return true;
}
