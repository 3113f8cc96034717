#include "instances/device_identity.h"

#include <cctype>
#include <cstring>
#include <optional>

namespace {

bool isIdWhitespace(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

std::string trimIdWhitespace(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isIdWhitespace(text[begin]))
        ++begin;
    while (end > begin && isIdWhitespace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

std::string identityField(const std::string& text, int n) {
    size_t begin = 0;
    for (int i = 1; i < n; ++i) {
        const size_t comma = text.find(',', begin);
        if (comma == std::string::npos) return {};
        begin = comma + 1;
    }
    const size_t end = text.find(',', begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string removeLineBreaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

std::string sanitizeConfigOneLineValue(std::string text) {
    const std::string out = removeLineBreaks(text);
    size_t begin = 0, end = out.size();
    while (begin < end && (out[begin] == ' ' || out[begin] == '\t'))
        ++begin;
    while (end > begin && (out[end - 1] == ' ' || out[end - 1] == '\t'))
        --end;
    return out.substr(begin, end - begin);
}

namespace {

constexpr const char* kUnitPrefix = "UNI-T ";

// What follows "UNI-T " up to the first comma, trimmed; nullopt for other identities.
std::optional<std::string> unitFirstFieldRest(const std::string& identity) {
    const size_t prefix = std::strlen(kUnitPrefix);
    if (identity.compare(0, prefix, kUnitPrefix) != 0) return std::nullopt;
    return trimIdWhitespace(identityField(identity.substr(prefix), 1));
}

// UNI-T instruments answer "UNI-T Technologies,MODEL,SERIAL,VERSION": the first
// field is then the maker's name, as with every other maker.
bool namesUnitMaker(const std::string& rest) {
    return lowerCase(rest).rfind("technolog", 0) == 0;
}

} // namespace

std::string extractModelName(const std::string& identity) {
    // Older UNI-T replies carry the model right after "UNI-T ".
    if (const auto rest = unitFirstFieldRest(identity); rest && !namesUnitMaker(*rest)) return *rest;
    if (identity.find(',') == std::string::npos) return {};
    return trimIdWhitespace(identityField(identity, 2));
}

std::string ridenSerialField(const std::string& identity) {
    return trimIdWhitespace(identityField(identity, 3));
}

bool ridenDeviceIdIsRd60xxFamily(const std::string& identity) {
    if (identity.size() < 7 || identity.compare(0, 6, "Riden,") != 0) return false;
    const std::string model = extractModelName(identity);
    return model.size() >= 5 && model.compare(0, 4, "RD60") == 0;
}

void normalizeLegacy2UulSyntheticId(std::string& identity) {
    static const std::string kOld = "2UUL - POWERMAX", kNew = "2UUL - POWERMAC";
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
    if (boundModel.empty() || boundModel != canonicalModel(identity)) return false;
    const std::string s1 = lowerCase(sanitizeConfigOneLineValue(identityField(bindIdentity, 3)));
    const std::string s2 = lowerCase(sanitizeConfigOneLineValue(identityField(identity, 3)));
    return !s1.empty() && s1 == s2;
}

std::string deviceModelForDisplay(const std::string& identity) {
    std::string model = extractModelName(identity);
    return model.empty() ? sanitizeConfigOneLineValue(identity) : model;
}

std::string sanitizeConfigKey(const std::string& text) {
    std::string key;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        key.push_back((u < 128 && std::isalnum(u)) || c == '-' ? c : '_');
    }
    return key.empty() ? "unknown" : key;
}

namespace {

// Meters whose identity the link makes up share one profile per kind; so do the
// Siglent-type meters (checked in this order, the first match wins).
struct SharedProfile {
    const char* prefix; // exact case; null for the contains-any-case rule
    const char* fileName;
};
constexpr SharedProfile kSharedProfiles[] = {
    {"PLD,", ".ravlet-PLD-USB-C-Meter.conf"},
    {"2UUL,", ".ravlet-2UUL-POWERMAC.conf"},
    {"MBM,", ".ravlet-MBM-Meter.conf"},
    {"QIANLI,", ".ravlet-Qianli-iBridge-A3.conf"},
};
constexpr const char* kSiglentProfile = ".ravlet-Siglent-SDM-USBTMC.conf";
constexpr const char* kSiglentFragments[] = {"siglent", "atten", "sdm"};

// ".ravlet-" + key + ".conf" must fit a file name (255 bytes) with room for the
// writer's temporary name beside it.
constexpr size_t kMaxProfileKeyBytes = 200;
// Keys that would read as an instance number get this in front, so a device can
// never name (and overwrite) another window's settings file.
constexpr const char* kNumericKeyPrefix = "device-";

bool looksLikeInstanceNumber(const std::string& key) {
    size_t i = (!key.empty() && key[0] == '-') ? 1 : 0;
    if (i == key.size()) return false;
    for (; i < key.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(key[i]))) return false;
    return true;
}

std::string profileKey(const std::string& identity, const std::string& model) {
    std::string key;
    if (!model.empty()) {
        std::string serial = identityField(identity, 3);
        while (!serial.empty() && isIdWhitespace(serial.back()))
            serial.pop_back();
        const size_t first = serial.find_first_not_of(' ');
        serial.erase(0, first == std::string::npos ? serial.size() : first);
        key = sanitizeConfigKey(model);
        if (!serial.empty()) key += "-" + sanitizeConfigKey(serial);
    } else {
        // The suffix is looked for before the leading blanks go, so an identity
        // of only " (BLE)" has no name left.
        static const std::string kBleSuffix = " (BLE)";
        std::string name = identity;
        while (!name.empty() && isIdWhitespace(name.back()))
            name.pop_back();
        if (name.size() >= kBleSuffix.size() &&
            name.compare(name.size() - kBleSuffix.size(), kBleSuffix.size(), kBleSuffix) == 0)
            name.resize(name.size() - kBleSuffix.size());
        key = sanitizeConfigKey(trimIdWhitespace(name));
    }
    if (looksLikeInstanceNumber(key)) key = kNumericKeyPrefix + key;
    if (key.size() > kMaxProfileKeyBytes) key.resize(kMaxProfileKeyBytes);
    return key;
}

// The file name with the model given: the shared names do not depend on it.
std::string profileFileNameFor(const std::string& identity, const std::string& model) {
    for (const SharedProfile& shared : kSharedProfiles)
        if (identity.rfind(shared.prefix, 0) == 0) return shared.fileName;
    const std::string lower = lowerCase(identity);
    for (const char* fragment : kSiglentFragments)
        if (lower.find(fragment) != std::string::npos) return kSiglentProfile;
    return ".ravlet-" + profileKey(identity, model) + ".conf";
}

} // namespace

std::string deviceProfileFileName(const std::string& identity) {
    return profileFileNameFor(identity, extractModelName(identity));
}

std::string formerDeviceProfileFileName(const std::string& identity) {
    const auto rest = unitFirstFieldRest(identity);
    if (!rest || !namesUnitMaker(*rest)) return {};
    const std::string former = profileFileNameFor(identity, *rest);
    return former == deviceProfileFileName(identity) ? std::string() : former;
}
