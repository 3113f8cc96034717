/*
 * Ties settings-file keys to the window members they fill and converts between file text and those
 * members. A line goes through windowSettingOfLine, which splits it, finds the table row for its
 * key or older name and refuses a value that loading would skip. The accepted text comes back
 * unconverted with its row, so the row's load rule is still the caller's to apply. Two other
 * functions copy the members out and back by table position, as a snapshot.
 */
#include "window/settings_keys.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <type_traits>

#include "base/number_text.h"
#include "window/device_identity.h"

namespace {

using K = SettingKind;
using R = LoadRule;
using U = UIRenderer;

// Snapshots match values to rows by position. The kind tells how the text is parsed and the member
// pointer what type is stored, so the two must agree in each row. After the rule come lo, hi and
// fallback: decimal_places has 2, 4, 2, so a 7 loads as 2, and window_width has 100, 0, 1274, so a
// 99 loads as 1274.
constexpr SettingKey kWindowKeys[] = {
    {"measurement_color", K::Colour, &U::measurementColor},
    {"graph_line_color", K::Colour, &U::graphLineColor},
    {"continuity_color", K::Colour, &U::continuityColor},
    {"open_color", K::Colour, &U::openColor},
    {"mode_text_color", K::Colour, &U::modeTextColor},
    {"background_color", K::Colour, &U::backgroundColor},
    {"transparent_background", K::Bool, &U::transparentBackground},
    {"background_opacity", K::Float, &U::backgroundOpacity, R::Clamp, 0, 1},
    {"measurement_border_color", K::Colour, &U::measurementBorderColor},
    {"graph_border_color", K::Colour, &U::graphBorderColor},
    {"measurement_font_scale", K::Float, &U::measurementFontScale},
    {"mode_font_scale", K::Float, &U::modeFontScale},
    {"split_ratio", K::Float, &U::splitRatio, R::Clamp, 0.15, 0.85},
    {"psu_dmm_split", K::Float, &U::psuDmmSplit, R::Clamp, 0.15, 0.85},
    {"window_pos_x", K::Int, &U::windowPosX, R::None, 0, 0, 0, SettingRole::WindowX},
    {"window_pos_y", K::Int, &U::windowPosY, R::None, 0, 0, 0, SettingRole::WindowY},
    {"window_width", K::Int, &U::windowWidth, R::BelowGives, 100, 0, 1274, SettingRole::WindowWidth},
    {"window_height", K::Int, &U::windowHeight, R::BelowGives, 100, 0, 775, SettingRole::WindowHeight},
    {"window_saved_with_menu_visible", K::Bool, std::monostate{}, R::None, 0, 0, 0,
     SettingRole::SavedWithMenuVisible},
    {"readout_column_width_px", K::Int, &U::readoutColumnWidthPx, R::BelowGives, 1, 0, 0,
     SettingRole::ReadoutWidth},
    {"readout_offset_x", K::Float, &U::readoutOffsetX},
    {"readout_offset_y", K::Float, &U::readoutOffsetY},
    {"mode_text_offset_x", K::Float, &U::modeTextOffsetX},
    {"mode_text_offset_y", K::Float, &U::modeTextOffsetY},
    {"decimal_places", K::Int, &U::decimalPlaces, R::OutsideGives, 2, 4, 2},
    {"ohms_threshold", K::Float, &U::ohmsThreshold},
    {"ohms_threshold_enabled", K::Bool, &U::ohmsThresholdEnabled},
    {"ohms_threshold_color", K::Colour, &U::ohmsThresholdColor},
    {"measurement_border_thickness", K::Float, &U::measurementBorderThickness, R::Clamp, 0, 50},
    {"graph_border_thickness", K::Float, &U::graphBorderThickness, R::Clamp, 0, 50},
    {"graph_scale_right", K::Bool, &U::graphScaleRight},
    {"graph_line_thickness", K::Float, &U::graphLineThickness, R::Clamp, 0.5, 12},
    {"csv_auto_record", K::Bool, &U::csvAutoRecord},
    {"csv_save_path", K::Text, &U::csvSavePath},
    {"csv_sample_interval_value", K::Double, &U::csvSampleIntervalValue, R::BelowGives, 0, 0, 0},
    {"csv_sample_interval_unit", K::Int, &U::csvSampleIntervalUnit, R::OutsideGives, 0, 4, 2},
    {"show_graph", K::Bool, &U::showGraph},
    {"graph_resizes", K::Bool, &U::graphResizes},
    {"show_stats", K::Bool, &U::showStats},
    {"show_custom", K::Bool, &U::showCustom},
    {"window_width_before_hide", K::Int, &U::windowWidthBeforeHide, R::BelowGives, 1, 0, 0},
    {"graph_source", K::Int, &U::graphSource, R::OutsideKeeps, 0, 3},
    {"psu_show_voltage", K::Bool, &U::psuShowVoltage},
    {"psu_show_current", K::Bool, &U::psuShowCurrent},
    {"psu_show_power", K::Bool, &U::psuShowPower},
    {"psu_show_max", K::Bool, &U::psuShowMax},
    {"psu_max_color", K::Colour, &U::psuMaxColor},
    {"psu_max_offset_x", K::Float, &U::psuMaxOffsetX},
    {"psu_section_visible", K::Bool, &U::psuSectionVisible},
    {"dmm_section_visible", K::Bool, &U::dmmSectionVisible},
    {"psu_on_top", K::Bool, &U::psuOnTop},
    {"psu_voltage_color", K::Colour, &U::psuVoltageColor},
    {"psu_current_color", K::Colour, &U::psuCurrentColor},
    {"psu_power_color", K::Colour, &U::psuPowerColor},
    {"psu_font_scale", K::Float, &U::psuFontScale, R::Clamp, 1, 20},
    {"psu_readout_offset_x", K::Float, &U::psuReadoutOffsetX},
    {"psu_readout_offset_y", K::Float, &U::psuReadoutOffsetY},
    {"psu_show_heading", K::Bool, &U::psuShowHeading},
    {"psu_heading_offset_x", K::Float, &U::psuHeadingOffsetX},
    {"psu_show_labels", K::Bool, &U::psuShowLabels},
    {"psu_labels_offset_x", K::Float, &U::psuLabelsOffsetX},
    {"psu_status_offset_x", K::Float, &U::psuStatusOffsetX},
    {"psu_label_color", K::Colour, &U::psuLabelColor},
    {"psu_border_color", K::Colour, &U::psuBorderColor},
    {"controls_column_visible", K::Bool, &U::controlsColumnVisible, R::None, 0, 0, 0,
     SettingRole::ColumnVisible},
    {"start_in_obs_mode", K::Bool, &U::startInObsMode},
    {"controls_column_width", K::Float, std::monostate{}, R::None, 0, 0, 0, SettingRole::ColumnWidth},
    {"selected_font_idx", K::Int, &U::selectedFontIdx, R::FontIndex},
    {"selected_font_path", K::Text, &U::selectedFontPath},
    {"tabular_spacing", K::Bool, &U::tabularSpacing, R::TrueAlso},
};

// The last two rows fill the same members as the current names above them. Each prefix ends in a
// comma, so a longer word such as "PLDX," does not match "PLD,".
constexpr ReconnectKey kReconnectKeys[] = {
    {"last_riden_rd60xx_reconnect_id", &U::lastRidenRd60xxReconnectId, ReconnectAccept::Rd60xx},
    {"last_uul_powermac_reconnect_port", &U::lastUulPowermacReconnectPort, ReconnectAccept::Any},
    {"last_uul_powermac_reconnect_device_id", &U::lastUulPowermacReconnectDeviceId, ReconnectAccept::Prefix,
     "2UUL,"},
    {"last_pld_reconnect_port", &U::lastPldReconnectPort, ReconnectAccept::Any},
    {"last_pld_reconnect_device_id", &U::lastPldReconnectDeviceId, ReconnectAccept::Prefix, "PLD,"},
    {"last_mbm_reconnect_port", &U::lastMbmReconnectPort, ReconnectAccept::Any},
    {"last_mbm_reconnect_device_id", &U::lastMbmReconnectDeviceId, ReconnectAccept::Prefix, "MBM,"},
    {"last_qianli_reconnect_port", &U::lastQianliReconnectPort, ReconnectAccept::Any},
    {"last_qianli_reconnect_device_id", &U::lastQianliReconnectDeviceId, ReconnectAccept::Prefix, "QIANLI,"},
    // The 2UUL meter's older model name.
    {"last_uul_powermax_reconnect_port", &U::lastUulPowermacReconnectPort, ReconnectAccept::Any, nullptr,
     true},
    {"last_uul_powermax_reconnect_device_id", &U::lastUulPowermacReconnectDeviceId, ReconnectAccept::Prefix,
     "2UUL,", true},
};

constexpr const char* kOtherSubsystemKeys[] = {"update_notifications_disabled", "telemetry_disabled"};

// Older names of window keys: read as the key they name, never written.
constexpr struct {
    // readAs has to be a key of the window table: an alias is followed once, so one that named
    // another alias would find nothing.
    const char* key;
    const char* readAs;
} kLegacyAliases[] = {
    {"psu_max_current_color", "psu_max_color"}, {"psu_show_max_current", "psu_show_max"},
    {"psu_show_dmm", "dmm_section_visible"},    {"psu_offset_x", "psu_readout_offset_x"},
    {"psu_offset_y", "psu_readout_offset_y"},   {"psu_show_label", "psu_show_labels"},
};

// Keys with a reader of their own, and the legacy keys with a rule of their own.
constexpr const char* kOtherKnownKeys[] = {"menu_column_hidden", "ble_enabled", "last_device_model",
                                           "bind_device_id"};

bool isFinite(double value) {
    return std::isfinite(value);
}

} // namespace

std::span<const SettingKey> windowSettingKeys() {
    return kWindowKeys;
}

const SettingKey* findWindowSettingKey(std::string_view key) {
    for (const SettingKey& entry : kWindowKeys)
        if (key == entry.key) return &entry;
    return nullptr;
}

// An older name returns the row of the current one: "psu_offset_x" gives the row of
// "psu_readout_offset_x", whose key field holds the new name.
const SettingKey* findWindowSettingKeyOrLegacy(std::string_view key) {
    for (const auto& alias : kLegacyAliases)
        if (key == alias.key) return findWindowSettingKey(alias.readAs);
    return findWindowSettingKey(key);
}

SettingValues currentSettingValues(const UIRenderer& ui) {
    SettingValues saved;
    for (const SettingKey& entry : kWindowKeys) {
        // The lambda names its return type because std::visit needs the same type from every
        // alternative.
        saved.values.push_back(std::visit(
            [&](auto member) -> SettingValue {
                // A row without a member still adds an empty value; skipping it would shift every
                // later value against its row.
                if constexpr (std::is_same_v<decltype(member), std::monostate>)
                    return std::monostate{};
                else
                    return ui.*member;
            },
            entry.member));
    }
    return saved;
}

// Stops at the shorter of table and snapshot, so an empty snapshot changes nothing. The values
// have to come from currentSettingValues: std::get throws if a stored type is not the member's.
void restoreSettingValues(UIRenderer& ui, const SettingValues& saved) {
    for (size_t i = 0; i < std::size(kWindowKeys) && i < saved.values.size(); ++i) {
        std::visit(
            [&](auto member) {
                if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
                    using Value = std::remove_reference_t<decltype(ui.*member)>;
                    ui.*member = std::get<Value>(saved.values[i]);
                }
            },
            kWindowKeys[i].member);
    }
}

std::span<const ReconnectKey> reconnectKeys() {
    return kReconnectKeys;
}

std::span<const char* const> otherSubsystemKeys() {
    return kOtherSubsystemKeys;
}

// A key that is in none of these tables counts as unknown, so a new reader elsewhere needs its key
// listed here too.
bool isKnownSettingsKey(std::string_view key) {
    if (findWindowSettingKeyOrLegacy(key)) return true;
    for (const ReconnectKey& entry : kReconnectKeys)
        if (key == entry.key) return true;
    for (const char* known : kOtherSubsystemKeys)
        if (key == known) return true;
    for (const char* known : kOtherKnownKeys)
        if (key == known) return true;
    return false;
}

namespace {

// Whether loading takes the value for the key (after its load rule), as applyWindowKey applies it.
bool valueTaken(const SettingKey& entry, const std::string& value) {
    // Only OutsideKeeps refuses a number for its range; under the other rules an outside number
    // still counts. So graph_source=4 is refused, while decimal_places=9 is taken and the fallback
    // is left to loading.
    const auto inRange = [&](double number) {
        return entry.rule != LoadRule::OutsideKeeps || (number >= entry.lo && number <= entry.hi);
    };
    switch (entry.kind) {
    case SettingKind::Bool:
    case SettingKind::Text:
        return true;
    case SettingKind::Int: {
        const auto parsed = parseSettingInt(value);
        return parsed && inRange(*parsed);
    }
    case SettingKind::Float: {
        // Tested before parsing, so that even a width that is not a number counts as recognised.
        if (entry.role == SettingRole::ColumnWidth) return true; // recognised, and the width is fixed
        const auto parsed = parseSettingFloat(value);
        return parsed && inRange(*parsed);
    }
    case SettingKind::Double: {
        const auto parsed = parseSettingDouble(value);
        return parsed && inRange(*parsed);
    }
    case SettingKind::Colour:
        return parseSettingColour(value).has_value();
    }
    return false;
}

} // namespace

// The value is handed back neither clamped nor replaced: background_opacity=7 returns "7" with a
// row whose rule is Clamp.
std::optional<LineSetting> windowSettingOfLine(const std::string& line) {
    auto split = splitSettingsLine(line);
    if (!split) return std::nullopt;
    const SettingKey* entry = findWindowSettingKeyOrLegacy(split->key);
    // Any key naming a colour must hold one; other "_color" keys are not ours.
    if (split->key.find("_color") != std::string::npos && entry && entry->kind != SettingKind::Colour)
        entry = nullptr;
    // Not in the alias table because its meaning is the opposite of the key it stands for, so the
    // value has to be turned round as well.
    if (!entry && split->key == "menu_column_hidden") {
        entry = findWindowSettingKey("controls_column_visible");
        // The column is shown unless the value is exactly "1".
        const bool hidden = split->value == "1";
        split->value = std::string(1, hidden ? '0' : '1');
    }
    if (!entry || !valueTaken(*entry, split->value)) return std::nullopt;
    return LineSetting{entry, std::move(split->value)};
}

// Parses as double so that the size can be checked before narrowing, since converting a double
// beyond the float range is undefined. 1e39 parses as a double but gives nullopt here.
std::optional<float> parseSettingFloat(const std::string& value) {
    const auto parsed = parseSettingDouble(value);
    if (!parsed || std::fabs(*parsed) > FLT_MAX) return std::nullopt;
    return static_cast<float>(*parsed);
}

// at is the index of the next unread character. In "0.5,1,0" the numbers end at 3, 5 and 7, the
// commas at 3 and 5 are stepped over, and 7 is the length, so the colour is taken. "0.5,1" fails
// for want of a second comma. Components outside 0..1 are accepted.
std::optional<ImVec4> parseSettingColour(const std::string& value) {
    float rgb[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= value.size() || value[at] != ',') return std::nullopt;
            ++at;
        }
        const char* begin = value.c_str() + at;
        char* end = nullptr;
        // The C conversions set errno on a range error but never clear it, so an ERANGE left from
        // earlier would refuse a good number.
        errno = 0;
        const double parsed = cStrtod(begin, &end);
        // end equals begin when no number was found, as in "1,,0". The size test comes before the
        // cast for the same reason as in parseSettingFloat.
        if (end == begin || errno == ERANGE || !isFinite(parsed) || std::fabs(parsed) > FLT_MAX)
            return std::nullopt;
        rgb[i] = static_cast<float>(parsed);
        at += static_cast<size_t>(end - begin);
    }
    if (at != value.size()) return std::nullopt; // text after the third number
    return ImVec4(rgb[0], rgb[1], rgb[2], 1.0f);
}

// Six digits hide the noise of a float widened to double, so 0.1f is written as 0.1; 1234567 is
// shortened to 1.23457e+06.
std::string formatSettingNumber(double value) {
    return cFormat("%g", value);
}

// Alpha is left out, so a colour that is written and read back has alpha 1 whatever it had before.
std::string formatSettingColour(const ImVec4& colour) {
    return cFormat("%g,%g,%g", static_cast<double>(colour.x), static_cast<double>(colour.y),
                   static_cast<double>(colour.z));
}

// Only the value is stripped of line breaks, so the key must have none. No line end is added to
// the result.
std::string settingLine(std::string_view key, const std::string& value) {
    std::string line(key);
    line += '=';
    line += removeLineBreaks(value);
    return line;
}
