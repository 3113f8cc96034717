// FIXME: the heartbeat and the update check are built by the telemetry change.
// Until then nothing is sent, no newer version is ever reported (so the window
// never shows its update notice) and the preference is not stored.
#include "telemetry/telemetry.h"

void quennor_start_background_telemetry(int32_t instance) { (void)instance; }

bool quennor_update_available(std::string& version, std::string& downloadUrl) {
    version.clear();
    downloadUrl.clear();
    return false;
}

bool quennor_update_notifications_enabled() { return true; }

void quennor_set_update_notifications_enabled(bool enabled) { (void)enabled; }
