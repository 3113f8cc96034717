// Reading and writing the settings files: loadConfig reads the current file
// into the window; saveConfig rewrites it whole and records the bound device in
// the instance's own file; the one-key writers change only the reconnect lines
// and this window's line of the link in use of the instance's own file. Every
// file is replaced through the atomic writer, read and replaced under its lock:
// the other windows of the program write the same files. A save writes only
// what this window changed and keeps the others' changes; a write that another
// window's lock holds up is kept and done later.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error_log.h"
#include "base/number_text.h"
#include "instances/window_set.h"
#include "platform/atomic_file.h"
#include "platform/process_list.h"
#include "telemetry/telemetry.h"
#include "window/device_identity.h"
#include "window/overlay_geometry.h"
#include "window/settings_keys.h"

namespace {

constexpr const char* kLastDeviceModelKey = "last_device_model";
constexpr const char* kBindDeviceIdKey = "bind_device_id";
constexpr int kColumnAndMinReadout = kControlsColumnWidth + 400; // narrower windows keep their width

// Values seen only while a file is read.
struct LoadState {
    bool savedWithMenuVisible = true; // absent counts as saved with the column shown
    int32_t loadedReadoutWidth = 0;
};

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// False when the rule leaves the member as it was; otherwise value is what it gets.
bool applyLoadRule(const UIRenderer& ui, const SettingKey& entry, double& value) {
    switch (entry.rule) {
    case LoadRule::Clamp:
        value = std::clamp(value, entry.lo, entry.hi);
        break;
    case LoadRule::BelowGives:
        if (value < entry.lo) value = entry.fallback;
        break;
    case LoadRule::OutsideGives:
        if (value < entry.lo || value > entry.hi) value = entry.fallback;
        break;
    case LoadRule::OutsideKeeps:
        return value >= entry.lo && value <= entry.hi;
    case LoadRule::FontIndex:
        if (value < 0 || value >= static_cast<double>(ui.systemFonts.size())) value = 0;
        break;
    case LoadRule::None:
    case LoadRule::TrueAlso:
        break;
    }
    return true;
}

void applyWindowKey(UIRenderer& ui, const SettingKey& entry, const std::string& value, LoadState& state) {
    switch (entry.kind) {
    case SettingKind::Bool: {
        const bool on = value == "1" || (entry.rule == LoadRule::TrueAlso && value == "true");
        if (entry.role == SettingRole::SavedWithMenuVisible)
            state.savedWithMenuVisible = on;
        else
            ui.*std::get<bool UIRenderer::*>(entry.member) = on;
        return;
    }
    case SettingKind::Int: {
        const auto parsed = parseSettingInt(value);
        double number = parsed ? *parsed : 0.0;
        if (!parsed || !applyLoadRule(ui, entry, number)) return;
        if (entry.role == SettingRole::ReadoutWidth)
            state.loadedReadoutWidth = static_cast<int32_t>(number);
        else
            ui.*std::get<int32_t UIRenderer::*>(entry.member) = static_cast<int32_t>(number);
        return;
    }
    case SettingKind::Float: {
        if (entry.role == SettingRole::ColumnWidth) return; // the column's width is fixed
        const auto parsed = parseSettingFloat(value);
        double number = parsed ? *parsed : 0.0;
        if (parsed && applyLoadRule(ui, entry, number))
            ui.*std::get<float UIRenderer::*>(entry.member) = static_cast<float>(number);
        return;
    }
    case SettingKind::Double: {
        const auto parsed = parseSettingDouble(value);
        double number = parsed ? *parsed : 0.0;
        if (parsed && applyLoadRule(ui, entry, number))
            ui.*std::get<double UIRenderer::*>(entry.member) = number;
        return;
    }
    case SettingKind::Colour:
        if (const auto colour = parseSettingColour(value))
            ui.*std::get<ImVec4 UIRenderer::*>(entry.member) = *colour;
        return;
    case SettingKind::Text:
        ui.*std::get<std::string UIRenderer::*>(entry.member) = value;
        return;
    }
}

void applyReconnectKey(UIRenderer& ui, const ReconnectKey& entry, std::string value) {
    std::string& member = ui.*entry.member;
    if (entry.legacy && !member.empty()) return;
    switch (entry.accept) {
    case ReconnectAccept::Any:
        member = value;
        return;
    case ReconnectAccept::Prefix:
        if (startsWith(value, entry.prefix)) {
            if (std::string_view(entry.prefix) == "2UUL,") normalizeLegacy2UulSyntheticId(value);
            member = value;
        } else if (value.empty()) {
            member.clear();
        }
        return;
    case ReconnectAccept::Rd60xx:
        if (ridenDeviceIdIsRd60xxFamily(value) || value.empty()) member = value;
        return;
    }
}

void applyLine(UIRenderer& ui, const std::string& line, LoadState& state) {
    if (const auto setting = windowSettingOfLine(line)) {
        applyWindowKey(ui, *setting->entry, setting->value, state);
        return;
    }
    const auto split = splitSettingsLine(line);
    if (!split) return;
    for (const ReconnectKey& reconnect : reconnectKeys()) {
        if (split->key == reconnect.key) {
            applyReconnectKey(ui, reconnect, split->value);
            return;
        }
    }
}

// The window rectangle was saved in one layout and is now shown in the other:
// convert it so the readout stays where it was on the screen. A rectangle no
// desktop has is first brought within reach, so the sums cannot overflow, and
// what the conversion gives stays within what the display system takes.
void correctGeometry(UIRenderer& ui, const LoadState& state) {
    const WindowRect sane = saneWindowRect({ui.windowPosX, ui.windowPosY, ui.windowWidth, ui.windowHeight});
    ui.windowPosX = sane.x, ui.windowPosY = sane.y;
    ui.windowWidth = sane.width, ui.windowHeight = sane.height;
    const bool shown = ui.controlsColumnVisible, savedShown = state.savedWithMenuVisible;
    if (!shown) {
        if (savedShown) {
            if (ui.windowWidth >= kColumnAndMinReadout) ui.windowWidth -= kControlsColumnWidth;
            if (ui.windowPosX >= 0) ui.windowPosX += kControlsColumnWidth;
        }
        WindowRect next;
        ui.col1ToObsRect(ui.windowPosX, ui.windowPosY, ui.windowWidth, ui.windowHeight, next.x, next.y, next.width,
                         next.height);
        next = saneWindowRect(next);
        const auto [x, y, w, h] = next;
        ui.windowWidth = w;
        ui.windowHeight = h;
        if (ui.windowPosX >= 0 && ui.windowPosY >= 0) {
            ui.windowPosX = x;
            ui.windowPosY = y;
        }
        if (w >= 100 && h >= 100) {
            ui.pendingWindowWidth = w;
            ui.pendingWindowHeight = h;
        }
        if (x >= 0 && y >= 0) {
            ui.pendingWindowX = x;
            ui.pendingWindowY = y;
            ui.pendingWindowPosValid = true;
        }
        ui.readoutColumnWidthPx = w;
        return;
    }
    if (!savedShown) {
        ui.windowWidth = std::min(ui.windowWidth + kControlsColumnWidth, kMaxWindowSide);
        if (ui.windowPosX >= kControlsColumnWidth) ui.windowPosX -= kControlsColumnWidth;
    }
    ui.readoutColumnWidthPx = state.loadedReadoutWidth > 99
                                  ? state.loadedReadoutWidth
                                  : std::max(100, ui.windowWidth - kControlsColumnWidth - columnGapPx());
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

std::vector<std::string> readLines(const std::string& path) {
    const auto text = readFileText(path);
    return text ? splitLines(*text) : std::vector<std::string>{};
}

// The lines of a file that is about to be rewritten: none for a file that is
// not there yet, nullopt (with why in error) for one that exists but cannot be
// read whole. Rewriting that one from nothing would wipe every line of it.
std::optional<std::vector<std::string>> linesToRewrite(const std::string& path, std::string& error) {
    const FileReadResult file = readWholeFile(path);
    if (file.text) return splitLines(*file.text);
    if (file.missing) return std::vector<std::string>{};
    error = file.error;
    return std::nullopt;
}

enum class LinesEdit { Written, Unreadable, Unwritten };

// Applies edit to the file's lines and writes them back, unless they stay as
// they were (a file that is not there is then not made). A file that cannot be
// read whole is left as it is, and so is one whose lock another window holds
// on. The reason of a failure is put in error.
LinesEdit editLines(const std::string& path, const std::function<void(std::vector<std::string>&)>& edit,
                    std::string& error) {
    const FileEditLock lock(path);
    if (lock.busy()) {
        error = lock.error();
        return LinesEdit::Unwritten;
    }
    const std::optional<std::vector<std::string>> old = linesToRewrite(path, error);
    if (!old) return LinesEdit::Unreadable;
    std::vector<std::string> lines = *old;
    edit(lines);
    if (lines == *old) return LinesEdit::Written;
    const FileWriteResult written = writeFileAtomically(path, joinLines(lines));
    if (written.ok) return LinesEdit::Written;
    error = written.error;
    return LinesEdit::Unwritten;
}

bool isLineOfKey(const std::string& line, std::string_view key) {
    return settingsLineKey(line) == key;
}

void removeLinesOfKey(std::vector<std::string>& lines, std::string_view key) {
    std::erase_if(lines, [&](const std::string& line) { return isLineOfKey(line, key); });
}

// A value replaces the first line of its key (or is appended); no value removes every line of the key.
void setOrRemoveLine(std::vector<std::string>& lines, const std::string& key, const std::string& value) {
    if (value.empty()) {
        removeLinesOfKey(lines, key);
        return;
    }
    const auto first =
        std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return isLineOfKey(l, key); });
    if (first != lines.end())
        *first = settingLine(key, value);
    else
        lines.push_back(settingLine(key, value));
}

bool isCarriedOverKey(const std::string& key) {
    for (const ReconnectKey& reconnect : reconnectKeys())
        if (!reconnect.legacy && key == reconnect.key) return true;
    for (const char* other : otherSubsystemKeys())
        if (key == other) return true;
    return false;
}

struct PortAndIdFamily {
    const char* what; // as a message names it
    const char* portKey;
    std::string UIRenderer::*port;
    const char* idKey;
    std::string UIRenderer::*id;
    const char* alsoRemoved[2];
};
constexpr PortAndIdFamily kUulFamily{
    "the 2UUL meter to reconnect to",
    "last_uul_powermac_reconnect_port",
    &UIRenderer::lastUulPowermacReconnectPort,
    "last_uul_powermac_reconnect_device_id",
    &UIRenderer::lastUulPowermacReconnectDeviceId,
    {"last_uul_powermax_reconnect_port", "last_uul_powermax_reconnect_device_id"}};
constexpr PortAndIdFamily kPldFamily{"the PLD meter to reconnect to",
                                     "last_pld_reconnect_port",
                                     &UIRenderer::lastPldReconnectPort,
                                     "last_pld_reconnect_device_id",
                                     &UIRenderer::lastPldReconnectDeviceId,
                                     {}};
constexpr PortAndIdFamily kMbmFamily{"the MBM meter to reconnect to",
                                     "last_mbm_reconnect_port",
                                     &UIRenderer::lastMbmReconnectPort,
                                     "last_mbm_reconnect_device_id",
                                     &UIRenderer::lastMbmReconnectDeviceId,
                                     {}};
constexpr PortAndIdFamily kQianliFamily{"the Qianli meter to reconnect to",
                                        "last_qianli_reconnect_port",
                                        &UIRenderer::lastQianliReconnectPort,
                                        "last_qianli_reconnect_device_id",
                                        &UIRenderer::lastQianliReconnectDeviceId,
                                        {}};

// An edit kept for later writes the members as they are then.
void persistPortAndId(UIRenderer& ui, const PortAndIdFamily& family) {
    if (ui.baseConfigPath.empty()) return;
    ui.editSettingsLines(family.what, ui.baseConfigPath, [&ui, &family](std::vector<std::string>& lines) {
        for (const char* key : {family.portKey, family.idKey, family.alsoRemoved[0], family.alsoRemoved[1]})
            if (key) removeLinesOfKey(lines, key);
        setOrRemoveLine(lines, family.portKey, ui.*family.port);
        setOrRemoveLine(lines, family.idKey, ui.*family.id);
    });
}

} // namespace

std::string readConfigKeyValue(const std::string& path, const std::string& key) {
    for (const std::string& line : readLines(path))
        if (const auto split = splitSettingsLine(line); split && split->key == key)
            return sanitizeConfigOneLineValue(split->value);
    return {};
}

bool UIRenderer::loadConfig() {
    const auto text = readFileText(configPath);
    if (!text) {
        // A file there that could not be read has been said as such ("Ignoring PATH: ...").
        if (readWholeFile(configPath).missing)
            std::printf("No config file found at %s, using defaults\n", configPath.c_str());
        else
            std::printf("Using defaults: %s could not be read\n", configPath.c_str());
        std::fflush(stdout);
        return false;
    }
    LoadState state;
    for (const std::string& line : splitLines(*text))
        applyLine(*this, line, state);

    // The atlas follows the typeface the file names, the built-in one too (an
    // atlas that already holds it is kept).
    pendingFontPath = selectedFontIdx > 0 ? selectedFontPath : std::string();
    fontReloadPending = true;
    // The borders may have changed: convert with the insets they give, as the next save will.
    readoutColumnInsets = layoutReadoutInsets();
    correctGeometry(*this, state);
    cSnprintf(displayWidthText, sizeof(displayWidthText), "%d", windowWidth);
    cSnprintf(displayHeightText, sizeof(displayHeightText), "%d", windowHeight);
    // The size the window opens with: a stored size the desktop cannot show is not it.
    const WindowRect opens = discovery.windowOnDesktop({windowPosX, windowPosY, windowWidth, windowHeight});
    std::printf("Configuration loaded from %s (window: %dx%d)\n", configPath.c_str(), opens.width, opens.height);
    std::fflush(stdout);
    rememberSettingsAsInFile();
    return true;
}

void UIRenderer::rememberSettingsAsInFile() {
    settingsAsInFile.clear();
    for (const SettingKey& entry : windowSettingKeys())
        settingsAsInFile[entry.key] = settingValueText(entry);
    settingsAsInFilePath = configPath;
}

void UIRenderer::editSettingsLines(const std::string& what, const std::string& path,
                                   std::function<void(std::vector<std::string>&)> edit) {
    std::string error;
    const LinesEdit done = editLines(path, edit, error);
    if (done == LinesEdit::Written) {
        pendingLineEdits.erase(what);
        return;
    }
    if (done == LinesEdit::Unreadable) {
        // Said each time: the next edit of these lines tries again.
        pendingLineEdits.erase(what);
        std::fprintf(stderr, "%s\n", printableLine("Not rewriting " + path + ": " + error).c_str());
        return;
    }
    // At exit it is not tried again: the exit says it gave up.
    const bool said = pendingLineEdits.count(what) != 0 || exiting;
    pendingLineEdits[what] = {path, std::move(edit), error};
    if (!said)
        logErrorLine(printableLine("Could not record " + what + " in " + path + " yet: " + error + " (trying again)"));
}

std::string UIRenderer::keptSaveName(const std::string& path) {
    return "settings of " + path;
}

bool UIRenderer::keptSaveOutdated(const PendingLineEdit& pending) const {
    return pending.wholeSave && pending.path == configPath && settingsSavePending;
}

void UIRenderer::retryPendingWrites() {
    for (auto it = pendingLineEdits.begin(); it != pendingLineEdits.end();) {
        PendingLineEdit& pending = it->second;
        if (keptSaveOutdated(pending)) {
            ++it; // dropped once the newer save is written
            continue;
        }
        const LinesEdit done = editLines(pending.path, pending.edit, pending.error);
        if (done == LinesEdit::Unwritten) {
            ++it;
            continue;
        }
        if (done == LinesEdit::Unreadable)
            std::fprintf(stderr, "%s\n", printableLine("Not rewriting " + pending.path + ": " + pending.error).c_str());
        it = pendingLineEdits.erase(it);
    }
    (void)quennor_write_pending_update_choice();
}

std::string UIRenderer::settingValueText(const SettingKey& entry) const {
    int32_t rect[4] = {windowPosX, windowPosY, windowWidth, windowHeight};
    if (!controlsColumnVisible)
        obsToCol1Rect(windowPosX, windowPosY, windowWidth, windowHeight, rect[0], rect[1], rect[2], rect[3]);
    switch (entry.role) {
    case SettingRole::WindowX:
        return std::to_string(rect[0]);
    case SettingRole::WindowY:
        return std::to_string(rect[1]);
    case SettingRole::WindowWidth:
        return std::to_string(rect[2]);
    case SettingRole::WindowHeight:
        return std::to_string(rect[3]);
    case SettingRole::SavedWithMenuVisible:
        return controlsColumnVisible ? "1" : "0";
    case SettingRole::ColumnVisible:
        return controlsColumnVisible && !startInObsMode ? "1" : "0";
    case SettingRole::ColumnWidth:
        return std::to_string(kControlsColumnWidth);
    case SettingRole::ReadoutWidth:
    case SettingRole::Member:
        break;
    }
    switch (entry.kind) {
    case SettingKind::Bool:
        return this->*std::get<bool UIRenderer::*>(entry.member) ? "1" : "0";
    case SettingKind::Int:
        return std::to_string(this->*std::get<int32_t UIRenderer::*>(entry.member));
    case SettingKind::Float:
        return formatSettingNumber(static_cast<double>(this->*std::get<float UIRenderer::*>(entry.member)));
    case SettingKind::Double:
        return formatSettingNumber(this->*std::get<double UIRenderer::*>(entry.member));
    case SettingKind::Colour:
        return formatSettingColour(this->*std::get<ImVec4 UIRenderer::*>(entry.member));
    case SettingKind::Text:
        return this->*std::get<std::string UIRenderer::*>(entry.member);
    }
    return {};
}

void UIRenderer::saveConfig() {
    settingsSavePending = false; // whatever changed is in what is written now
    if (configPath.empty()) {
        // Without HOME there is no file to write: said once, not at every save.
        if (!configSaveNoFileSaid) std::fprintf(stderr, "Failed to save config: HOME is not set\n");
        configSaveNoFileSaid = true;
        return;
    }
    std::string bound;
    {
        // Other windows edit the file too: what it holds now is read and replaced under its lock.
        const FileEditLock lock(configPath);
        if (lock.busy()) {
            // Tried again by the next coalesced save; said once while it goes on failing.
            configSaveError = lock.error();
            if (!configSaveLockFailing && !exiting)
                logErrorLine(printableLine("Could not save config to " + configPath + " yet: " + lock.error() +
                                           " (trying again)"));
            configSaveLockFailing = settingsSavePending = true;
            return;
        }
        configSaveLockFailing = false;
        configSaveError.clear();
        if (!writeConfigLocked(bound)) return;
    }
    rememberSettingsAsInFile();
    // A save of this file kept from before is older than what it holds now.
    pendingLineEdits.erase(keptSaveName(configPath));

    // The bound device always lives in the instance's own file, whichever file is current.
    if (!bound.empty() && !baseConfigPath.empty() && baseConfigPath != configPath) {
        editSettingsLines("the bound device", baseConfigPath, [bound](std::vector<std::string>& lines) {
            setOrRemoveLine(lines, "bind_device_id", bound);
        });
    }
    retryPendingWrites();
    std::printf("Configuration saved to %s\n", configPath.c_str());
    std::fflush(stdout);
}

UIRenderer::SettingsToSave UIRenderer::settingsToSave() const {
    SettingsToSave settings;
    const bool fileKnown = settingsAsInFilePath == configPath;
    for (const SettingKey& entry : windowSettingKeys()) {
        std::string value = settingValueText(entry);
        const auto known = settingsAsInFile.find(entry.key);
        settings.changed.push_back(!fileKnown || known == settingsAsInFile.end() || known->second != value);
        settings.values.push_back(std::move(value));
    }
    // A device profile names its own instrument: not one the link announced
    // before the window has switched to its profile, and not another one that its
    // old lines name (as an older version could leave them), which so never
    // becomes the window's bound device. The instance's own file names the
    // instrument in use, or keeps what it named.
    settings.identity = configDeviceId.empty() ? meterState.getDeviceId() : configDeviceId;
    return settings;
}

namespace {

// Whether a save owns the line of this key whose value loading cannot read (a
// number followed by other text, a colour of two numbers): no, it is kept as
// the file has it. The window's other keys (older names that no setting reads
// any more) are its own and are dropped.
bool isUnreadWindowLine(const std::string& key) {
    return findWindowSettingKeyOrLegacy(key) != nullptr;
}

// The whole file as a save writes it over oldLines; bound gets the bound device written.
std::string settingsFileText(const UIRenderer::SettingsToSave& settings, const std::vector<std::string>& oldLines,
                             std::string& bound) {
    // The model and the bound device are read from the first line of each, as
    // every reader of them takes it.
    std::optional<std::string> oldModel, oldBound;
    std::map<std::string, std::string> fileValues; // per key of the writer, the value loading takes from the file
    for (const std::string& line : oldLines) {
        const auto split = splitSettingsLine(line);
        if (!split) continue;
        if (split->key == kLastDeviceModelKey) {
            if (!oldModel) oldModel = sanitizeConfigOneLineValue(split->value);
            continue;
        }
        if (split->key == kBindDeviceIdKey) {
            if (!oldBound) oldBound = sanitizeConfigOneLineValue(split->value);
            continue;
        }
        if (const auto setting = windowSettingOfLine(line)) fileValues[setting->entry->key] = setting->value;
    }

    // Other windows write this file too: a key this window has not changed
    // since it last read or wrote the file keeps the file's value, which may
    // hold another window's change. The window's place, size and layout keys go
    // together, all from the file or all from this window: a rectangle is read
    // by the layout it was saved in.
    const auto keys = windowSettingKeys();
    bool layoutChanged = false;
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i].role != SettingRole::Member && (settings.changed[i] || !fileValues.count(keys[i].key)))
            layoutChanged = true;
    std::vector<std::string> windowLines;
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto inFile = fileValues.find(keys[i].key);
        const bool mine = keys[i].role != SettingRole::Member ? layoutChanged : settings.changed[i];
        windowLines.push_back(
            settingLine(keys[i].key, mine || inFile == fileValues.end() ? settings.values[i] : inFile->second));
    }

    std::string model = oldModel.value_or(std::string());
    bound = oldBound.value_or(std::string());
    if (!settings.identity.empty()) {
        if (std::string current = deviceModelForDisplay(settings.identity); !current.empty()) model = current;
        if (std::string current = sanitizeConfigOneLineValue(settings.identity); !current.empty()) bound = current;
    }
    // One line per key of this writer, in place of the first line that gave
    // its value (a later one is dropped). Every line the writer does not own
    // stays where the file had it: other writers' keys, keys no reader here
    // knows, comments and any line without "=", and a line whose value loading
    // cannot read. The keys the file lacks follow its last setting of this
    // writer; in a file without any, they come before its first key=value line.
    std::vector<bool> written(keys.size(), false);
    bool modelWritten = false, boundWritten = false;
    std::vector<std::string> out;
    std::optional<size_t> afterLastSetting, firstKeyLine;
    const auto writeOnce = [&out](bool& done, std::string_view key, const std::string& value) {
        if (!done && !value.empty()) out.push_back(settingLine(key, value));
        done = true;
    };
    for (const std::string& line : oldLines) {
        const auto split = splitSettingsLine(line);
        if (split && !firstKeyLine) firstKeyLine = out.size();
        if (!split || isCarriedOverKey(split->key) || !isKnownSettingsKey(split->key)) {
            out.push_back(line);
        } else if (split->key == kLastDeviceModelKey) {
            writeOnce(modelWritten, kLastDeviceModelKey, model);
        } else if (split->key == kBindDeviceIdKey) {
            writeOnce(boundWritten, kBindDeviceIdKey, bound);
        } else if (const auto setting = windowSettingOfLine(line)) {
            const auto i = static_cast<size_t>(setting->entry - keys.data());
            if (!written[i]) {
                out.push_back(windowLines[i]);
                afterLastSetting = out.size();
            }
            written[i] = true;
        } else if (isUnreadWindowLine(split->key)) {
            out.push_back(line);
        }
    }
    std::vector<std::string> lacking;
    for (size_t i = 0; i < keys.size(); ++i)
        if (!written[i]) lacking.push_back(windowLines[i]);
    const size_t at = afterLastSetting.value_or(firstKeyLine.value_or(out.size()));
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), lacking.begin(), lacking.end());
    writeOnce(modelWritten, kLastDeviceModelKey, model);
    writeOnce(boundWritten, kBindDeviceIdKey, bound);
    return joinLines(out);
}

} // namespace

bool UIRenderer::writeConfigLocked(std::string& bound) const {
    std::string readError;
    const std::optional<std::vector<std::string>> oldLines = linesToRewrite(configPath, readError);
    if (!oldLines) {
        // Its other writers' lines would be lost: the file stays as it is.
        std::fprintf(stderr, "%s\n",
                     printableLine("Failed to save config to " + configPath + ": " + readError).c_str());
        return false;
    }
    const FileWriteResult written =
        writeFileAtomically(configPath, settingsFileText(settingsToSave(), *oldLines, bound));
    if (!written.ok) {
        std::fprintf(stderr, "%s\n",
                     printableLine("Failed to save config to " + configPath + ": " + written.error).c_str());
        return false;
    }
    return true;
}

void UIRenderer::keepUnsavedSettingsForLater() {
    if (!settingsSavePending || configPath.empty()) return;
    // Written to this file as the settings are now, whatever the window shows by
    // then: tried again with the other kept writes, and said at exit when it is
    // never done. That it is not written yet has been said.
    const auto edit = [settings = settingsToSave()](std::vector<std::string>& lines) {
        std::string bound;
        lines = splitLines(settingsFileText(settings, lines, bound));
    };
    pendingLineEdits[keptSaveName(configPath)] = {configPath, edit, configSaveError, true};
    settingsSavePending = configSaveLockFailing = false;
    configSaveError.clear();
}

void UIRenderer::persistRidenReconnectToBase() {
    if (baseConfigPath.empty()) return;
    editSettingsLines("the RD60xx supply to reconnect to", baseConfigPath, [this](std::vector<std::string>& lines) {
        setOrRemoveLine(lines, "last_riden_rd60xx_reconnect_id", lastRidenRd60xxReconnectId);
    });
}

void UIRenderer::persistUulReconnectToBase() {
    persistPortAndId(*this, kUulFamily);
}
void UIRenderer::persistPldReconnectToBase() {
    persistPortAndId(*this, kPldFamily);
}
void UIRenderer::persistMbmReconnectToBase() {
    persistPortAndId(*this, kMbmFamily);
}
void UIRenderer::persistQianliReconnectToBase() {
    persistPortAndId(*this, kQianliFamily);
}

bool UIRenderer::persistLinkInUseToBase(const std::string& value, std::string& error) {
    return persistOwnLineToBase(kLinkInUseKey, value, error);
}

bool UIRenderer::persistOwnLineToBase(const char* key, const std::string& value, std::string& error) {
    if (baseConfigPath.empty()) return true;
    const int32_t self = ownProcessId();
    const auto edit = [&](std::vector<std::string>& lines) {
        // Another window of this number keeps its own line; one that has ended no longer needs it.
        std::vector<std::string> kept;
        std::optional<size_t> at; // where the first line taken out stood
        for (std::string& line : lines) {
            const auto owner = ownLineProcess(line, key);
            if (owner && (*owner == self || !processRuns(*owner))) {
                if (!at) at = kept.size();
                continue;
            }
            kept.push_back(std::move(line));
        }
        if (!value.empty())
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at.value_or(kept.size())),
                        settingLine(key, value));
        lines = std::move(kept);
    };
    return editLines(baseConfigPath, edit, error) == LinesEdit::Written;
}

bool UIRenderer::linkInUseRecorded(const std::string& value) const {
    return ownLineRecorded(kLinkInUseKey, value);
}

bool UIRenderer::ownLineRecorded(const char* key, const std::string& value) const {
    if (baseConfigPath.empty()) return true;
    const int32_t self = ownProcessId();
    std::vector<std::string> own;
    for (const std::string& line : readLines(baseConfigPath))
        if (ownLineProcess(line, key) == self) own.push_back(line);
    return value.empty() ? own.empty() : own == std::vector<std::string>{settingLine(key, value)};
}
