// The window-set file: the rows a save writes (collected from the running
// windows, this one overlaid, ordered and numbered), the writer, the lenient
// reader of all three versions, the "last saved" hint, and the two settings
// keys read from other windows' files.
#include "instances/window_set.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include "base/error_log.h"
#include "base/settings_line.h"
#include "instances/device_identity.h"
#include "instances/instance_paths.h"
#include "platform/atomic_file.h"

namespace {

constexpr const char* kHeaderLine = "# Mervane \xE2\x80\x94 saved window set (do not edit unless you know the format)";
constexpr const char* kSavedAtPrefix = "# saved_at=";
constexpr const char* kVersionLine = "v3";
constexpr int32_t kMinSavedSide = 100; // a side of 99 or less is not a window to restore

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool isControlCharacter(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

std::string trimRight(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// A leading decimal integer with an optional sign; false without digits or out of range.
bool leadingInt64(const std::string& text, int64_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > (INT64_MAX - (text[i] - '0')) / 10) return false;
        value = value * 10 + (text[i] - '0');
    }
    out = negative ? -value : value;
    return true;
}

bool leadingInt32(const std::string& text, int32_t& out) {
    int64_t value = 0;
    if (!leadingInt64(text, value) || value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// A window with instance number n keeps its settings here; numbers of 0 and
// below keep the base file (they never switch to a file of their own).
std::string settingsFileOfInstance(int32_t n) {
    return ravletConfigPathForInstance(n > 0 ? n : 0);
}

using Rect = WindowPlace;

// Another window's rectangle: the place it keeps as its own, then the window
// keys of its device profile (where a bound window saves), then those of the
// settings file of its number.
bool rectOfOtherWindow(const RunningInstanceRow& row, Rect& rect) {
    if (const auto settings = readFileText(settingsFileOfInstance(row.spec.instanceId))) {
        if (const auto place = windowPlaceInSettings(*settings, row.pid)) {
            rect = *place;
            return true;
        }
    }
    if (!row.spec.bindDeviceId.empty()) {
        if (const auto home = homeDirectory()) {
            const std::string profile = *home + "/" + deviceProfileFileName(row.spec.bindDeviceId);
            if (parseWindowFromRavletConfig(profile, rect.x, rect.y, rect.width, rect.height)) return true;
        }
    }
    rect = Rect{};
    return parseWindowFromRavletConfig(settingsFileOfInstance(row.spec.instanceId), rect.x, rect.y, rect.width,
                                       rect.height);
}

// A bound device that the reader would take for something else is written in
// the quoting form: one that begins with "--" (read as option text: a Bluetooth
// LE meter's identity is the name it advertises, which anyone nearby chooses),
// one already in that form, and the two placeholders for none.
bool boundFieldNeedsQuoting(const std::string& bound) {
    const std::string text = trimStr(bound);
    return startsWith(text, "--") || startsWith(text, "\"") || text == "-" || text == "_";
}

std::string rowLine(const RunningInstanceRow& row, const Rect* rect) {
    std::string bound = row.spec.bindDeviceId;
    std::replace_if(bound.begin(), bound.end(), isControlCharacter, ' ');
    if (bound.empty())
        bound = "-";
    else if (boundFieldNeedsQuoting(bound))
        bound = quoteOptionValue(bound);
    std::string line = std::to_string(row.spec.instanceId) + "\t" + bound + "\t" + linkOptionText(row.spec);
    if (rect)
        line += std::string(kMark) + std::to_string(rect->x) + "\t" + std::to_string(rect->y) + "\t" +
                std::to_string(rect->width) + "\t" + std::to_string(rect->height);
    return line + "\n";
}

// The value of a line whose key is key; nullopt for a line of another key.
std::optional<std::string> lineValue(const std::string& line, const char* key) {
    auto split = splitSettingsLine(line);
    if (!split || split->key != key) return std::nullopt;
    return std::move(split->value);
}

// The value of the first line whose key is key; nullopt without one.
std::optional<std::string> settingsValue(const std::string& text, const char* key) {
    for (const std::string& line : splitLines(text))
        if (auto value = lineValue(line, key)) return value;
    return std::nullopt;
}

// A value of the link in use: the process id that begins it, as written (no
// sign, no leading zero), and the option text after it.
struct LinkInUseWords {
    int32_t pid = 0;
    std::string options;
};
std::optional<LinkInUseWords> linkInUseWords(const std::string& value) {
    const std::string text = trimStr(value);
    const size_t blank = text.find_first_of(" \t");
    const std::string first = text.substr(0, blank);
    int32_t pid = 0;
    if (first.empty() || first[0] == '+' || first[0] == '-' || !leadingInt32(first, pid) ||
        std::to_string(pid) != first)
        return std::nullopt;
    return LinkInUseWords{pid, blank == std::string::npos ? std::string() : text.substr(blank + 1)};
}

// The words of the line of key that the process pid keeps in a settings
// file's text: its first line of that key; nullopt without one.
std::optional<LinkInUseWords> ownLineWords(const std::string& text, const char* key, int32_t pid) {
    for (const std::string& line : splitLines(text)) {
        const auto value = lineValue(line, key);
        auto words = value ? linkInUseWords(*value) : std::nullopt;
        if (words && words->pid == pid) return words;
    }
    return std::nullopt;
}

// A port refused from the rows once is not said again.
std::set<std::string>& refusedPortsSaid() {
    static std::set<std::string> said; // main thread only
    return said;
}

} // namespace

// [SECTION] The link a window has in use

std::string linkInUseValue(int32_t pid, const LaunchSpec& link) {
    const std::string options = linkOptionText(link);
    return options.empty() ? std::string() : std::to_string(pid) + " " + options;
}

std::optional<int32_t> linkInUseLineProcess(const std::string& line) {
    return ownLineProcess(line, kLinkInUseKey);
}

std::optional<int32_t> ownLineProcess(const std::string& line, const char* key) {
    const auto value = lineValue(line, key);
    if (!value) return std::nullopt;
    const auto words = linkInUseWords(*value);
    if (!words) return std::nullopt;
    return words->pid;
}

std::optional<LaunchSpec> linkInUseOfProcess(const std::string& value, int32_t pid) {
    const auto words = linkInUseWords(value);
    if (!words || words->pid != pid) return std::nullopt;
    const LaunchSpec link = rowLinkOptions(words->options).link;
    if (linkOptionText(link).empty()) return std::nullopt;
    return link;
}

std::optional<LaunchSpec> linkInUseInSettings(const std::string& text, int32_t pid) {
    for (const std::string& line : splitLines(text)) {
        const auto value = lineValue(line, kLinkInUseKey);
        if (const auto link = value ? linkInUseOfProcess(*value, pid) : std::nullopt) return link;
    }
    return std::nullopt;
}

// [SECTION] The place of a window

std::string windowPlaceValue(int32_t pid, int32_t x, int32_t y, int32_t width, int32_t height) {
    if (width < kMinSavedSide || height < kMinSavedSide) return {};
    return std::to_string(pid) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) +
           " " + std::to_string(height);
}

std::optional<WindowPlace> windowPlaceInSettings(const std::string& text, int32_t pid) {
    const auto words = ownLineWords(text, kWindowPlaceKey, pid);
    if (!words) return std::nullopt;
    // Four whole numbers, one blank apart, as written.
    WindowPlace place;
    int32_t* const fields[] = {&place.x, &place.y, &place.width, &place.height};
    std::string rest = words->options;
    for (int32_t* field : fields) {
        const size_t blank = rest.find(' ');
        const std::string word = rest.substr(0, blank);
        if (!leadingInt32(word, *field) || std::to_string(*field) != word) return std::nullopt;
        rest = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
        if (field != fields[3] && blank == std::string::npos) return std::nullopt;
    }
    if (!rest.empty() || place.width < kMinSavedSide || place.height < kMinSavedSide) return std::nullopt;
    return place;
}

// [SECTION] The instrument of a window

std::string instrumentInUseValue(int32_t pid, const std::string& instrument) {
    const std::string identity = sanitizeConfigOneLineValue(instrument);
    return identity.empty() ? std::to_string(pid) : std::to_string(pid) + " " + identity;
}

std::optional<std::string> instrumentInUseInSettings(const std::string& text, int32_t pid) {
    const auto words = ownLineWords(text, kInstrumentInUseKey, pid);
    if (!words) return std::nullopt;
    return sanitizeConfigOneLineValue(words->options);
}

// [SECTION] Control characters

std::string portForRow(const std::string& port) {
    if (std::none_of(port.begin(), port.end(), isControlCharacter)) return port;
    if (refusedPortsSaid().insert(port).second)
        logErrorLine("Leaving the port " + printableLine(port) +
                     " out of the window set: it holds a control character");
    return {};
}

// [SECTION] Save rows

std::vector<RunningInstanceRow> collectRunningInstanceRows(const ProcessSource& source) {
    std::vector<RunningInstanceRow> rows = acceptedProcesses(source);
    for (RunningInstanceRow& row : rows) {
        const auto settings = readFileText(settingsFileOfInstance(row.spec.instanceId));
        if (!settings) continue;
        // Windows of one number share the file, whose bound device is the
        // instrument of whichever connected last: the window's own word first.
        if (row.spec.bindDeviceId.empty())
            row.spec.bindDeviceId = instrumentInUseInSettings(*settings, row.pid)
                                        .value_or(settingsValue(*settings, "bind_device_id").value_or(std::string()));
        if (const auto link = linkInUseInSettings(*settings, row.pid)) {
            row.spec.port = link->port;
            row.spec.ble = link->ble;
            row.spec.siglent = link->siglent;
            row.spec.fnirsi = link->fnirsi;
            row.spec.unit = link->unit;
        }
    }
    for (RunningInstanceRow& row : rows)
        row.spec.port = portForRow(row.spec.port);
    return rows;
}

void overlaySelfTransportOnRunningRows(std::vector<RunningInstanceRow>& rows, int32_t pid, int32_t ownInstance,
                                       const std::string& ownPort, bool ble, bool siglent, bool fnirsi, bool unit,
                                       const std::string* ownBind) {
    // A bound device given is the window's own word, also an empty one: its
    // settings file names the instrument it last had, which may be gone.
    const bool bindGiven = ownBind != nullptr;
    const std::string port = portForRow(ownPort);
    for (RunningInstanceRow& row : rows) {
        if (row.pid != pid) continue;
        const std::string bound = bindGiven ? *ownBind : row.spec.bindDeviceId;
        row.spec = LaunchSpec{ownInstance, port, ble, siglent, fnirsi, unit, bound};
        return;
    }
    const std::string bound = bindGiven ? *ownBind : readBindDeviceIdFromConfig(settingsFileOfInstance(ownInstance));
    rows.push_back({pid, LaunchSpec{ownInstance, port, ble, siglent, fnirsi, unit, bound}});
}

std::vector<RunningInstanceRow> orderedSnapshotRowsForSave(const std::vector<RunningInstanceRow>& rows, int32_t pid) {
    const auto byNumberThenPid = [](const RunningInstanceRow& a, const RunningInstanceRow& b) {
        return a.spec.instanceId != b.spec.instanceId ? a.spec.instanceId < b.spec.instanceId : a.pid < b.pid;
    };
    auto first = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.spec.instanceId == 0; });
    if (first == rows.end())
        first = std::find_if(rows.begin(), rows.end(), [pid](const auto& r) { return r.pid == pid; });
    std::vector<RunningInstanceRow> ordered;
    if (first == rows.end()) {
        ordered = rows;
        std::stable_sort(ordered.begin(), ordered.end(), byNumberThenPid);
        return ordered;
    }
    ordered.push_back(*first);
    std::vector<RunningInstanceRow> rest;
    for (const RunningInstanceRow& row : rows)
        if (row.pid != first->pid) rest.push_back(row);
    std::stable_sort(rest.begin(), rest.end(), byNumberThenPid);
    ordered.insert(ordered.end(), rest.begin(), rest.end());
    return ordered;
}

void ensureUniqueInstanceIdsInOrderedSnapshot(std::vector<RunningInstanceRow>& rows) {
    std::set<int32_t> used;
    int64_t candidate = 1;
    for (RunningInstanceRow& row : rows) {
        int32_t& n = row.spec.instanceId;
        if (n < 0 || used.count(n)) {
            int64_t free = candidate;
            while (used.count(static_cast<int32_t>(free)))
                ++free;
            n = static_cast<int32_t>(std::min<int64_t>(free, INT32_MAX));
        }
        used.insert(n);
        candidate = std::max<int64_t>(candidate, int64_t{n} + 1);
    }
}

std::vector<SnapshotSaveRow> snapshotRowsForSave(std::vector<RunningInstanceRow> running, int32_t pid,
                                                 const OwnWindow& own) {
    overlaySelfTransportOnRunningRows(running, pid, own.instance, own.port, own.ble, own.siglent, own.fnirsi,
                                      own.unit, own.bindDeviceId);
    std::vector<RunningInstanceRow> rows = orderedSnapshotRowsForSave(running, pid);
    ensureUniqueInstanceIdsInOrderedSnapshot(rows);
    std::vector<SnapshotSaveRow> out;
    for (const RunningInstanceRow& row : rows)
        out.push_back(row.spec);
    return out;
}

std::vector<SnapshotSaveRow> listSnapshotRowsForSave(int32_t ownInstance, const std::string& ownPort, bool ble,
                                                     bool siglent, bool fnirsi, bool unit,
                                                     const std::string* ownBind, const ProcessSource& source) {
    return snapshotRowsForSave(collectRunningInstanceRows(source), ownProcessId(),
                               OwnWindow{ownInstance, ownPort, ble, siglent, fnirsi, unit, ownBind});
}

// [SECTION] Writing

bool saveRunningInstancesSnapshot(int32_t ownInstance, const std::string& ownPort, bool ble, bool siglent,
                                  bool fnirsi, bool unit, int32_t x, int32_t y, int32_t width, int32_t height,
                                  const std::string* ownBind, std::string& error, const ProcessSource& source) {
    const int32_t pid = ownProcessId();
    std::vector<RunningInstanceRow> rows = collectRunningInstanceRows(source);
    overlaySelfTransportOnRunningRows(rows, pid, ownInstance, ownPort, ble, siglent, fnirsi, unit, ownBind);
    rows = orderedSnapshotRowsForSave(rows, pid);

    // Rectangles are looked up under the numbers the windows run with, before
    // clashing numbers are changed.
    std::vector<std::optional<Rect>> rects;
    for (const RunningInstanceRow& row : rows) {
        Rect rect{x, y, width, height};
        const bool known = row.pid == pid ? width >= kMinSavedSide && height >= kMinSavedSide
                                          : rectOfOtherWindow(row, rect);
        rects.push_back(known ? std::optional<Rect>(rect) : std::nullopt);
    }
    ensureUniqueInstanceIdsInOrderedSnapshot(rows);

    std::string text = std::string(kHeaderLine) + "\n" + kSavedAtPrefix +
                       std::to_string(static_cast<long long>(std::time(nullptr))) + "\n" + kVersionLine + "\n";
    for (size_t i = 0; i < rows.size(); ++i)
        text += rowLine(rows[i], rects[i] ? &*rects[i] : nullptr);

    const std::string path = startupInstancesPath();
    if (path.empty()) {
        error = "Could not write the window set: HOME is not set";
        return false;
    }
    const FileWriteResult result = writeFileAtomically(path, text);
    if (!result.ok) {
        error = "Could not write " + path + ": " + result.error;
        return false;
    }
    std::printf("Saved window set to %s (%zu windows)\n", path.c_str(), rows.size());
    std::fflush(stdout);
    return true;
}

// [SECTION] Reading

bool parseSnapshotFileDataRows(const std::string& path, std::vector<SnapshotDataRow>& rows) {
    rows.clear();
    const auto text = readFileText(path);
    if (!text) return false;
    rows = parseSnapshotText(*text);
    return true;
}

std::vector<SnapshotDataRow> parseSnapshotText(const std::string& text) {
    std::vector<SnapshotDataRow> rows;
    bool reading = false, boundField = false;
    for (const std::string& raw : splitLines(text)) {
        const std::string line = trimStr(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line == "v1" || line == "v2" || line == "v3") {
            reading = true;
            boundField = line == "v3";
            continue;
        }
        if (!reading) continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        SnapshotDataRow row;
        int32_t number = 0;
        row.instanceId = leadingInt32(line.substr(0, tab), number) ? number : 0;
        const std::string rest = trimStr(line.substr(tab + 1));
        if (boundField && !startsWith(rest, "--")) {
            const size_t next = rest.find('\t');
            std::string bound;
            if (next == std::string::npos) {
                // The option text was empty and went with the line's trailing TABs.
                bound = rest;
            } else {
                bound = trimStr(rest.substr(0, next));
                const std::string options = rest.substr(next + 1);
                // An empty option text leaves the window suffix's own TAB in front.
                row.args = startsWith(options, kMark) ? trimRight(options) : trimStr(options);
            }
            if (bound != "-" && bound != "_" && !unquoteOptionValue(bound, row.bindDeviceId))
                row.bindDeviceId = bound;
        } else {
            row.args = rest;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string stripSnapshotWinSuffix(std::string text) {
    const size_t mark = text.find(kMark);
    if (mark == std::string::npos) return text;
    return trimStr(text.substr(0, mark));
}

std::string windowSetLastSavedHint() {
    const auto text = readFileText(startupInstancesPath());
    if (!text) return {};
    for (const std::string& raw : splitLines(*text)) {
        const std::string line = trimStr(raw);
        if (!startsWith(line, kSavedAtPrefix)) continue;
        int64_t seconds = 0;
        if (!leadingInt64(line.substr(std::string(kSavedAtPrefix).size()), seconds) || seconds <= 0) return {};
        const std::time_t when = static_cast<std::time_t>(seconds);
        std::tm local {};
        if (!localtime_r(&when, &local)) return {};
        char buffer[64];
        if (std::strftime(buffer, sizeof(buffer), "Last saved: %Y-%m-%d %H:%M", &local) == 0) return {};
        return buffer;
    }
    return {};
}

// [SECTION] Settings readers

std::string readBindDeviceIdFromConfig(const std::string& path) {
    const auto text = readFileText(path);
    if (!text) return {};
    return settingsValue(*text, "bind_device_id").value_or(std::string());
}

bool parseWindowFromRavletConfig(const std::string& path, int32_t& x, int32_t& y, int32_t& width,
                                 int32_t& height) {
    const auto text = readFileText(path);
    if (!text) return false;
    x = y = 0;
    bool haveWidth = false, haveHeight = false;
    const struct {
        const char* key;
        int32_t& value;
        bool* found;
    } keys[] = {{"window_pos_x", x, nullptr},
                {"window_pos_y", y, nullptr},
                {"window_width", width, &haveWidth},
                {"window_height", height, &haveHeight}};
    // The last readable line of each key counts.
    for (const std::string& line : splitLines(*text)) {
        for (const auto& k : keys) {
            const auto value = lineValue(line, k.key);
            const auto number = value ? parseSettingInt(*value) : std::nullopt;
            if (!number) continue;
            k.value = *number;
            if (k.found) *k.found = true;
        }
    }
    return haveWidth && haveHeight && width >= kMinSavedSide && height >= kMinSavedSide;
}
