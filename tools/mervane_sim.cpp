// mervane-sim: serves one simulated instrument until interrupted, for demos and
// for trying the program by hand. A serial instrument is served on a
// pseudo-terminal:
//   mervane-sim owon-xdm1041 &     (prints the port path, e.g. /dev/pts/7)
//   mervane --port /dev/pts/7
// A USB HID device is served on a socket node in a fake sysfs tree of its own,
// which the program reads in place of /sys and /dev through two variables:
//   mervane-sim fnirsi-fnb58 &     (prints MERVANE_SYSFS_ROOT=... MERVANE_DEVICE_DIR=...)
//   env MERVANE_SYSFS_ROOT=... MERVANE_DEVICE_DIR=... mervane
// A Bluetooth LE multimeter is served behind a fake BlueZ on a private D-Bus:
//   mervane-sim ble-meter &        (prints the bus address)
//   DBUS_SYSTEM_BUS_ADDRESS=<address> mervane --ble
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/number_text.h"
#include "base/test_hooks.h"
#include "tests/sim/fake_bluez.h"
#include "tests/sim/fake_sysfs.h"
#include "tests/sim/hid_sim_port.h"
#include "tests/sim/private_bus.h"
#include "tests/sim/sim_port.h"
#include "tests/sim/sim_registry.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kMaxDelayMs = 60'000;

constexpr const char* kBleMeterName = "ble-meter";
constexpr const char* kBleMeterDescription = "Bluetooth LE multimeter (BDM) behind a fake BlueZ on a private D-Bus";
constexpr int kBleNotifyIntervalMs = 250;

void printUsage(FILE* out) {
    std::fprintf(out, "Usage: mervane-sim <instrument> [--silent] [--delay MS] [--drop N] [--garbage]\n"
                      "Serves one simulated instrument until interrupted (SIGINT or SIGTERM). A serial\n"
                      "instrument is served on a pseudo-terminal, whose path is the first line printed.\n"
                      "A USB HID device is served in a fake sysfs tree; the first line printed holds the\n"
                      "variables that point Mervane at it (%s and %s).\n\n"
                      "Options (serial instruments):\n",
                 testhooks::kSysfsRoot, testhooks::kDeviceDir);
    std::fprintf(out,
                      "  --silent     read everything, answer nothing\n"
                      "  --delay MS   answer every query MS milliseconds late\n"
                      "  --drop N     drop every Nth reply\n"
                      "  --garbage    answer with noise instead of the protocol\n\n"
                      "Instruments:\n");
    for (const auto& e : sim::simInstruments()) std::fprintf(out, "  %-18s %s\n", e.name, e.description);
    std::fprintf(out, "  %-18s %s;\n  %-18s prints the bus address: DBUS_SYSTEM_BUS_ADDRESS=<address> mervane --ble\n",
                 kBleMeterName, kBleMeterDescription, "");
    std::fprintf(out, "\nUSB HID devices:\n");
    for (const auto& e : sim::simHidDevices()) std::fprintf(out, "  %-18s %s\n", e.name, e.description);
}

// A meter reading about 3.3 V DC that changes a little at every notification.
std::vector<uint8_t> bleMeterReading(int n) {
    constexpr int kWobble[] = {0, 2, 5, 3, -1, -4, -2, 1};
    return sim::bleMeterFrame(0, 3, 0, 3300 + kWobble[n % 8]);
}

int serveBleMeter(sigset_t& stopSignals) {
    sim::PrivateBus bus;
    if (!bus.start()) {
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
    int signal = 0;
    sigwait(&stopSignals, &signal);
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

// Waits for SIGINT or SIGTERM, which the caller has blocked.
void waitForStopSignal(const sigset_t& stopSignals) {
    int signal = 0;
    sigwait(&stopSignals, &signal);
}

// The device on a socket node in a fake sysfs tree under a new temporary folder,
// removed again at the end.
int serveHidDevice(const sim::SimHidDeviceEntry& entry, const sigset_t& stopSignals) {
    char folder[] = "/tmp/mervane-sim-XXXXXX";
    if (!::mkdtemp(folder)) {
        std::fprintf(stderr, "mervane-sim: mkdtemp %s: %s\n", folder, std::strerror(errno));
        return 1;
    }
    sim::FakeSysfs sysfs(folder);
    const std::string node = sysfs.addHidDevice(entry.usb);
    sim::HidSimPort port;
    if (!port.start(node, entry.make())) {
        std::fprintf(stderr, "mervane-sim: %s\n", port.error().c_str());
        return 1;
    }
    const std::string variables = std::string(testhooks::kSysfsRoot) + "=" + sysfs.sysRoot() + " " +
                                  testhooks::kDeviceDir + "=" + sysfs.devRoot();
    std::printf("%s\n", variables.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "mervane-sim: %s on %s\nStart Mervane on it with:\n  env %s mervane\nCtrl-C ends it.\n",
                 entry.description, node.c_str(), variables.c_str());
    waitForStopSignal(stopSignals);
    port.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* name = nullptr;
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
    if (!entry && !hidEntry && !bleMeter) return usageError(std::string("no instrument named ") + name);
    if ((hidEntry || bleMeter) && (faults.silent || faults.garbage || faults.replyDelayMs || faults.dropEveryNth))
        return usageError("the fault options are for the serial instruments");

    // Block the stop signals before the port's (or the fake BlueZ's) thread
    // starts, so only sigwait below ever takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    if (hidEntry) return serveHidDevice(*hidEntry, stopSignals);
    if (bleMeter) return serveBleMeter(stopSignals);

    sim::SimPort port;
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
