// The environment variables through which tests (and people trying Mervane
// without hardware) point the real program at simulated devices. Every such
// variable is named here and nowhere else, and the README lists them. None of
// them is needed for normal use; an unset or empty variable means "the real
// thing".
#pragma once

#include <cstdlib>
#include <string>

namespace testhooks {

// A folder to find device nodes in place of /dev: serial ports are listed from
// it (with its serial/by-id subfolder for the stable names), so pseudo-terminals
// pass for USB adapters, and the hidraw nodes that sysfs names are opened in it.
constexpr const char* kDeviceDir = "MERVANE_DEVICE_DIR";
// A folder to read in place of /sys: the USB devices and hidraw nodes that the
// HID links and their presence tests look for, and the USB devices of the
// USBTMC presence test.
constexpr const char* kSysfsRoot = "MERVANE_SYSFS_ROOT";
// A Unix socket that a simulated USBTMC instrument serves (mervane-sim
// siglent-sdm3065x-usbtmc): the USBTMC link searches and talks there instead of
// on the USB bus, and the presence test reports an instrument while it exists.
constexpr const char* kUsbtmcSocket = "MERVANE_USBTMC_SOCKET";
// A PNG path: the window writes the last frame it draws before it closes there.
constexpr const char* kScreenshot = "MERVANE_SCREENSHOT";
// The system D-Bus of the Bluetooth helper: the standard variable, read by the
// D-Bus library itself, set by the tests to a private bus with a fake BlueZ.
constexpr const char* kSystemBusAddress = "DBUS_SYSTEM_BUS_ADDRESS";
// An update server on this machine ("https://127.0.0.1:PORT"), used in place of
// the one the build names; any other host is refused and nothing is sent.
// MERVANE_NO_TELEMETRY=1 still turns it off.
constexpr const char* kUpdateServer = "MERVANE_UPDATE_SERVER";
// A PEM file of the certificate authorities that the test update server's
// certificate is checked against, in place of the system's store. Only read
// together with MERVANE_UPDATE_SERVER.
constexpr const char* kUpdateCaFile = "MERVANE_UPDATE_CA_FILE";

// "POINT:N": mervane-sim kills itself (SIGKILL) the Nth time it passes POINT
// while it builds, clears or removes a fake sysfs tree or removes a socket's
// files (the points are named in sim/fake_sysfs.cpp and sim/socket_path.cpp),
// so that a test can end it at each step; "POINT:N:stop" stops it there
// (SIGSTOP) until it is continued.
constexpr const char* kSimKillAt = "MERVANE_SIM_KILL_AT";

// The variable's value, or an empty text when it is unset.
inline std::string value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace testhooks
