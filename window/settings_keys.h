// The keys of the settings files: one table drives both the reader
// (loadConfig) and the whole-file writer (saveConfig), so a key cannot be read
// one way and written another. Also the reconnect keys that the one-key
// writers own, the legacy keys that are only read, and the value conversions,
// which read and write numbers the same way in every locale.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/settings_line.h"
#include "window/ui_renderer.h"

enum class SettingKind { Bool, Int, Float, Double, Colour, Text };

// What loading does with a value that parsed.
enum class LoadRule {
    None,
    Clamp,        // into lo..hi
    BelowGives,   // below lo gives fallback
    OutsideGives, // outside lo..hi gives fallback
    OutsideKeeps, // outside lo..hi leaves the member as it was
    FontIndex,    // negative, or not below the number of listed fonts, gives 0
    TrueAlso,     // a bool that also reads "true" as true
};

// Keys whose written value is not simply the member's.
enum class SettingRole {
    Member,
    WindowX, // the four window keys hold the layout with the control column shown
    WindowY,
    WindowWidth,
    WindowHeight,
    SavedWithMenuVisible, // from controlsColumnVisible; held only while loading
    ReadoutWidth,         // held while loading, for the readout width rule
    ColumnVisible,        // written 0 while the window is to start in the overlay layout
    ColumnWidth,          // always written as the column's width, ignored on load
};

using SettingMember =
    std::variant<std::monostate, bool UIRenderer::*, int32_t UIRenderer::*, float UIRenderer::*,
                 double UIRenderer::*, ImVec4 UIRenderer::*, std::string UIRenderer::*>;

struct SettingKey {
    const char* key;
    SettingKind kind;
    SettingMember member;
    LoadRule rule = LoadRule::None;
    double lo = 0.0, hi = 0.0, fallback = 0.0;
    SettingRole role = SettingRole::Member;
};

// The keys the whole-file writer writes, in writing order.
std::span<const SettingKey> windowSettingKeys();
const SettingKey* findWindowSettingKey(std::string_view key);
// The same, also for the older names that loading still reads.
const SettingKey* findWindowSettingKeyOrLegacy(std::string_view key);

// The values of the settings members, one per key of windowSettingKeys() in
// its order (a key without a member holds nothing): what a window holds before
// it reads any file, kept so a further instance can start from its own file only.
using SettingValue = std::variant<std::monostate, bool, int32_t, float, double, ImVec4, std::string>;
struct SettingValues {
    std::vector<SettingValue> values;
};
SettingValues currentSettingValues(const UIRenderer& ui);
void restoreSettingValues(UIRenderer& ui, const SettingValues& saved);

// Reconnect keys: written only by the one-key writers into the instance's own
// file, read by loadConfig from any settings file, kept by saveConfig.
enum class ReconnectAccept { Any, Prefix, Rd60xx };
struct ReconnectKey {
    const char* key;
    std::string UIRenderer::*member;
    ReconnectAccept accept;
    const char* prefix = nullptr; // for ReconnectAccept::Prefix
    bool legacy = false;          // an older name: fills the member only while it is empty
};
std::span<const ReconnectKey> reconnectKeys();

// Keys of the update-notice preference and the telemetry opt-out, which share
// the base file and which saveConfig keeps as they are.
std::span<const char* const> otherSubsystemKeys();

// Whether any reader of these files knows the key.
bool isKnownSettingsKey(std::string_view key);

// [SECTION] Lines
// Lines, keys and values as base/settings_line.h reads them, for every reader
// and writer of these files alike.

// The window setting a line gives and its value as the setting's own key would
// hold it (a legacy key reads as the key it names; "menu_column_hidden" as
// "controls_column_visible"), or nullopt when the line gives none: another
// key, or a value that loading skips (a number that does not parse, a colour
// without three numbers, a value outside the range of a key that keeps its
// member then). Loading applies exactly these lines, the last of a key
// winning; a save that keeps the file's value of a key keeps that same line.
struct LineSetting {
    const SettingKey* entry;
    std::string value;
};
std::optional<LineSetting> windowSettingOfLine(const std::string& line);

// The value of the first line of the key, on one line; empty when the file
// cannot be opened or has no such line.
std::string readConfigKeyValue(const std::string& path, const std::string& key);

// [SECTION] Value conversions
// parseSettingInt and parseSettingDouble are in base/settings_line.h. As
// they do, the float and the colour read a value whole: text after the number
// (or after the third number of a colour) is a value that cannot be read.
std::optional<float> parseSettingFloat(const std::string& value);
// Three numbers separated by ","; alpha 1.
std::optional<ImVec4> parseSettingColour(const std::string& value);
// 6 significant digits, no trailing zeros, exponent form for very small or large values.
std::string formatSettingNumber(double value);
std::string formatSettingColour(const ImVec4& colour);

// "key=value" with the value on one line: a CR or LF inside a value (an
// instrument's identity text) can never add a line to a settings file. Nothing
// else of the value is changed.
std::string settingLine(std::string_view key, const std::string& value);
