// Heartbeat, update check and the update-notice preference.
#pragma once

#include <cstdint>
#include <string>

// Returns at once; the check runs on a detached thread of its own.
void quennor_start_background_telemetry(int32_t instance);
// True, with both outputs filled, when a newer version was reported.
bool quennor_update_available(std::string& version, std::string& downloadUrl);
bool quennor_update_notifications_enabled();
void quennor_set_update_notifications_enabled(bool enabled);
