// The opt-out and the update-notice preference, both kept in the base settings
// file of instance 0 for every instance. This file only reads its two keys and
// rewrites the file with its one line changed.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error_log.h"
#include "base/settings_line.h"
#include "platform/atomic_file.h"
#include "telemetry/telemetry.h"
#include "telemetry/update_prefs.h"

namespace {

constexpr const char* kNoTelemetryVariable = "MERVANE_NO_TELEMETRY";
constexpr const char* kTelemetryDisabledKey = "telemetry_disabled";
constexpr const char* kNotificationsDisabledKey = "update_notifications_disabled";

std::atomic<bool> g_update_notifications_pref_loaded{false};
std::atomic<bool> g_update_notifications_disabled_cached{false};

// A choice not yet in the file, and the lock of the two.
std::mutex g_pending_choice_mutex;
std::optional<bool> g_pending_choice; // the notices' enabled value

bool isOn(const std::string& value) { return value == "1" || value == "yes" || value == "true"; }

// A line of the notice preference's key; nullopt for any other line.
std::optional<std::string> notificationsValue(const std::string& line) {
    auto split = splitSettingsLine(line);
    if (!split || split->key != kNotificationsDisabledKey) return std::nullopt;
    return std::move(split->value);
}

// Writes the pending choice, if any; true when none is left. Windows edit the
// file too: it is read and replaced under its lock, and while another window
// holds that the choice stays pending. A file that is there but cannot be read
// whole is never replaced: its other settings would be lost. The choice then
// holds for this run only. Called with g_pending_choice_mutex held.
bool write_pending_choice(std::string& error) {
    if (!g_pending_choice) return true;
    const std::string path = home_config_path();
    if (path.empty()) {
        g_pending_choice.reset();
        return true;
    }
    const FileEditLock lock(path);
    if (lock.busy()) {
        error = lock.error();
        return false;
    }
    const FileReadResult old = readWholeFile(path);
    if (!old.text && !old.missing) {
        g_pending_choice.reset();
        return true;
    }
    // Replaced whole through a temporary file, so another window reading or
    // writing the same file never sees a mix; a failure leaves the old file.
    const FileWriteResult written =
        writeFileAtomically(path, with_update_notifications_line(old.text.value_or(""), *g_pending_choice));
    if (!written.ok) {
        error = written.error;
        return false;
    }
    g_pending_choice.reset();
    return true;
}

} // namespace

bool telemetry_disabled_in(const std::string& settingsText) {
    for (const std::string& line : splitLines(settingsText)) {
        const auto split = splitSettingsLine(line);
        if (split && split->key == kTelemetryDisabledKey && isOn(split->value)) return true;
    }
    return false;
}

bool update_notifications_disabled_in(const std::string& settingsText) {
    for (const std::string& line : splitLines(settingsText))
        if (const auto value = notificationsValue(line)) return isOn(*value);
    return false;
}

std::string with_update_notifications_line(const std::string& settingsText, bool enabled) {
    std::vector<std::string> lines = splitLines(settingsText);
    const std::string line = std::string(kNotificationsDisabledKey) + "=" + (enabled ? "0" : "1");
    bool replaced = false;
    for (std::string& l : lines) {
        if (!notificationsValue(l)) continue;
        l = line;
        replaced = true;
    }
    if (!replaced) lines.push_back(line);
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    return text;
}

std::string home_config_path() {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) + "/.ravlet.conf" : std::string();
}

bool telemetry_opt_out() {
    const char* variable = std::getenv(kNoTelemetryVariable);
    if (variable && std::string(variable) == "1") return true;
    const auto text = readFileText(home_config_path());
    return text && telemetry_disabled_in(*text);
}

bool quennor_update_notifications_enabled() {
    if (!g_update_notifications_pref_loaded.load()) {
        const auto text = readFileText(home_config_path());
        g_update_notifications_disabled_cached.store(text && update_notifications_disabled_in(*text));
        g_update_notifications_pref_loaded.store(true);
    }
    return !g_update_notifications_disabled_cached.load();
}

void quennor_set_update_notifications_enabled(bool enabled) {
    g_update_notifications_disabled_cached.store(!enabled);
    g_update_notifications_pref_loaded.store(true);
    std::lock_guard<std::mutex> lock(g_pending_choice_mutex);
    const bool said = g_pending_choice.has_value();
    g_pending_choice = enabled;
    std::string error;
    if (write_pending_choice(error) || said) return;
    logErrorLine(printableLine("Could not store the update-notice choice in " + home_config_path() + " yet: " +
                               error + " (trying again)"));
}

bool quennor_update_choice_pending() {
    std::lock_guard<std::mutex> lock(g_pending_choice_mutex);
    return g_pending_choice.has_value();
}

bool quennor_write_pending_update_choice(std::string* error) {
    std::lock_guard<std::mutex> lock(g_pending_choice_mutex);
    std::string why;
    const bool done = write_pending_choice(why);
    if (error) *error = why;
    return done;
}
