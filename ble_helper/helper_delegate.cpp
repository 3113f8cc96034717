#include "ble_helper/helper_delegate.h"

#include <algorithm>
#include <cstdio>

#include "base/number_text.h"
#include "ble_helper/ble_parser.h"

namespace {

// Tested in this order on the upper-cased name.
constexpr const char* kMeterNameFragments[] = {"BDM", "B41", "B35", "OW18", "CM2100", "OWON", "LILLIPUT"};

constexpr size_t kMinNotificationBytes = 6;

std::string upperAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

const char* adapterErrorLine(BleAdapterState state) {
    switch (state) {
    case BleAdapterState::Resetting: return "STATUS error_resetting";
    case BleAdapterState::Unsupported:
    case BleAdapterState::Unauthorized: return "STATUS error_unauthorized";
    case BleAdapterState::PoweredOff: return "STATUS error_off";
    default: return "STATUS error_unknown";
    }
}

} // namespace

// [SECTION] Lines

void StdoutLineSink::writeLine(const std::string& line) {
    // One write per line, so a line never reaches the reader in pieces of
    // different writes; flushed at once, since the reader waits on every line.
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

bool hasMeterName(const std::optional<std::string>& name) {
    if (!name || name->empty()) return false;
    const std::string upper = upperAscii(*name);
    for (const char* fragment : kMeterNameFragments)
        if (upper.find(fragment) != std::string::npos) return true;
    return false;
}

bool isSupportedMeter(const std::optional<std::string>& name, bool advertisesMeterService) {
    return hasMeterName(name) || advertisesMeterService;
}

std::string printableDeviceName(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}

std::string valueLine(int32_t mode, double value) { return cFormat("VALUE %d %.10g", mode, value); }

// [SECTION] Adapter state, scanning and the retry check

HelperDelegate::HelperDelegate(BleCentral& c, TimerList& t, LineSink& o) : central(c), timers(t), out(o) {}

void HelperDelegate::centralDidUpdateState(BleAdapterState state) { adapterStateHandler(state); }

void HelperDelegate::adapterStateHandler(BleAdapterState state) {
    if (state != BleAdapterState::PoweredOn) {
        out.writeLine(adapterErrorLine(state));
        return;
    }
    if (!shouldScan) return;
    if (central.isScanning()) central.stopScan();
    // A device still held here is abandoned; end it in the stack too, or BlueZ
    // would keep the connection that nobody reads and the meter would stop
    // advertising.
    dropPeripheral(true);
    central.startScan();
    out.writeLine("STATUS scanning");
    scheduleRetry();
}

void HelperDelegate::scheduleRetry() {
    // One check at a time: a scan start replaces the check of the scan before,
    // so earlier checks never cut a later attempt short.
    timers.cancel(retryTimer);
    retryTimer = timers.schedule(kRetryCheckMs, [this] {
        retryTimer = 0;
        retryCheck();
    });
}

void HelperDelegate::retryCheck() {
    if (!shouldScan) return;
    if (peripheral) {
        if (!connectionPending && !takingOver) return; // connected: nothing more, and no further check
        // A device taken over whose services have not come is let go, to be
        // taken again once they have.
        if (takingOver) rememberLetGo(false);
        dropPeripheral(true);
    }
    if (central.isScanning()) central.stopScan();
    central.rebuild(); // its state report restarts the scan and the next check
}

void HelperDelegate::scheduleRescan() {
    timers.schedule(kRescanMs, [this] { adapterStateHandler(central.state()); });
}

void HelperDelegate::dropPeripheral(bool cancel) {
    if (peripheral && cancel) {
        // Someone else's connection is theirs to end.
        if (takingOver)
            central.release(*peripheral);
        else
            central.cancelConnection(*peripheral, 0);
    }
    peripheral.reset();
    connectionPending = false;
    takingOver = false;
}

void HelperDelegate::rememberLetGo(bool servicesSeen) {
    if (peripheral) letGo[*peripheral] = {servicesSeen, heldListsMeterService};
}

// [SECTION] Discovery and the connection

void HelperDelegate::didDiscoverPeripheral(const BlePeripheral& found) {
    // A device let go is passed by until its connection ends, or until its
    // service list changes (services seen, no meter in them) or its services
    // come (let go before they did), so that each scan start does not take it
    // over again for nothing.
    if (const auto it = letGo.find(found.id); it != letGo.end()) {
        const LetGo& was = it->second;
        const bool asItWas = was.servicesSeen ? found.advertisesMeterService == was.listedMeterService
                                              : !found.servicesResolved;
        if (found.connected && asItWas) return;
        letGo.erase(it);
    }
    if (peripheral) return; // one meter at a time
    // A device that is connected already was connected by someone else: a
    // helper of ours that was killed, or another program. Only a meter's name
    // makes it ours to take over: other devices offer FFF0 too, and we end the
    // connection of what we hold when we stop. It is kept only when its
    // services show the meter's.
    const bool supported = found.connected ? hasMeterName(found.name)
                                           : isSupportedMeter(found.name, found.advertisesMeterService);
    if (!supported) return;
    central.stopScan();
    peripheral = found.id;
    connectionPending = true;
    takingOver = found.connected;
    heldListsMeterService = found.advertisesMeterService;
    central.connect(found.id, ++attempt);
}

void HelperDelegate::didConnectPeripheral(uint64_t answered) {
    // The answer of an attempt that was cancelled or replaced is stale.
    if (!peripheral || !connectionPending || answered != attempt) return;
    connectionPending = false;
    if (!takingOver) announceConnected();
    central.discoverServices(*peripheral);
}

void HelperDelegate::announceConnected() {
    const std::optional<std::string> name = central.peripheralName(*peripheral);
    out.writeLine("DEVICE " + printableDeviceName(name && !name->empty() ? *name : kFallbackDeviceName));
    out.writeLine("STATUS connected");
}

void HelperDelegate::didFailToConnectPeripheral(uint64_t answered) {
    if (!peripheral || !connectionPending || answered != attempt) return;
    dropPeripheral(false);
    out.writeLine("STATUS disconnected");
    scheduleRescan();
}

void HelperDelegate::didDisconnectPeripheral(const std::string& id) {
    if (!peripheral || *peripheral != id) return;
    dropPeripheral(false);
    out.writeLine("STATUS disconnected");
    scheduleRescan();
}

void HelperDelegate::didDiscoverServices(const std::vector<BleService>& services) {
    if (!peripheral) return;
    if (takingOver) {
        const bool meter = std::any_of(services.begin(), services.end(), [](const BleService& service) {
            return !service.measurementCharacteristics.empty();
        });
        if (!meter) {
            // Not a meter after all: left connected as its owner wants it,
            // and the scan goes on.
            rememberLetGo(true);
            dropPeripheral(true);
            adapterStateHandler(central.state());
            return;
        }
        takingOver = false;
        announceConnected();
    }
    for (const BleService& service : services)
        if (!service.measurementCharacteristics.empty())
            central.setNotify(service.measurementCharacteristics.front());
}

void HelperDelegate::didUpdateValue(const uint8_t* data, size_t length) {
    if (length < kMinNotificationBytes) return;
    BLEReading reading;
    if (!BLEParser::parse(data, length, reading)) return;
    out.writeLine(valueLine(reading.mode, reading.value));
}

void HelperDelegate::disconnectForExit(int waitMs) {
    if (peripheral && !takingOver) central.cancelConnection(*peripheral, waitMs);
}
