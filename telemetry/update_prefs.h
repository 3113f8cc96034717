// The two keys of the base settings file that telemetry owns, read and
// rewritten as text. Pure functions; telemetry.h has the calls that use them.
#pragma once

#include <string>

// Any telemetry_disabled line with 1, yes or true.
bool telemetry_disabled_in(const std::string& settingsText);

// The first update_notifications_disabled line decides: 1, yes or true.
bool update_notifications_disabled_in(const std::string& settingsText);

// The settings text with every update_notifications_disabled line replaced by
// the key, "=" and "0" (enabled) or "1", or that line appended; every other line
// stays as it was, each ended by a line feed. Lines, keys and values are read
// as base/settings_line.h reads them, as by every reader of the file.
std::string with_update_notifications_line(const std::string& settingsText, bool enabled);
