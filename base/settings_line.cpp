/*
 * Takes settings text apart in stages: text into lines, a line into key and value, a value into a
 * number. The results own their characters, so they may outlive the text they came from. The
 * number parsers do not trim the end, so a value should come through splitSettingsLine first.
 */
#include "base/settings_line.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

#include "base/number_text.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

} // namespace

std::vector<std::string> splitLines(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        // Without a further line end, find_first_of gives npos; min makes that the text's size, so
        // the rest becomes the last line and the loop ends.
        const size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
        lines.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
        // CR LF is one line end.
        if (end < text.size() && text[end] == '\r' && begin < text.size() && text[begin] == '\n') ++begin;
    }
    return lines;
}

std::optional<SettingsLine> splitSettingsLine(std::string_view line) {
    // Later "=" signs stay in the value: `a=b=c` gives key `a` and value `b=c`.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return SettingsLine{std::string(trimBlanks(line.substr(0, eq))), std::string(trimBlanks(line.substr(eq + 1)))};
}

std::string settingsLineKey(std::string_view line) {
    const auto split = splitSettingsLine(line);
    return split ? split->key : std::string();
}

std::optional<int32_t> parseSettingInt(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would reject a good
    // value.
    errno = 0;
    const long parsed = cStrtol(begin, &end, 10);
    // Where long has 64 bits, 3000000000 parses without ERANGE, and only the INT32_MAX test stops
    // it. Comparing end with the full size also rejects a value with a NUL inside.
    if (end == begin || end != begin + value.size() || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(parsed);
}

std::optional<double> parseSettingDouble(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    errno = 0;
    const double parsed = cStrtod(begin, &end);
    // "nan" and "inf" are numbers to strtod, but no setting can hold one.
    if (end == begin || end != begin + value.size() || errno == ERANGE || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
}
