// The lines of the program's own text files (the settings files, the device
// profiles, the update-check choices in the base file and the window-set file)
// and the key=value form of a settings line. Every reader and writer of these
// files takes its lines and its keys and values from here, so a line that one
// of them reads is read alike by all of them, however a hand edit or another
// system left it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text cut into lines. LF, CR LF and a lone CR each end a line (files
// edited on Windows, or by editors that write CR alone); a last line without a
// line end still counts, and no empty line is made after a final line end. A
// UTF-8 byte order mark at the start of the text is no part of its first line.
std::vector<std::string> splitLines(std::string_view text);

// A settings line split at its first "=". Blanks and tabs around the key and
// around the value are no part of them (`show_graph = 1` is `show_graph=1`); a
// value keeps the blanks inside it. nullopt for a line without "=".
struct SettingsLine {
    std::string key;
    std::string value;
};
std::optional<SettingsLine> splitSettingsLine(std::string_view line);
// The key of the line; empty for a line without "=".
std::string settingsLineKey(std::string_view line);

// A number value, read whole in the C locale: nullopt when the value is not
// one number alone (text after it, as in `1300px`, nothing numeric, or out of
// the range of its type; for the double also NaN and infinity).
std::optional<int32_t> parseSettingInt(const std::string& value);
std::optional<double> parseSettingDouble(const std::string& value);
