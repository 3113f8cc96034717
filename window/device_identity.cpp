/*
 * Reads model and serial out of comma-separated identity texts and decides whether two such texts
 * mean the same instrument. The model is the text after a "UNI-T " prefix or else the second
 * field; the serial is the third. Matching compares the cleaned whole texts first and falls back
 * to model plus serial. No state is kept between calls.
 */
#include "window/device_identity.h"

#include <cctype>

namespace {

bool isIdWhitespace(char c) { return c == ' ' || c == '\r' || c == '\n'; }

std::string trimIdWhitespace(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isIdWhitespace(text[begin])) ++begin;
    while (end > begin && isIdWhitespace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Field n (1-based) between commas; the last field runs to the end. Empty when
// the text has fewer than n - 1 commas.
std::string field(const std::string& text, int n) {
    size_t begin = 0;
    for (int i = 1; i < n; ++i) {
        const size_t comma = text.find(',', begin);
        if (comma == std::string::npos) return {};
        begin = comma + 1;
    }
    const size_t end = text.find(',', begin);
    // For "A,B,C" and n = 2, begin is 2 and end is 3, which gives "B". After a trailing comma
    // begin equals the text's size, which substr still accepts.
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string lowerCase(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

std::string sanitizeConfigOneLineValue(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out.push_back(c);
    // Trimming comes after the line breaks are gone, so blanks in front of one go too: "x \r\n"
    // becomes "x".
    size_t begin = 0, end = out.size();
    while (begin < end && (out[begin] == ' ' || out[begin] == '\t')) ++begin;
    while (end > begin && (out[end - 1] == ' ' || out[end - 1] == '\t')) --end;
    return out.substr(begin, end - begin);
}

std::string extractModelName(const std::string& identity) {
    static const std::string kUnitPrefix = "UNI-T ";
    if (identity.compare(0, kUnitPrefix.size(), kUnitPrefix) == 0) {
        const size_t comma = identity.find(',', kUnitPrefix.size());
        return trimIdWhitespace(identity.substr(
            kUnitPrefix.size(), comma == std::string::npos ? std::string::npos : comma - kUnitPrefix.size()));
    }
    if (identity.find(',') == std::string::npos) return {};
    return trimIdWhitespace(field(identity, 2));
}

std::string ridenSerialField(const std::string& identity) { return trimIdWhitespace(field(identity, 3)); }

bool ridenDeviceIdIsRd60xxFamily(const std::string& identity) {
    if (identity.size() < 7 || identity.compare(0, 6, "Riden,") != 0) return false;
    const std::string model = extractModelName(identity);
    // Something must follow "RD60": "Riden,RD6006,1" passes, "Riden,RD60,1" does not.
    return model.size() >= 5 && model.compare(0, 4, "RD60") == 0;
}

void normalizeLegacy2UulSyntheticId(std::string& identity) {
    static const std::string kOld = "2UUL - POWERMAX", kNew = "2UUL - POWERMAC";
    // The search resumes behind the replacement, which has the same length as the old name.
    for (size_t at = identity.find(kOld); at != std::string::npos; at = identity.find(kOld, at + kNew.size()))
        identity.replace(at, kOld.size(), kNew);
}

bool deviceIdBindMatch(const std::string& bindIdentity, const std::string& identity) {
    if (bindIdentity.empty() || identity.empty()) return false;
    std::string a = sanitizeConfigOneLineValue(bindIdentity), b = sanitizeConfigOneLineValue(identity);
    normalizeLegacy2UulSyntheticId(a);
    normalizeLegacy2UulSyntheticId(b);
    if (lowerCase(a) == lowerCase(b)) return true;

    // Some OWON-family meters are sold under two model names.
    const auto canonicalModel = [](const std::string& id) {
        const std::string model = lowerCase(extractModelName(id));
        if (model == "lb1041") return std::string("xdm1041");
        if (model == "lb1241") return std::string("xdm1241");
        return model;
    };
    const std::string boundModel = canonicalModel(bindIdentity);
    // The first field is not compared here: "A,LB1041,7" and "B,XDM1041,7" match.
    if (boundModel.empty() || boundModel != canonicalModel(identity)) return false;
    const std::string s1 = lowerCase(sanitizeConfigOneLineValue(field(bindIdentity, 3)));
    const std::string s2 = lowerCase(sanitizeConfigOneLineValue(field(identity, 3)));
    // Two missing serials do not count as equal, so units without one match only by their whole
    // text.
    return !s1.empty() && s1 == s2;
}
