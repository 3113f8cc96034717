// mervane-sim: serves one simulated instrument until interrupted, for demos and
// for trying the program by hand. A serial instrument is served on a
// pseudo-terminal:
//   mervane-sim owon-xdm1041 &     (prints the port path, e.g. /dev/pts/7)
//   mervane --port /dev/pts/7
// A USBTMC instrument is served on a Unix socket that stands in for the USB bus:
//   mervane-sim siglent-sdm3065x-usbtmc &     (prints the socket path)
//   MERVANE_USBTMC_SOCKET=<that path> mervane --siglent
// A USB HID device is served on a socket node in a fake sysfs tree of its own,
// which the program reads in place of /sys and /dev through two variables:
//   mervane-sim fnirsi-fnb58 &     (prints MERVANE_SYSFS_ROOT=... MERVANE_DEVICE_DIR=...)
//   env MERVANE_SYSFS_ROOT=... MERVANE_DEVICE_DIR=... mervane
// A Bluetooth LE multimeter is served behind a fake BlueZ on a private D-Bus:
//   mervane-sim ble-meter &        (prints the bus address)
//   DBUS_SYSTEM_BUS_ADDRESS=<address> mervane --ble
// With --at the tree, the socket or the bus are served at a place of the
// user's, the same again when the simulator is started anew: stopping it and
// starting it again is an unplug and a plug-in for a window that stays open.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "base/number_text.h"
#include "base/test_hooks.h"
#include "sim/fake_bluez.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_sim_port.h"
#include "sim/private_bus.h"
#include "sim/sim_port.h"
#include "sim/sim_registry.h"
#include "sim/usbtmc_socket_server.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kMaxDelayMs = 60'000;

constexpr const char* kBleMeterName = "ble-meter";
constexpr const char* kBleMeterDescription =
    "Bluetooth LE multimeter (BDM) behind a fake BlueZ on a private D-Bus";
constexpr int kBleNotifyIntervalMs = 250;

void printUsage(FILE* out) {
    std::fprintf(
        out,
        "Usage: mervane-sim <instrument> [--silent] [--delay MS] [--drop N] [--garbage] [--at PLACE]\n"
        "Serves one simulated instrument until interrupted (SIGINT or SIGTERM). A serial\n"
        "instrument is served on a pseudo-terminal, whose path is the first line printed.\n"
        "A USBTMC instrument is served on a Unix socket, whose path is the first line\n"
        "printed (%s=<path> points Mervane at it).\n"
        "A USB HID device is served in a fake sysfs tree; the first line printed holds the\n"
        "variables that point Mervane at it (%s and %s).\n\n"
        "Options (serial and USBTMC instruments):\n",
        testhooks::kUsbtmcSocket, testhooks::kSysfsRoot, testhooks::kDeviceDir);
    std::fprintf(out, "  --silent     read everything, answer nothing\n"
                      "  --delay MS   answer every query MS milliseconds late\n"
                      "  --drop N     drop every Nth reply\n"
                      "  --garbage    answer with noise instead of the protocol\n\n"
                      "Option (USB HID, USBTMC and Bluetooth LE instruments):\n"
                      "  --at PLACE   serve at PLACE instead of a new place each time, so that a\n"
                      "               window left open sees the instrument go when the simulator\n"
                      "               stops and come back when it is started again at the same\n"
                      "               PLACE (an unplug and a plug-in). PLACE is a folder for the\n"
                      "               sysfs tree of a USB HID device (new, empty, or one that a\n"
                      "               simulator left), the socket path of a USBTMC instrument,\n"
                      "               or the socket path (or unix:path= address) of the private\n"
                      "               bus. A socket that a killed simulator left there is\n"
                      "               replaced; anything else there is left alone.\n\n"
                      "Instruments:\n");
    for (const auto& e : sim::simInstruments())
        std::fprintf(out, "  %-18s %s\n", e.name, e.description);
    for (const auto& e : sim::usbtmcSimInstruments())
        std::fprintf(out, "  %s\n  %-18s %s\n", e.name, "", e.description);
    std::fprintf(
        out, "  %-18s %s;\n  %-18s prints the bus address: DBUS_SYSTEM_BUS_ADDRESS=<address> mervane --ble\n",
        kBleMeterName, kBleMeterDescription, "");
    std::fprintf(out, "\nUSB HID devices:\n");
    for (const auto& e : sim::simHidDevices())
        std::fprintf(out, "  %-18s %s\n", e.name, e.description);
}

// A meter reading about 3.3 V DC that changes a little at every notification.
std::vector<uint8_t> bleMeterReading(int n) {
    constexpr int kWobble[] = {0, 2, 5, 3, -1, -4, -2, 1};
    return sim::bleMeterFrame(0, 3, 0, 3300 + kWobble[n % 8]);
}

// SIGINT and SIGTERM, blocked from here on so that only the wait for them
// takes them. Blocked just before the first thread starts (threads inherit
// the mask) and not before: until then, while the place is prepared, they end
// the tool at once, as they end any program.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Waits for SIGINT or SIGTERM (blockStopSignals).
void waitForStopSignal(const sigset_t& stopSignals) {
    int signal = 0;
    sigwait(&stopSignals, &signal);
}

int serveBleMeter(const std::string& at) {
    // Before the bus daemon starts, so that it starts with them blocked too,
    // as it always has.
    const sigset_t stopSignals = blockStopSignals();
    sim::PrivateBus bus;
    if (!bus.start(false, at)) {
        std::fprintf(stderr, "mervane-sim: %s\n", bus.error().c_str());
        return 1;
    }
    sim::FakeBluez bluez;
    if (!bluez.start(bus.address())) {
        std::fprintf(stderr, "mervane-sim: fake BlueZ: %s\n", bluez.error().c_str());
        return 1;
    }
    sim::FakeMeter meter;
    meter.name = "BDM Sim Meter";
    const std::string device = bluez.addMeter(meter);
    bluez.notifyEvery(device, kBleNotifyIntervalMs, bleMeterReading);
    std::printf("%s\n", bus.address().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "mervane-sim: %s; start Mervane with\n  DBUS_SYSTEM_BUS_ADDRESS=%s mervane --ble\n",
                 kBleMeterDescription, bus.address().c_str());
    waitForStopSignal(stopSignals);
    return 0;
}

// A USBTMC meter on a Unix socket at the path given, else in the temporary
// folder, until a stop signal.
int serveUsbtmcMeter(const sim::UsbtmcSimEntry& entry, const sim::Faults& faults, const std::string& at) {
    const std::string path = !at.empty() ? at
                                         : (std::filesystem::temp_directory_path() /
                                            ("mervane-usbtmc-" + std::to_string(::getpid()) + ".sock"))
                                               .string();
    sim::UsbtmcSocketServer server;
    const sigset_t stopSignals = blockStopSignals();
    if (!server.start(path, entry.make(), faults)) {
        std::fprintf(stderr, "mervane-sim: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "mervane-sim: %s on %s; Ctrl-C ends it\n", entry.description, path.c_str());
    std::fprintf(stderr, "mervane-sim: start Mervane on it with: %s=%s mervane --siglent\n",
                 testhooks::kUsbtmcSocket, path.c_str());
    waitForStopSignal(stopSignals);
    server.stop();
    return 0;
}

// A whole non-negative decimal number within limit; false for anything else.
bool parseCount(const char* text, int limit, int& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    const long v = cStrtol(text, &end, 10);
    if (*end != '\0' || v < 0 || v > limit) return false;
    out = static_cast<int>(v);
    return true;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "mervane-sim: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'mervane-sim --help'.\n");
    return kExitUsage;
}

// A folder of ours, removed again at the end once it is empty.
class TemporaryFolder {
  public:
    bool make() {
        char folder[] = "/tmp/mervane-sim-XXXXXX";
        if (!::mkdtemp(folder)) {
            std::fprintf(stderr, "mervane-sim: mkdtemp %s: %s\n", folder, std::strerror(errno));
            return false;
        }
        path_ = folder;
        return true;
    }
    ~TemporaryFolder() {
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The device on a socket node in a fake sysfs tree in the folder given, else
// under a new temporary folder; what the tree made is removed again at the end.
int serveHidDevice(const sim::SimHidDeviceEntry& entry, const std::string& at) {
    std::string error;
    TemporaryFolder temporary; // outlives the tree
    if (at.empty() && !temporary.make()) return 1;
    std::unique_ptr<sim::FakeSysfs> sysfs;
    std::string node;
    try {
        if (at.empty()) {
            sysfs = std::make_unique<sim::FakeSysfs>(temporary.path());
            node = sysfs->addHidDevice(entry.usb);
        } else {
            sysfs = sim::FakeSysfs::takePlace(at, entry.usb, node, error);
        }
    } catch (const std::filesystem::filesystem_error& e) {
        error = e.what();
        sysfs.reset();
    }
    if (!sysfs) {
        std::fprintf(stderr, "mervane-sim: %s\n", error.c_str());
        return 1;
    }
    sim::HidSimPort port;
    const sigset_t stopSignals = blockStopSignals();
    if (!port.start(node, entry.make(), sysfs->devFolder())) {
        std::fprintf(stderr, "mervane-sim: %s\n", port.error().c_str());
        return 1;
    }
    const std::string variables = std::string(testhooks::kSysfsRoot) + "=" + sysfs->sysRoot() + " " +
                                  testhooks::kDeviceDir + "=" + sysfs->devRoot();
    std::printf("%s\n", variables.c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "mervane-sim: %s on %s\nStart Mervane on it with:\n  env %s mervane\nCtrl-C ends it.\n",
                 entry.description, node.c_str(), variables.c_str());
    waitForStopSignal(stopSignals);
    port.stop();
    return 0;
}

constexpr const char* kBusAddressPrefix = "unix:path=";

// The value of a hexadecimal digit, or -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The socket path of a bus address as the simulator prints it
// ("unix:path=/tmp/bus", bytes escaped as %XX, anything after a comma
// ignored); anything else is taken for a path as it stands.
std::string busSocketPath(const std::string& place) {
    const size_t prefix = std::strlen(kBusAddressPrefix);
    if (place.compare(0, prefix, kBusAddressPrefix) != 0) return place;
    const std::string value = place.substr(prefix, place.find(',', prefix) - prefix);
    std::string path;
    for (size_t i = 0; i < value.size(); ++i) {
        const int high = value[i] == '%' && i + 2 < value.size() ? hexValue(value[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(value[i + 2]) : -1;
        if (low >= 0) {
            path.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            path.push_back(value[i]);
        }
    }
    return path;
}

} // namespace

int main(int argc, char** argv) {
    const char* name = nullptr;
    std::string at;
    sim::Faults faults;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        } else if (arg == "--silent") {
            faults.silent = true;
        } else if (arg == "--garbage") {
            faults.garbage = true;
        } else if (arg == "--delay" || arg == "--drop") {
            int& target = arg == "--delay" ? faults.replyDelayMs : faults.dropEveryNth;
            if (i + 1 >= argc || !parseCount(argv[i + 1], kMaxDelayMs, target))
                return usageError(arg + " needs a whole number from 0 to " + std::to_string(kMaxDelayMs));
            ++i;
        } else if (arg == "--at") {
            if (i + 1 >= argc || !*argv[i + 1])
                return usageError("--at needs a folder, a socket path or a bus address");
            at = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else if (name) {
            return usageError("one instrument at a time");
        } else {
            name = argv[i];
        }
    }
    if (!name) return usageError("name an instrument");
    const bool bleMeter = std::strcmp(name, kBleMeterName) == 0;
    const sim::SimInstrumentEntry* entry = sim::findSimInstrument(name);
    const sim::SimHidDeviceEntry* hidEntry = sim::findSimHidDevice(name);
    const sim::UsbtmcSimEntry* usbtmcEntry = sim::findUsbtmcSimInstrument(name);
    if (!entry && !hidEntry && !usbtmcEntry && !bleMeter)
        return usageError(std::string("no instrument named ") + name);
    if ((hidEntry || bleMeter) &&
        (faults.silent || faults.garbage || faults.replyDelayMs || faults.dropEveryNth))
        return usageError("the fault options are for the serial and USBTMC instruments");
    if (entry && !at.empty())
        return usageError(
            "--at is for the USB HID, USBTMC and Bluetooth LE instruments; a serial one is served "
            "on a new pseudo-terminal each time");
    // A window started elsewhere must find the place: it is printed whole.
    if (!at.empty()) {
        std::error_code ec;
        const std::filesystem::path absolute =
            std::filesystem::absolute(bleMeter ? busSocketPath(at) : at, ec);
        if (ec) return usageError("--at " + at + ": " + ec.message());
        at = absolute.lexically_normal().string();
    }

    if (hidEntry) return serveHidDevice(*hidEntry, at);
    if (bleMeter) return serveBleMeter(at);
    if (usbtmcEntry) return serveUsbtmcMeter(*usbtmcEntry, faults, at);

    sim::SimPort port;
    const sigset_t stopSignals = blockStopSignals();
    if (!port.start(entry->make(), faults)) {
        std::fprintf(stderr, "mervane-sim: %s\n", port.error().c_str());
        return 1;
    }
    std::printf("%s\n", port.path().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "mervane-sim: %s on %s; Ctrl-C ends it\n", entry->description, port.path().c_str());

    waitForStopSignal(stopSignals);
    port.stop();
    return 0;
}
