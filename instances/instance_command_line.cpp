#include "instances/instance_command_line.h"

#include <climits>

namespace {

struct ValueOption {
    const char* name;
    void (*apply)(LaunchSpec& spec, const std::string& value);
};
constexpr ValueOption kValueOptions[] = {
    {"--instance", [](LaunchSpec& s, const std::string& v) { s.instanceId = parseInstanceNumber(v.c_str()); }},
    {"--port", [](LaunchSpec& s, const std::string& v) { s.port = v; }},
    {"--bind-device", [](LaunchSpec& s, const std::string& v) { s.bindDeviceId = v; }},
};

struct FlagOption {
    const char* name;
    bool LaunchSpec::*member;
};
// Also the order in which a saved row names its link.
constexpr FlagOption kFlagOptions[] = {{"--ble", &LaunchSpec::ble},
                                       {"--siglent", &LaunchSpec::siglent},
                                       {"--fnirsi", &LaunchSpec::fnirsi},
                                       {"--unit", &LaunchSpec::unit}};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

int32_t parseInstanceNumber(const char* text) {
    if (!text) return 0;
    const char* s = text;
    while (isBlank(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        magnitude = magnitude * 10 + (*s - '0');
        if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) magnitude = static_cast<int64_t>(INT32_MAX) + 1;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(value);
}

void applyInstanceOptions(const std::vector<std::string>& words, size_t first, LaunchSpec& spec, bool* portSeen) {
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        bool matched = false;
        for (const ValueOption& option : kValueOptions) {
            if (word != option.name) continue;
            matched = true;
            if (i + 1 < words.size()) {
                option.apply(spec, words[++i]);
                if (portSeen && word == "--port") *portSeen = true;
            }
            break;
        }
        if (matched) continue;
        for (const FlagOption& flag : kFlagOptions)
            if (word == flag.name) spec.*flag.member = true;
    }
}

LaunchSpec specFromCommandLine(const std::vector<std::string>& commandLine) {
    LaunchSpec spec;
    applyInstanceOptions(commandLine, 1, spec);
    return spec;
}

// [SECTION] Option text of a saved window-set row

std::vector<std::string> splitOptionWords(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && isBlank(text[i]))
            ++i;
        if (i == n) break;
        if (text[i] == '"') {
            // The quoting form, when it closes before a blank or the end.
            std::string value;
            size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                if (text[j] == '\\' && j + 1 < n) {
                    value.push_back(text[j + 1]);
                    j += 2;
                } else if (text[j] == '"') {
                    closed = true;
                    ++j;
                    break;
                } else {
                    value.push_back(text[j++]);
                }
            }
            if (closed && (j == n || isBlank(text[j]))) {
                words.push_back(std::move(value));
                i = j;
                continue;
            }
        }
        const size_t start = i;
        while (i < n && !isBlank(text[i]))
            ++i;
        words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::string quoteOptionValue(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

void parseArgsTail(std::string text, LaunchSpec& spec) {
    spec = LaunchSpec{};
    applyInstanceOptions(splitOptionWords(text), 0, spec);
}

std::string linkOptionText(const LaunchSpec& spec) {
    for (const FlagOption& flag : kFlagOptions)
        if (spec.*flag.member) return flag.name;
    if (!spec.port.empty()) return "--port " + quoteOptionValue(spec.port);
    return {};
}
