// The environment variables through which tests (and people trying Mervane
// without hardware) point the real program at simulated devices. Every such
// variable is named here and nowhere else, and the README lists them. None of
// them is needed for normal use; an unset or empty variable means "the real
// thing".
#pragma once

#include <cstdlib>
#include <string>

namespace testhooks {

// A folder to list serial ports from in place of /dev (with its serial/by-id
// subfolder for the stable names), so pseudo-terminals pass for USB adapters.
constexpr const char* kDeviceDir = "MERVANE_DEVICE_DIR";
// A PNG path: the window writes the last frame it draws before it closes there.
constexpr const char* kScreenshot = "MERVANE_SCREENSHOT";
// An update server on this machine ("https://127.0.0.1:PORT"), used in place of
// the one the build names; any other host is refused and nothing is sent.
// MERVANE_NO_TELEMETRY=1 still turns it off.
constexpr const char* kUpdateServer = "MERVANE_UPDATE_SERVER";
// A PEM file of the certificate authorities that the test update server's
// certificate is checked against, in place of the system's store. Only read
// together with MERVANE_UPDATE_SERVER.
constexpr const char* kUpdateCaFile = "MERVANE_UPDATE_CA_FILE";

// The variable's value, or an empty text when it is unset.
inline std::string value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace testhooks
