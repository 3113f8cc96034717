// Heartbeat, update check and the update-notice preference.
//
// Unless the user opts out (MERVANE_NO_TELEMETRY=1, or telemetry_disabled in
// the base settings file), each process once talks to the update server on a
// detached thread: instance 0 sends a heartbeat, every instance reads the
// update manifest. The server's address is fixed when the program is built;
// without one nothing is ever sent.
#pragma once

#include <cstdint>
#include <string>

// Prepares the HTTPS library. main calls it once, before any thread starts.
void quennor_telemetry_global_init();

// Returns at once; the check runs on a detached thread of its own, once per process.
void quennor_start_background_telemetry(int32_t instance);
// True, with both outputs filled, when a newer version was reported. Main thread, every frame.
bool quennor_update_available(std::string& version, std::string& downloadUrl);

// The link the update notice may open for a download address from the server:
// the address itself when it is a plain https link, else the server's
// downloads page; empty when no update server is known.
std::string quennor_download_link_to_open(const std::string& downloadUrl);

// [SECTION] Opt-out and the update-notice preference (both in the base settings file)
std::string home_config_path(); // empty when HOME is not set
bool telemetry_opt_out();       // reads the environment and the file at every call
bool quennor_update_notifications_enabled();
// Stores the choice for this process and in the base settings file, changing
// only its own line; a settings file that exists but cannot be read is left alone.
// A write that cannot be done now (a window holds the file's lock, the write
// failed) is said once and kept: quennor_write_pending_update_choice does it.
void quennor_set_update_notifications_enabled(bool enabled);
// Writes a kept choice; true when nothing is left to write, else false with
// why in error. The window calls it as it retries its own writes, and at exit.
bool quennor_write_pending_update_choice(std::string* error = nullptr);
bool quennor_update_choice_pending();
