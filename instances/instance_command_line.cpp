/*
 * Turns option words into a LaunchSpec and a spec's link back into words. Command lines arrive
 * already split, while a saved row's text first goes through splitOptionWords; both then share
 * applyInstanceOptions. Two tables drive the work, one for options that take the next word as
 * their value and one for plain flags, so reading and writing agree on the names. The quoting
 * helpers are a pair: what quoteOptionValue writes, quotedWordEnd reads back unchanged. No state
 * is kept between calls.
 */
#include "instances/instance_command_line.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace {

// The lambdas in the table capture nothing, so they convert to plain function pointers and the
// table can be constexpr.
struct ValueOption {
    const char* name;
    void (*apply)(LaunchSpec& spec, const std::string& value);
};
constexpr ValueOption kValueOptions[] = {
    {"--instance", [](LaunchSpec& s, const std::string& v) { s.instanceId = parseInstanceNumber(v.c_str()); }},
    {"--port", [](LaunchSpec& s, const std::string& v) { s.port = v; }},
    {"--bind-device", [](LaunchSpec& s, const std::string& v) { s.bindDeviceId = v; }},
};

// The member pointer lets one table serve both setting a flag and testing it.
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

// A word in the quoting form starting at text[i]: where it ends (a blank or the
// end of the text must follow its closing quote), with its value; npos when the
// text there is not in that form.
size_t quotedWordEnd(const std::string& text, size_t i, std::string& value) {
    const size_t n = text.size();
    if (i >= n || text[i] != '"') return std::string::npos;
    value.clear();
    for (size_t j = i + 1; j < n;) {
        // A backslash makes the next character literal, so "a\"b" gives a"b. One at the very end
        // of the text has nothing to escape and is kept, but the word then lacks its closing quote
        // and is refused.
        if (text[j] == '\\' && j + 1 < n) {
            value.push_back(text[j + 1]);
            j += 2;
        } else if (text[j] == '"') {
            ++j;
            return j == n || isBlank(text[j]) ? j : std::string::npos;
        } else {
            value.push_back(text[j++]);
        }
    }
    return std::string::npos;
}

} // namespace

// Reading stops at the first character that is no digit: "12x" gives 12, and null or text without
// digits gives 0.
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
        // The cap is one above INT32_MAX so that -2147483648 stays reachable, and it keeps the
        // next multiplication far inside 64 bits. "3000000000" ends as 2147483647, "-3000000000"
        // as -2147483648.
        if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) magnitude = static_cast<int64_t>(INT32_MAX) + 1;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(value);
}

// A value option takes the next word whatever it looks like: "--port --ble" sets the port to
// "--ble" and leaves the flag alone. As the last word it has no effect. Unknown words are skipped,
// and a repeated option keeps its last value. portSeen may be null and is only ever set to true,
// so the caller must initialise it.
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

// Word 0 is the program name; an empty vector gives a default spec.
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
        std::string value;
        const size_t end = quotedWordEnd(text, i, value);
        if (end != std::string::npos) {
            words.push_back(std::move(value));
            i = end;
            continue;
        }
        // Text that is not in the quoting form is cut at blanks with its quotes kept: an unclosed
        // "a b becomes the two words "a and b.
        const size_t start = i;
        while (i < n && !isBlank(text[i]))
            ++i;
        words.push_back(text.substr(start, i - start));
    }
    return words;
}

// An empty value still gives a pair of quotes, which reads back as one empty word instead of
// vanishing.
std::string quoteOptionValue(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

bool unquoteOptionValue(const std::string& text, std::string& value) {
    std::string unquoted;
    // The closing quote must be the last character, so even a trailing blank is refused. On
    // failure the caller's value is untouched.
    if (quotedWordEnd(text, 0, unquoted) != text.size()) return false;
    value = std::move(unquoted);
    return true;
}

void parseArgsTail(std::string text, LaunchSpec& spec) {
    // The reset comes first so that nothing from an earlier parse survives in the spec.
    spec = LaunchSpec{};
    applyInstanceOptions(splitOptionWords(text), 0, spec);
}

// Names a single link: the first flag set, in table order, wins over a port. linkArguments, by
// contrast, passes on every flag and the port.
std::string linkOptionText(const LaunchSpec& spec) {
    for (const FlagOption& flag : kFlagOptions)
        if (spec.*flag.member) return flag.name;
    if (!spec.port.empty()) return "--port " + quoteOptionValue(spec.port);
    return {};
}

// [SECTION] A saved row's link, for the window that is started for it

RowLinkOptions rowLinkOptions(const std::string& text) {
    RowLinkOptions out;
    const std::vector<std::string> words = splitOptionWords(text);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool hasValue = i + 1 < words.size();
        if (word == "--port" && hasValue) {
            out.link.port = words[++i];
            continue;
        }
        const auto flag = std::find_if(std::begin(kFlagOptions), std::end(kFlagOptions),
                                       [&](const FlagOption& option) { return word == option.name; });
        if (flag != std::end(kFlagOptions)) {
            out.link.*flag->member = true;
            continue;
        }
        // A "--port" without a value also ends up here. For "--instance 5" both words are listed,
        // so the 5 is not examined as an option itself.
        out.ignored.push_back(word);
        // Another value option takes its value with it, as the command line would.
        for (const ValueOption& option : kValueOptions)
            if (word == option.name && hasValue) out.ignored.push_back(words[++i]);
    }
    return out;
}

std::vector<std::string> linkArguments(const LaunchSpec& spec) {
    std::vector<std::string> arguments;
    for (const FlagOption& flag : kFlagOptions)
        if (spec.*flag.member) arguments.push_back(flag.name);
    if (!spec.port.empty()) {
        arguments.push_back("--port");
        // The port goes in unquoted, because each entry is already a separate argument and quotes
        // would become part of the value.
        arguments.push_back(spec.port);
    }
    return arguments;
}
