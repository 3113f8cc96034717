// The Bluetooth LE central on BlueZ (5.66 and later) over the system D-Bus,
// with sdbus-c++ on a connection that the helper's own poll loop drives.
//
// BlueZ publishes the adapter, the devices it has seen and, once connected, a
// device's GATT services and characteristics as objects under /org/bluez. We
// keep a small mirror of the properties we need, built from GetManagedObjects
// and kept current by signals, and derive the central's events from changes
// to it. Every match rule names the sender, so no other program on the bus can
// feed us devices or readings.
//
// [SECTION] Mirror          the objects and properties we follow
// [SECTION] Bus             connecting, match rules, losing the bus
// [SECTION] Signals         the mirror kept current, and the events they mean
// [SECTION] Central calls   scan, connect, services, notifications
// [SECTION] Poll loop
#include "platform/ble_central.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sdbus-c++/sdbus-c++.h>
#include <time.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* kBluezService = "org.bluez";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kServiceInterface = "org.bluez.GattService1";
constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kAccessDeniedError = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kInProgressError = "org.bluez.Error.InProgress";

constexpr const char* kMeterServiceUuid = "0000fff0-0000-1000-8000-00805f9b34fb";
constexpr const char* kMeasurementUuid = "0000fff4-0000-1000-8000-00805f9b34fb";

constexpr int64_t kBusRetryMs = 6000;     // without a bus, try again this often
constexpr auto kConnectTimeout = 30s;     // BlueZ's own page timeout is shorter; this only bounds a hang
constexpr auto kAdapterCallTimeout = 3s;  // discovery calls and the object list

// Match rules. Signals count only from the owner of org.bluez (the bus daemon
// checks the name at delivery, so this holds across bluetoothd restarts), and
// the owner changes only from the bus daemon itself.
constexpr const char* kMatchRules[] = {
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
    "path_namespace='/org/bluez'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.bluez'",
};

// Device properties whose change means an advertisement was received.
constexpr const char* kAdvertisementProperties[] = {"RSSI", "Name", "UUIDs", "ManufacturerData", "ServiceData"};

using Properties = std::map<std::string, sdbus::Variant>;
using InterfaceProperties = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, InterfaceProperties>;

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool sameUuid(const std::string& a, const char* b) {
    const std::string bs = b;
    return a.size() == bs.size() && std::equal(a.begin(), a.end(), bs.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

template <typename T> bool take(const Properties& props, const char* key, T& out) {
    const auto it = props.find(key);
    if (it == props.end() || !it->second.containsValueOfType<T>()) return false;
    out = it->second.get<T>();
    return true;
}

// [SECTION] Mirror

struct AdapterInfo {
    bool powered = false;
    std::string powerState; // exported by newer BlueZ only
};

struct DeviceInfo {
    std::optional<std::string> name; // Name, never Alias: Alias falls back to the address
    std::vector<std::string> uuids;
    bool connected = false;
    bool servicesResolved = false;
};

struct ServiceInfo {
    std::string uuid;
    std::string device;
};

struct CharacteristicInfo {
    std::string uuid;
    std::string service;
};

void applyProps(AdapterInfo& a, const Properties& p) {
    take(p, "Powered", a.powered);
    take(p, "PowerState", a.powerState);
}

void applyProps(DeviceInfo& d, const Properties& p) {
    std::string name;
    if (take(p, "Name", name)) d.name = name;
    take(p, "UUIDs", d.uuids);
    take(p, "Connected", d.connected);
    take(p, "ServicesResolved", d.servicesResolved);
}

void applyProps(ServiceInfo& s, const Properties& p) {
    take(p, "UUID", s.uuid);
    sdbus::ObjectPath device;
    if (take(p, "Device", device)) s.device = device;
}

void applyProps(CharacteristicInfo& c, const Properties& p) {
    take(p, "UUID", c.uuid);
    sdbus::ObjectPath service;
    if (take(p, "Service", service)) c.service = service;
}

class BluezCentral : public BleCentral {
  public:
    BluezCentral() { openBus(true); }
    ~BluezCentral() override { closeBus(); }

    void setDelegate(BleCentralDelegate* d) override { delegate = d; }
    BleAdapterState state() const override { return computeState(); }
    void startScan() override;
    void stopScan() override;
    bool isScanning() const override { return scanning; }
    void connect(const std::string& id, uint64_t attempt) override;
    void cancelConnection(const std::string& id, int waitMs) override;
    void release(const std::string& id) override {
        if (held && held->path == id) held.reset();
    }
    std::optional<std::string> peripheralName(const std::string& id) const override;
    void discoverServices(const std::string& id) override;
    void setNotify(const std::string& characteristic) override;
    void rebuild() override;
    PollRequest pollRequest() const override;
    void process() override;

  private:
    // The device we connect to or hold.
    struct Held {
        std::string path;
        uint64_t attempt = 0;
        bool connectedReported = false;
        bool wantServices = false;
        std::set<std::string> notifying; // characteristics whose values we pass on
    };

    void openBus(bool reportAlways);
    void closeBus();
    void loadObjects();
    void clearMirror();
    BleAdapterState computeState() const;
    void noteState(bool always);
    std::string adapterPath() const;
    bool onOurAdapter(const std::string& path) const;
    void noteCallError(const sdbus::Error& e);
    sdbus::IProxy& proxy(const std::string& path);

    void onInterfacesAdded(sdbus::Message& msg);
    void onInterfacesRemoved(sdbus::Message& msg);
    void onPropertiesChanged(sdbus::Message& msg);
    void onNameOwnerChanged(sdbus::Message& msg);
    void applyInterfaces(const std::string& path, const InterfaceProperties& interfaces);
    void loseHeld();
    void reportDiscovered(const std::string& path);
    void reportServices();

    void post(std::function<void()> work) { queued.push_back(std::move(work)); }

    BleCentralDelegate* delegate = nullptr;
    std::unique_ptr<sdbus::IConnection> bus;
    std::vector<sdbus::Slot> matches;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies; // kept for the connection's life:
                                                                  // a proxy's end would drop its pending calls
    int64_t nextBusTryMs = 0;
    bool bluezPresent = false;
    bool accessDenied = false;
    bool scanning = false;
    std::optional<BleAdapterState> reported;
    std::optional<Held> held;

    std::map<std::string, AdapterInfo> adapters;
    std::map<std::string, DeviceInfo> devices;
    std::map<std::string, ServiceInfo> services;
    std::map<std::string, CharacteristicInfo> characteristics;

    // Events and follow-up work, run by process() outside every bus callback.
    std::deque<std::function<void()>> queued;
};

BleAdapterState BluezCentral::computeState() const {
    if (!bus) return BleAdapterState::Unknown;
    if (accessDenied) return BleAdapterState::Unauthorized;
    if (!bluezPresent) return BleAdapterState::Unknown;
    const std::string path = adapterPath();
    if (path.empty()) return BleAdapterState::Unknown;
    const AdapterInfo& a = adapters.at(path);
    if (a.powerState == "off-enabling" || a.powerState == "on-disabling") return BleAdapterState::Resetting;
    return a.powered ? BleAdapterState::PoweredOn : BleAdapterState::PoweredOff;
}

// Reports the state when it changed (or always): a new central reports its
// first state whatever it is.
void BluezCentral::noteState(bool always) {
    const BleAdapterState now = computeState();
    if (!always && reported && *reported == now) return;
    reported = now;
    // BlueZ ends every discovery session when the adapter stops.
    if (now != BleAdapterState::PoweredOn) scanning = false;
    post([this, now] {
        if (delegate) delegate->centralDidUpdateState(now);
    });
}

// The first adapter by path, as hci0 comes before hci1.
std::string BluezCentral::adapterPath() const { return adapters.empty() ? std::string() : adapters.begin()->first; }

bool BluezCentral::onOurAdapter(const std::string& path) const {
    const std::string adapter = adapterPath();
    return !adapter.empty() && path.size() > adapter.size() + 1 && path.compare(0, adapter.size(), adapter) == 0 &&
           path[adapter.size()] == '/';
}

void BluezCentral::clearMirror() {
    adapters.clear();
    devices.clear();
    services.clear();
    characteristics.clear();
}

void BluezCentral::applyInterfaces(const std::string& path, const InterfaceProperties& interfaces) {
    for (const auto& [name, props] : interfaces) {
        if (name == kAdapterInterface) applyProps(adapters[path], props);
        else if (name == kDeviceInterface) applyProps(devices[path], props);
        else if (name == kServiceInterface) applyProps(services[path], props);
        else if (name == kCharacteristicInterface) applyProps(characteristics[path], props);
    }
}

void BluezCentral::noteCallError(const sdbus::Error& e) {
    if (e.getName() == kAccessDeniedError && !accessDenied) {
        accessDenied = true;
        noteState(false);
    }
}

// [SECTION] Bus

void BluezCentral::openBus(bool reportAlways) {
    nextBusTryMs = monotonicMs() + kBusRetryMs;
    try {
        bus = sdbus::createSystemBusConnection();
        for (const char* rule : kMatchRules) {
            matches.push_back(bus->addMatch(rule, [this](sdbus::Message& msg) {
                try {
                    const std::string member = msg.getMemberName();
                    if (member == "InterfacesAdded") onInterfacesAdded(msg);
                    else if (member == "InterfacesRemoved") onInterfacesRemoved(msg);
                    else if (member == "PropertiesChanged") onPropertiesChanged(msg);
                    else if (member == "NameOwnerChanged") onNameOwnerChanged(msg);
                } catch (const std::exception&) {
                    // A signal we cannot read changes nothing.
                }
            }));
        }
    } catch (const std::exception&) {
        closeBus();
        noteState(reportAlways);
        return;
    }
    loadObjects();
    noteState(reportAlways);
}

void BluezCentral::closeBus() {
    matches.clear();
    proxies.clear();
    bus.reset();
    clearMirror();
    bluezPresent = false;
    scanning = false;
}

// Reads every object BlueZ has; without an answer there is no Bluetooth service.
void BluezCentral::loadObjects() {
    clearMirror();
    bluezPresent = false;
    if (!bus) return;
    try {
        ManagedObjects objects;
        proxy("/")
            .callMethod("GetManagedObjects")
            .onInterface(kObjectManagerInterface)
            .withTimeout(kAdapterCallTimeout)
            .storeResultsTo(objects);
        for (const auto& [path, interfaces] : objects) applyInterfaces(path, interfaces);
        bluezPresent = true;
    } catch (const sdbus::Error& e) {
        if (e.getName() == kAccessDeniedError) accessDenied = true;
    }
}

sdbus::IProxy& BluezCentral::proxy(const std::string& path) {
    auto& p = proxies[path];
    if (!p) p = sdbus::createProxy(*bus, kBluezService, path);
    return *p;
}

// [SECTION] Signals

void BluezCentral::onInterfacesAdded(sdbus::Message& msg) {
    sdbus::ObjectPath path;
    InterfaceProperties interfaces;
    msg >> path >> interfaces;
    bluezPresent = true;
    applyInterfaces(path, interfaces);
    if (interfaces.count(kAdapterInterface)) noteState(false);
    if (interfaces.count(kDeviceInterface) && scanning && onOurAdapter(path))
        post([this, p = std::string(path)] { reportDiscovered(p); });
}

void BluezCentral::onInterfacesRemoved(sdbus::Message& msg) {
    sdbus::ObjectPath path;
    std::vector<std::string> interfaces;
    msg >> path >> interfaces;
    for (const std::string& name : interfaces) {
        if (name == kAdapterInterface) {
            adapters.erase(path);
            noteState(false);
        } else if (name == kDeviceInterface) {
            devices.erase(path);
            if (held && held->path == path) loseHeld();
        } else if (name == kServiceInterface) {
            services.erase(path);
        } else if (name == kCharacteristicInterface) {
            characteristics.erase(path);
        }
    }
}

void BluezCentral::onPropertiesChanged(sdbus::Message& msg) {
    std::string interface;
    Properties changed;
    std::vector<std::string> invalidated;
    msg >> interface >> changed >> invalidated;
    const std::string path = msg.getPath();

    if (interface == kAdapterInterface) {
        const auto it = adapters.find(path);
        if (it == adapters.end()) return;
        applyProps(it->second, changed);
        noteState(false);
    } else if (interface == kDeviceInterface) {
        DeviceInfo& d = devices[path];
        applyProps(d, changed);
        if (std::find(invalidated.begin(), invalidated.end(), "Name") != invalidated.end()) d.name.reset();
        if (held && held->path == path) {
            bool value = false;
            if (take(changed, "Connected", value)) {
                if (value && !held->connectedReported) {
                    held->connectedReported = true;
                    post([this, a = held->attempt] {
                        if (delegate) delegate->didConnectPeripheral(a);
                    });
                } else if (!value && held->connectedReported) {
                    loseHeld();
                    return;
                }
            }
            if (take(changed, "ServicesResolved", value) && value && held->wantServices)
                post([this] { reportServices(); });
        }
        if (scanning && onOurAdapter(path)) {
            // A connected device is offered again once its services are
            // found: one let go before they came may be a meter after all.
            bool resolved = false;
            bool report = d.connected && take(changed, "ServicesResolved", resolved) && resolved;
            for (const char* key : kAdvertisementProperties) report = report || changed.count(key) > 0;
            if (report) post([this, path] { reportDiscovered(path); });
        }
    } else if (interface == kCharacteristicInterface) {
        const auto it = characteristics.find(path);
        if (it != characteristics.end()) applyProps(it->second, changed);
        std::vector<uint8_t> value;
        // Only the characteristic we subscribed to; BlueZ signals every
        // notification, also one that repeats the last value.
        if (held && held->notifying.count(path) && take(changed, "Value", value)) {
            post([this, v = std::move(value)] {
                if (delegate) delegate->didUpdateValue(v.data(), v.size());
            });
        }
    } else if (interface == kServiceInterface) {
        const auto it = services.find(path);
        if (it != services.end()) applyProps(it->second, changed);
    }
}

void BluezCentral::onNameOwnerChanged(sdbus::Message& msg) {
    std::string name, oldOwner, newOwner;
    msg >> name >> oldOwner >> newOwner;
    if (name != kBluezService) return;
    if (newOwner.empty()) {
        // bluetoothd is gone: so are its objects, our scan and any connection.
        clearMirror();
        bluezPresent = false;
        scanning = false;
        loseHeld();
        noteState(false);
    } else {
        // A new bluetoothd: read its objects outside this callback.
        post([this] {
            loadObjects();
            noteState(false);
        });
    }
}

// The held device is gone: a pending attempt failed, a connection ended.
void BluezCentral::loseHeld() {
    if (!held) return;
    const Held h = *held;
    held.reset();
    post([this, h] {
        if (!delegate) return;
        if (h.connectedReported)
            delegate->didDisconnectPeripheral(h.path);
        else
            delegate->didFailToConnectPeripheral(h.attempt);
    });
}

void BluezCentral::reportDiscovered(const std::string& path) {
    const auto it = devices.find(path);
    if (it == devices.end() || !delegate) return;
    BlePeripheral p;
    p.id = path;
    p.name = it->second.name;
    p.connected = it->second.connected;
    p.servicesResolved = it->second.connected && it->second.servicesResolved;
    for (const std::string& uuid : it->second.uuids)
        if (sameUuid(uuid, kMeterServiceUuid)) p.advertisesMeterService = true;
    delegate->didDiscoverPeripheral(p);
}

void BluezCentral::reportServices() {
    if (!held || !held->wantServices || !delegate) return;
    held->wantServices = false;
    std::vector<BleService> found;
    for (const auto& [servicePath, s] : services) {
        if (s.device != held->path || !sameUuid(s.uuid, kMeterServiceUuid)) continue;
        BleService service;
        service.id = servicePath;
        // The mirror is ordered by path, and BlueZ names characteristics by
        // handle in fixed-width hexadecimal: path order is handle order.
        for (const auto& [charPath, c] : characteristics)
            if (c.service == servicePath && sameUuid(c.uuid, kMeasurementUuid))
                service.measurementCharacteristics.push_back(charPath);
        found.push_back(std::move(service));
    }
    delegate->didDiscoverServices(found);
}

// [SECTION] Central calls

void BluezCentral::startScan() {
    const std::string adapter = adapterPath();
    if (!bus || adapter.empty()) return;
    try {
        const Properties filter = {{"Transport", sdbus::Variant(std::string("le"))},
                                   {"DuplicateData", sdbus::Variant(true)}};
        proxy(adapter)
            .callMethod("SetDiscoveryFilter")
            .onInterface(kAdapterInterface)
            .withTimeout(kAdapterCallTimeout)
            .withArguments(filter);
        proxy(adapter).callMethod("StartDiscovery").onInterface(kAdapterInterface).withTimeout(kAdapterCallTimeout);
        scanning = true;
    } catch (const sdbus::Error& e) {
        // Our own session already runs; anything else leaves us not scanning
        // until the next retry check.
        if (e.getName() == kInProgressError) scanning = true;
        noteCallError(e);
    }
    // A meter left connected by a helper that was killed no longer advertises:
    // offer every connected device, marked so, for the delegate to choose
    // from; connect() on one of them returns at once.
    for (const auto& [path, d] : devices)
        if (d.connected && onOurAdapter(path)) post([this, p = path] { reportDiscovered(p); });
}

void BluezCentral::stopScan() {
    if (!scanning) return;
    scanning = false;
    if (!bus || adapterPath().empty()) return;
    try {
        proxy(adapterPath())
            .callMethod("StopDiscovery")
            .onInterface(kAdapterInterface)
            .withTimeout(kAdapterCallTimeout);
    } catch (const sdbus::Error&) {
        // "No discovery started": the adapter ended it already.
    }
}

void BluezCentral::connect(const std::string& id, uint64_t attempt) {
    held = Held{};
    held->path = id;
    held->attempt = attempt;
    if (!bus) {
        loseHeld();
        return;
    }
    try {
        proxy(id)
            .callMethodAsync("Connect")
            .onInterface(kDeviceInterface)
            .withTimeout(kConnectTimeout)
            .uponReplyInvoke([this, attempt](const sdbus::Error* error) {
                // A cancelled or replaced attempt's answer (BlueZ fails a
                // cancelled Connect with an error) is not ours any more.
                if (!held || held->attempt != attempt) return;
                if (error) {
                    noteCallError(*error);
                    if (!held->connectedReported) loseHeld();
                } else if (!held->connectedReported) {
                    held->connectedReported = true;
                    post([this, attempt] {
                        if (delegate) delegate->didConnectPeripheral(attempt);
                    });
                }
            });
    } catch (const sdbus::Error& e) {
        noteCallError(e);
        loseHeld();
    }
}

void BluezCentral::cancelConnection(const std::string& id, int waitMs) {
    if (held && held->path == id) held.reset();
    if (!bus) return;
    try {
        if (waitMs > 0) {
            proxy(id)
                .callMethod("Disconnect")
                .onInterface(kDeviceInterface)
                .withTimeout(std::chrono::milliseconds(waitMs));
        } else {
            proxy(id).callMethodAsync("Disconnect").onInterface(kDeviceInterface).uponReplyInvoke(
                [](const sdbus::Error*) {});
        }
    } catch (const sdbus::Error&) {
        // Not connected, or gone: nothing left to end.
    }
}

std::optional<std::string> BluezCentral::peripheralName(const std::string& id) const {
    const auto it = devices.find(id);
    return it == devices.end() ? std::nullopt : it->second.name;
}

void BluezCentral::discoverServices(const std::string& id) {
    if (!held || held->path != id) return;
    held->wantServices = true;
    // BlueZ exports the GATT objects before it sets ServicesResolved, so once
    // that is true the mirror holds them.
    const auto it = devices.find(id);
    if (it != devices.end() && it->second.servicesResolved) post([this] { reportServices(); });
}

void BluezCentral::setNotify(const std::string& characteristic) {
    if (!held || !bus) return;
    held->notifying.insert(characteristic);
    try {
        proxy(characteristic)
            .callMethodAsync("StartNotify")
            .onInterface(kCharacteristicInterface)
            .uponReplyInvoke([](const sdbus::Error*) {}); // a refusal only means no readings arrive
    } catch (const sdbus::Error&) {
    }
}

void BluezCentral::rebuild() {
    stopScan();
    held.reset();
    accessDenied = false;
    if (!bus) {
        openBus(true);
        return;
    }
    loadObjects();
    noteState(true);
}

// [SECTION] Poll loop

BleCentral::PollRequest BluezCentral::pollRequest() const {
    PollRequest r;
    if (bus) {
        const sdbus::IConnection::PollData pd = bus->getEventLoopPollData();
        r.fd = pd.fd;
        r.events = pd.events;
        if (pd.timeout_usec != UINT64_MAX) {
            const uint64_t now = monotonicUs();
            const uint64_t leftUs = pd.timeout_usec > now ? pd.timeout_usec - now : 0;
            r.timeoutMs = static_cast<int>(std::min<uint64_t>((leftUs + 999) / 1000, INT_MAX));
        }
    } else {
        r.timeoutMs = static_cast<int>(std::clamp<int64_t>(nextBusTryMs - monotonicMs(), 0, INT_MAX));
    }
    if (!queued.empty()) r.timeoutMs = 0;
    return r;
}

void BluezCentral::process() {
    if (!bus) {
        if (monotonicMs() >= nextBusTryMs) openBus(false);
    } else {
        try {
            while (bus->processPendingRequest()) {
            }
        } catch (const std::exception&) {
            // The bus went away (the daemon ended or restarted).
            loseHeld();
            closeBus();
            nextBusTryMs = monotonicMs() + kBusRetryMs;
            noteState(false);
        }
    }
    while (!queued.empty()) {
        std::function<void()> work = std::move(queued.front());
        queued.pop_front();
        work();
    }
}

} // namespace

std::unique_ptr<BleCentral> createBleCentral() { return std::make_unique<BluezCentral>(); }
