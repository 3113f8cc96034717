// The fake BlueZ: objects exported with sdbus-c++ on a connection that owns
// org.bluez, served by one thread. Its behaviour follows BlueZ 5.66 where the
// helper depends on it: devices appear (InterfacesAdded) or advertise again
// (an RSSI change) only while a discovery runs; Connect answers after the
// device is connected and its GATT objects and ServicesResolved are out (for
// a device with late services, before: they come when the test says); a
// Disconnect fails a pending Connect; a connection outlives its client; every
// notification is signalled, also one that repeats the last value.
//
// [SECTION] Frames and names
// [SECTION] The thread and its work queue
// [SECTION] Adapter
// [SECTION] Devices
// [SECTION] GATT objects
// [SECTION] Test controls
#include "sim/fake_bluez.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "ble_helper/timer_list.h"
#include "model/steady_clock.h"

namespace sim {

namespace {

// Scripts Bluetooth meters on D-Bus from one thread. start() launches that thread, and
// Impl::loop() on it takes turns between bus requests, work queued by the test and due timers.
// Test controls that touch devices go through Impl::run(), which queues a lambda and waits for it,
// so device state needs no lock. The call log is the exception: handlers write it and tests read
// it under callsMutex. State is changed first and signalled afterwards, because the signals read
// their values through the property getters.
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kServiceInterface = "org.bluez.GattService1";
constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* kMeterServiceUuid = "0000fff0-0000-1000-8000-00805f9b34fb";
constexpr const char* kWriteUuid = "0000fff1-0000-1000-8000-00805f9b34fb";
constexpr const char* kMeasurementUuid = "0000fff4-0000-1000-8000-00805f9b34fb";
constexpr const char* kBatteryServiceUuid = "0000180f-0000-1000-8000-00805f9b34fb";
constexpr const char* kBatteryLevelUuid = "00002a19-0000-1000-8000-00805f9b34fb";

constexpr int kFirstAdvertisementMs = 30;
constexpr int kAdvertisingIntervalMs = 300;

// [SECTION] Frames and names

std::string devicePath(const std::string& address) {
    // D-Bus object paths allow no colons, so each becomes an underscore: "AA:BB:CC:DD:EE:01" gives
    // "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01".
    std::string path = std::string(kAdapterPath) + "/dev_";
    for (char c : address) path.push_back(c == ':' ? '_' : c);
    return path;
}

// Each entry starts with a space, so the text can be appended straight to the method name. The map
// sorts its keys, so DuplicateData comes out before Transport whatever order the client used.
std::string describeFilter(const std::map<std::string, sdbus::Variant>& filter) {
    std::string text;
    for (const auto& [key, value] : filter) {
        text += " " + key + "=";
        // The type is tested before get(), which throws on a mismatch. A value that is neither
        // string nor bool is logged as "?".
        if (value.containsValueOfType<std::string>()) text += value.get<std::string>();
        else if (value.containsValueOfType<bool>()) text += value.get<bool>() ? "true" : "false";
        else text += "?";
    }
    return text;
}

} // namespace

std::vector<uint8_t> bleMeterFrame(int function, int decimals, int scale, int raw) {
    // The reading goes out as sign and magnitude, not two's complement: -1234 has magnitude
    // 0x04D2, becomes the word 0x84D2 and is sent low byte first as D2 84. Only 15 bits of
    // magnitude fit; the mask turns 40000 into 7232.
    const int magnitude = raw < 0 ? -raw : raw;
    const uint16_t word = static_cast<uint16_t>((magnitude & 0x7FFF) | (raw < 0 ? 0x8000 : 0));
    // The function code is split over two bytes, its low two bits at the top of the first and the
    // next two at the bottom of the second. Function 5, scale 4 and decimals 3 give 0x40 | 0x20 |
    // 0x03 = 0x63, then 0xF1.
    return {static_cast<uint8_t>((decimals & 7) | ((scale & 7) << 3) | ((function & 3) << 6)),
            static_cast<uint8_t>(0xF0 | ((function >> 2) & 3)),
            0x00,
            0x00,
            static_cast<uint8_t>(word & 0xFF),
            static_cast<uint8_t>(word >> 8)};
}

// State of one scripted meter. D-Bus handlers and timer callbacks hold its address, so it must not
// move in memory while they exist.
struct FakeDevice {
    FakeMeter meter;
    std::string path;
    bool advertising = true;
    bool connected = false;
    bool servicesResolved = false;
    bool notifying = false;
    int16_t rssi = -60;
    // Last value sent by sendNotification(); a read of the measurement characteristic's Value
    // returns it.
    std::vector<uint8_t> value;
    std::unique_ptr<sdbus::IObject> object; // exported once first seen
    // Set only between exportGatt() and removeGatt(). measurementCharacteristic stays null for a
    // device without the meter service.
    std::unique_ptr<sdbus::IObject> service, otherCharacteristic, measurementCharacteristic;
    // The unanswered Connect call, at most one per device. Whoever answers it also resets it, and
    // a second Connect is refused while it is set.
    std::shared_ptr<sdbus::Result<>> pendingConnect;
    TimerList::TimerId connectTimer = 0;
    TimerList::TimerId notifyTimer = 0;
    std::function<std::vector<uint8_t>(int)> frame; // periodic notifications, when set
    int notifyIntervalMs = 0;
    // Index handed to frame(). It advances only when a periodic frame is really produced, so a
    // pause in notifying leaves no gap in the numbers.
    int framesSent = 0;
};

// [SECTION] The thread and its work queue

class FakeBluez::Impl {
  public:
    Impl() : timers(steadyNowMs) {}

    bool start(const std::string& address, bool poweredAtStart) {
        powered = poweredAtStart;
        // Created before the thread, which polls it. It has to be non-blocking because loop()
        // reads it after every poll, also when the bus or a timeout ended the wait.
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::promise<std::string> ready;
        std::future<std::string> result = ready.get_future();
        // The connection is created on the thread that will serve it. ready is captured by
        // reference, which works because start() waits in result.get() until the thread has set
        // it.
        thread = std::thread([this, address, &ready] {
            try {
                bus = sdbus::createSessionBusConnectionWithAddress(address);
                // The name is taken before the adapter exists, but requests are dispatched only
                // once loop() runs, so no client is answered in between.
                bus->requestName("org.bluez");
                // Clients find adapter and devices through the object manager at the root path.
                // The floating slot ties its lifetime to the connection, so there is no handle to
                // keep.
                bus->addObjectManager("/", sdbus::floating_slot);
                exportAdapter();
            } catch (const std::exception& e) {
                ready.set_value(e.what());
                return;
            }
            ready.set_value("");
            loop();
        });
        // Blocks until the setup on the thread has succeeded or thrown; in the second case the
        // exception's text ends up in error and the result is false.
        error = result.get();
        return error.empty();
    }

    ~Impl() {
        if (thread.joinable()) {
            // The flag is set through the queue, so it is written and read on the fake's thread
            // only, and the post also wakes a sleeping poll.
            post([this] { stopping = true; });
            thread.join();
        }
        // Closed after the join, because loop() uses the descriptor up to its end.
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Runs work on the fake's thread and waits for it.
    template <typename F> auto run(F&& work) -> decltype(work()) {
        using R = decltype(work());
        // std::function needs a copyable callable and a packaged_task can only be moved, hence the
        // shared pointer.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        std::future<R> done = task->get_future();
        post([task] { (*task)(); });
        // An exception thrown by the work comes out here, in the caller. Never call run() from the
        // fake's own thread: it would wait for work that only that thread can do.
        return done.get();
    }

    void log(const std::string& call) {
        std::lock_guard<std::mutex> lock(callsMutex);
        callLog.push_back(call);
        // Wakes waitForCall(), which counts the log again after each new entry.
        callsChanged.notify_all();
    }

    std::string error;
    mutable std::mutex callsMutex;
    mutable std::condition_variable callsChanged;
    std::vector<std::string> callLog; // guarded by callsMutex

    // Everything below lives on the fake's thread.
    std::unique_ptr<sdbus::IConnection> bus;
    std::unique_ptr<sdbus::IObject> adapter;
    // Keyed by object path. The unique_ptr keeps each FakeDevice at a fixed address, which the
    // captured pointers and references rely on.
    std::map<std::string, std::unique_ptr<FakeDevice>> devices;
    TimerList timers;
    bool powered = true;
    bool discovering = false;
    TimerList::TimerId advertisingTimer = 0;

    void exportAdapter();
    void startAdvertising();
    void advertise();
    void exportDevice(FakeDevice& d);
    void onConnect(FakeDevice& d, std::shared_ptr<sdbus::Result<>> result);
    void completeConnect(FakeDevice& d);
    void onDisconnect(FakeDevice& d);
    void endConnection(FakeDevice& d);
    void exportGatt(FakeDevice& d);
    void resolveServices(FakeDevice& d);
    void removeGatt(FakeDevice& d);
    void sendNotification(FakeDevice& d, const std::vector<uint8_t>& value);
    void scheduleNotification(FakeDevice& d);
    void powerOff();
    FakeDevice* device(const std::string& path) {
        // Gives null for an unknown path; the test controls then do nothing, and isConnected()
        // says false.
        const auto it = devices.find(path);
        return it == devices.end() ? nullptr : it->second.get();
    }

  private:
    void post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> lock(workMutex);
            work_.push_back(std::move(work));
        }
        // The work is queued before the wake-up is written. The eventfd keeps its count, so a post
        // that lands just before the poll still ends that poll at once.
        const uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    void loop() {
        while (!stopping) {
            try {
                // Drained completely before sleeping: messages sd-bus has already read into its
                // own queue no longer make the descriptor readable, so poll would not report them.
                while (bus->processPendingRequest()) {
                }
            } catch (const std::exception&) {
                break; // the bus has gone
            }
            std::deque<std::function<void()>> work;
            {
                std::lock_guard<std::mutex> lock(workMutex);
                // Taken out in one swap so the work runs without the lock, and other threads can
                // post meanwhile.
                work.swap(work_);
            }
            for (auto& w : work) w();
            timers.runDue();
            // The work just run may have set stopping. Polling now could sleep with nobody left to
            // wake the thread.
            if (stopping) break;

            // Asked for after work and timers have run, since the messages they sent can change
            // the events and the timeout sd-bus wants.
            const sdbus::IConnection::PollData pd = bus->getEventLoopPollData();
            int timeout = timers.msUntilNext();
            if (pd.timeout_usec != UINT64_MAX) {
                const auto rel = pd.getRelativeTimeout();
                // Microseconds are turned into milliseconds and one is added, so 2500 us waits 3
                // ms; rounding down would wake too early and spin. A missing relative timeout
                // becomes -1, no limit.
                const int busMs = rel ? static_cast<int>(std::min<int64_t>(rel->count() / 1000 + 1, INT_MAX)) : -1;
                // The nearer deadline wins, and a negative timeout means that no timer is waiting:
                // -1 with a bus deadline of 3 gives 3, while 30 with 40 stays 30.
                if (busMs >= 0 && (timeout < 0 || busMs < timeout)) timeout = busMs;
            }
            pollfd fds[2] = {{pd.fd, pd.events, 0}, {wakeFd, POLLIN, 0}};
            ::poll(fds, 2, timeout);
            // Resets the count, or the next poll would return at once. No work is lost: anything
            // posted before this read is already in the queue, which the next turn empties.
            uint64_t count = 0;
            (void)!::read(wakeFd, &count, sizeof count);
        }
        // sd-bus objects, and the calls waiting for an answer, end on the
        // thread that served them.
        timers.clear();
        // The timers go before the devices because their callbacks refer to them, and the exported
        // objects go before the connection they are registered on.
        devices.clear();
        adapter.reset();
        bus.reset();
    }

    std::thread thread;
    int wakeFd = -1;
    // Touched only on the fake's thread, so a plain bool is enough.
    bool stopping = false;
    std::mutex workMutex;
    std::deque<std::function<void()>> work_; // guarded by workMutex
};

// [SECTION] Adapter

void FakeBluez::Impl::exportAdapter() {
    adapter = sdbus::createObject(*bus, kAdapterPath);
    adapter->registerMethod("SetDiscoveryFilter")
        .onInterface(kAdapterInterface)
        .implementedAs([this](const std::map<std::string, sdbus::Variant>& filter) {
            // The filter is recorded for the test and has no effect on which devices appear.
            log("SetDiscoveryFilter" + describeFilter(filter));
        });
    adapter->registerMethod("StartDiscovery").onInterface(kAdapterInterface).implementedAs([this] {
        log("StartDiscovery");
        // sdbus-c++ sends an sdbus::Error thrown in a handler to the client as a D-Bus error
        // reply.
        if (!powered) throw sdbus::Error("org.bluez.Error.NotReady", "Resource Not Ready");
        discovering = true;
        adapter->emitPropertiesChangedSignal(kAdapterInterface, {"Discovering"});
        startAdvertising();
    });
    adapter->registerMethod("StopDiscovery").onInterface(kAdapterInterface).implementedAs([this] {
        log("StopDiscovery");
        // Also the answer after a power loss, since powerOff() clears discovering.
        if (!discovering) throw sdbus::Error("org.bluez.Error.Failed", "No discovery started");
        discovering = false;
        timers.cancel(advertisingTimer);
        adapter->emitPropertiesChangedSignal(kAdapterInterface, {"Discovering"});
    });
    adapter->registerProperty("Address").onInterface(kAdapterInterface).withGetter([] {
        return std::string("00:11:22:33:44:55");
    });
    adapter->registerProperty("Powered").onInterface(kAdapterInterface).withGetter([this] { return powered; });
    adapter->registerProperty("Discovering").onInterface(kAdapterInterface).withGetter([this] {
        return discovering;
    });
    adapter->finishRegistration();
}

// Devices in range are heard soon after a discovery starts, then again and
// again (the filter asks for every advertisement).
void FakeBluez::Impl::startAdvertising() {
    // A repeated StartDiscovery restarts the series instead of running a second one beside it.
    timers.cancel(advertisingTimer);
    advertisingTimer = timers.schedule(kFirstAdvertisementMs, [this] { advertise(); });
}

void FakeBluez::Impl::advertise() {
    advertisingTimer = 0;
    if (!discovering) return;
    for (auto& [path, d] : devices) {
        // A connected device stays silent; once its connection ends, the next round hears it again
        // if advertising is still on.
        if (!d->advertising || d->connected) continue;
        if (!d->object) {
            // The first time a device is heard, InterfacesAdded announces it; later rounds only
            // change its RSSI.
            exportDevice(*d);
        } else {
            // Alternates between -60 and -61, so each repeated advertisement carries a real
            // change: the first repeat reports -61, the next -60.
            d->rssi = static_cast<int16_t>(d->rssi == -60 ? -61 : -60);
            d->object->emitPropertiesChangedSignal(kDeviceInterface, {"RSSI"});
        }
    }
    // Rescheduled even when no device was heard, so a meter added or switched on during a
    // discovery is picked up in the next round. Rounds fall due about 30, 330 and 630 ms after the
    // start.
    advertisingTimer = timers.schedule(kAdvertisingIntervalMs, [this] { advertise(); });
}

void FakeBluez::Impl::powerOff() {
    powered = false;
    discovering = false;
    timers.cancel(advertisingTimer);
    for (auto& [path, d] : devices) {
        if (d->pendingConnect) {
            // Without the cancel, completeConnect() would run later and use a pendingConnect that
            // is already reset.
            timers.cancel(d->connectTimer);
            d->pendingConnect->returnError(sdbus::Error("org.bluez.Error.Failed", "Not powered"));
            d->pendingConnect.reset();
        }
        if (d->connected) endConnection(*d);
    }
    // Sent last, when the connections have ended, with both properties in one signal.
    adapter->emitPropertiesChangedSignal(kAdapterInterface, {"Powered", "Discovering"});
}

// [SECTION] Devices

void FakeBluez::Impl::exportDevice(FakeDevice& d) {
    d.object = sdbus::createObject(*bus, d.path);
    // The handlers keep this pointer. They belong to d.object, which the device itself owns.
    FakeDevice* dev = &d;
    d.object->registerMethod("Connect")
        .onInterface(kDeviceInterface)
        .implementedAs([this, dev](sdbus::Result<>&& result) {
            // Taking the Result makes the method asynchronous: the handler returns without a
            // reply, and the shared pointer lets the device or a timer callback hold the answer
            // until it is due.
            onConnect(*dev, std::make_shared<sdbus::Result<>>(std::move(result)));
        });
    d.object->registerMethod("Disconnect").onInterface(kDeviceInterface).implementedAs([this, dev] {
        onDisconnect(*dev);
    });
    d.object->registerProperty("Address").onInterface(kDeviceInterface).withGetter([dev] {
        return dev->meter.address;
    });
    d.object->registerProperty("Alias").onInterface(kDeviceInterface).withGetter([dev] {
        return dev->meter.name ? *dev->meter.name : dev->meter.address;
    });
    // A nameless device has no Name property at all, not an empty one, while Alias falls back to
    // the address.
    if (d.meter.name)
        d.object->registerProperty("Name").onInterface(kDeviceInterface).withGetter([dev] {
            return *dev->meter.name;
        });
    d.object->registerProperty("UUIDs").onInterface(kDeviceInterface).withGetter([dev] {
        std::vector<std::string> uuids;
        // The two flags are independent: a battery-only device that still advertises the meter
        // service lists both UUIDs, and a meter that does not advertise it lists none.
        if (!dev->meter.offersMeterService) uuids.push_back(kBatteryServiceUuid);
        if (dev->meter.advertisesMeterService) uuids.push_back(kMeterServiceUuid);
        return uuids;
    });
    d.object->registerProperty("RSSI").onInterface(kDeviceInterface).withGetter([dev] { return dev->rssi; });
    d.object->registerProperty("Connected").onInterface(kDeviceInterface).withGetter([dev] {
        return dev->connected;
    });
    d.object->registerProperty("ServicesResolved").onInterface(kDeviceInterface).withGetter([dev] {
        return dev->servicesResolved;
    });
    d.object->registerProperty("Adapter").onInterface(kDeviceInterface).withGetter([] {
        return sdbus::ObjectPath(kAdapterPath);
    });
    d.object->finishRegistration();
    // Possible only after finishRegistration(). The signal carries the current property values, so
    // flags such as connected must be right before exportDevice() is called.
    d.object->emitInterfacesAddedSignal({kDeviceInterface});
}

void FakeBluez::Impl::onConnect(FakeDevice& d, std::shared_ptr<sdbus::Result<>> result) {
    log("Connect " + d.path);
    if (d.connected) {
        result->returnResults(); // an LE device that is connected already answers at once
        return;
    }
    if (d.pendingConnect) {
        // Only the second call fails; the first stays pending and gets its own answer.
        result->returnError(sdbus::Error("org.bluez.Error.InProgress", "In Progress"));
        return;
    }
    switch (d.meter.connect) {
    case FakeMeter::Connect::Succeeds:
        d.pendingConnect = result;
        // The reference stays valid while the timer waits, because the device lives on the heap
        // and the map only holds its pointer.
        d.connectTimer = timers.schedule(d.meter.connectDelayMs, [this, &d] { completeConnect(d); });
        break;
    case FakeMeter::Connect::Fails:
        // The result is held by the timer callback alone and not in pendingConnect, so a
        // Disconnect during the delay does not change this answer.
        timers.schedule(d.meter.connectDelayMs, [result] {
            result->returnError(sdbus::Error("org.bluez.Error.Failed", "le-connection-abort-by-local"));
        });
        break;
    case FakeMeter::Connect::Hangs:
        d.pendingConnect = result; // until a Disconnect cancels it
        break;
    }
}

void FakeBluez::Impl::completeConnect(FakeDevice& d) {
    d.connectTimer = 0;
    d.connected = true;
    d.object->emitPropertiesChangedSignal(kDeviceInterface, {"Connected"});
    if (!d.meter.servicesLate) resolveServices(d);
    // pendingConnect is still set here: onDisconnect() and powerOff() cancel this timer whenever
    // they clear it. With late services the client gets its answer while ServicesResolved is still
    // false.
    d.pendingConnect->returnResults();
    d.pendingConnect.reset();
}

void FakeBluez::Impl::onDisconnect(FakeDevice& d) {
    log("Disconnect " + d.path);
    // A device is either connecting or connected, so at most one of the two branches acts. With
    // neither, Disconnect simply succeeds.
    if (d.pendingConnect) {
        timers.cancel(d.connectTimer);
        d.pendingConnect->returnError(sdbus::Error("org.bluez.Error.Failed", "Cancelled"));
        d.pendingConnect.reset();
    }
    if (d.connected) endConnection(d);
}

void FakeBluez::Impl::endConnection(FakeDevice& d) {
    d.connected = false;
    d.servicesResolved = false;
    // Cleared with the connection, so after a reconnect the client has to call StartNotify again
    // before values flow.
    d.notifying = false;
    // The GATT objects disappear before the property change is signalled, the reverse of the order
    // in resolveServices().
    removeGatt(d);
    d.object->emitPropertiesChangedSignal(kDeviceInterface, {"ServicesResolved", "Connected"});
}

// [SECTION] GATT objects

void FakeBluez::Impl::exportGatt(FakeDevice& d) {
    FakeDevice* dev = &d;
    const std::string servicePath = d.path + "/service000c";
    d.service = sdbus::createObject(*bus, servicePath);
    const char* serviceUuid = d.meter.offersMeterService ? kMeterServiceUuid : kBatteryServiceUuid;
    d.service->registerProperty("UUID").onInterface(kServiceInterface).withGetter([serviceUuid] {
        return std::string(serviceUuid);
    });
    d.service->registerProperty("Device").onInterface(kServiceInterface).withGetter([dev] {
        return sdbus::ObjectPath(dev->path);
    });
    d.service->registerProperty("Primary").onInterface(kServiceInterface).withGetter([] { return true; });
    d.service->finishRegistration();
    d.service->emitInterfacesAddedSignal({kServiceInterface});

    // A write characteristic first (lower handle), then the measurement one:
    // the helper must pick FFF4 by its UUID.
    const auto characteristic = [&](const std::string& path, const char* uuid, bool notifies) {
        auto object = sdbus::createObject(*bus, path);
        object->registerProperty("UUID").onInterface(kCharacteristicInterface).withGetter([uuid] {
            return std::string(uuid);
        });
        object->registerProperty("Service").onInterface(kCharacteristicInterface).withGetter([servicePath] {
            return sdbus::ObjectPath(servicePath);
        });
        object->registerProperty("Value").onInterface(kCharacteristicInterface).withGetter([dev, notifies] {
            // Only the measurement characteristic exposes the stored value; the other one reads as
            // an empty array.
            return notifies ? dev->value : std::vector<uint8_t>{};
        });
        object->registerProperty("Notifying").onInterface(kCharacteristicInterface).withGetter([dev, notifies] {
            return notifies && dev->notifying;
        });
        object->registerProperty("Flags").onInterface(kCharacteristicInterface).withGetter([notifies] {
            return std::vector<std::string>{notifies ? "notify" : "write"};
        });
        object->registerMethod("StartNotify").onInterface(kCharacteristicInterface).implementedAs([this, dev, path,
                                                                                                   notifies] {
            log("StartNotify " + path);
            if (!notifies) throw sdbus::Error("org.bluez.Error.NotSupported", "Operation is not supported");
            dev->notifying = true;
            dev->measurementCharacteristic->emitPropertiesChangedSignal(kCharacteristicInterface, {"Notifying"});
        });
        object->registerMethod("StopNotify").onInterface(kCharacteristicInterface).implementedAs([this, dev, path] {
            log("StopNotify " + path);
            // sendNotification() checks this flag, so later values are dropped until the next
            // StartNotify.
            dev->notifying = false;
        });
        object->finishRegistration();
        object->emitInterfacesAddedSignal({kCharacteristicInterface});
        return object;
    };
    // The battery-only device gets one characteristic that cannot notify, and
    // measurementCharacteristic stays null.
    if (!d.meter.offersMeterService) {
        d.otherCharacteristic = characteristic(servicePath + "/char000d", kBatteryLevelUuid, false);
        return;
    }
    d.otherCharacteristic = characteristic(servicePath + "/char000d", kWriteUuid, false);
    d.measurementCharacteristic = characteristic(servicePath + "/char0010", kMeasurementUuid, true);
}

void FakeBluez::Impl::resolveServices(FakeDevice& d) {
    // Makes a repeated or early call harmless: without the check a second call would export the
    // same paths again.
    if (!d.connected || d.servicesResolved) return;
    exportGatt(d);
    d.servicesResolved = true;
    d.object->emitPropertiesChangedSignal(kDeviceInterface, {"ServicesResolved"});
}

void FakeBluez::Impl::removeGatt(FakeDevice& d) {
    // Characteristics are withdrawn before the service that contains them. Each removal is
    // signalled while the object still exists, then the object is destroyed; those never exported
    // are skipped.
    for (auto* object : {&d.measurementCharacteristic, &d.otherCharacteristic}) {
        if (!*object) continue;
        (*object)->emitInterfacesRemovedSignal({kCharacteristicInterface});
        object->reset();
    }
    if (d.service) {
        d.service->emitInterfacesRemovedSignal({kServiceInterface});
        d.service.reset();
    }
}

void FakeBluez::Impl::sendNotification(FakeDevice& d, const std::vector<uint8_t>& value) {
    if (!d.connected || !d.notifying || !d.measurementCharacteristic) return;
    // Stored before the signal, whose content comes from the Value getter. There is no comparison
    // with the old value, so equal readings are signalled too.
    d.value = value;
    d.measurementCharacteristic->emitPropertiesChangedSignal(kCharacteristicInterface, {"Value"});
}

void FakeBluez::Impl::scheduleNotification(FakeDevice& d) {
    // Each run schedules the next, connected or not, so the series survives a lost connection and
    // resumes once the client has reconnected and called StartNotify.
    d.notifyTimer = timers.schedule(d.notifyIntervalMs, [this, &d] {
        if (d.connected && d.notifying) sendNotification(d, d.frame(d.framesSent++));
        scheduleNotification(d);
    });
}

// [SECTION] Test controls

FakeBluez::FakeBluez() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
FakeBluez::~FakeBluez() = default;

bool FakeBluez::start(const std::string& busAddress, bool powered) { return impl_->start(busAddress, powered); }
const std::string& FakeBluez::error() const { return impl_->error; }

std::string FakeBluez::addMeter(const FakeMeter& meter) {
    return impl_->run([this, meter] {
        auto d = std::make_unique<FakeDevice>();
        d->meter = meter;
        d->path = devicePath(meter.address);
        const std::string path = d->path;
        if (meter.connectedAlready) {
            // Set before the export so that the announcement already says Connected, and so that
            // advertise() passes the device over. Other meters stay unknown on the bus until a
            // discovery hears them.
            d->connected = true;
            impl_->exportDevice(*d);
            if (!meter.servicesLate) impl_->resolveServices(*d);
        }
        // Only the pointer moves into the map; the device stays where the handlers registered
        // above expect it.
        impl_->devices[path] = std::move(d);
        return path;
    });
}

void FakeBluez::setAdvertising(const std::string& device, bool on) {
    impl_->run([this, device, on] {
        // Switching it off only stops further advertisements; an object already exported stays on
        // the bus.
        if (FakeDevice* d = impl_->device(device)) d->advertising = on;
    });
}

void FakeBluez::setPowered(bool on) {
    impl_->run([this, on] {
        // No signal goes out when the state does not change.
        if (on == impl_->powered) return;
        if (!on) {
            impl_->powerOff();
            return;
        }
        // Discovery does not resume by itself; the client has to call StartDiscovery again.
        impl_->powered = true;
        impl_->adapter->emitPropertiesChangedSignal(kAdapterInterface, {"Powered"});
    });
}

void FakeBluez::notify(const std::string& device, const std::vector<uint8_t>& value) {
    impl_->run([this, device, value] {
        if (FakeDevice* d = impl_->device(device)) impl_->sendNotification(*d, value);
    });
}

void FakeBluez::notifyEvery(const std::string& device, int intervalMs,
                            std::function<std::vector<uint8_t>(int)> frame) {
    impl_->run([this, device, intervalMs, frame] {
        FakeDevice* d = impl_->device(device);
        if (!d) return;
        d->frame = frame;
        d->notifyIntervalMs = intervalMs;
        // Ends the earlier series so that only one runs per device. The first new frame comes
        // after a full interval, and framesSent goes on from where it was.
        impl_->timers.cancel(d->notifyTimer);
        impl_->scheduleNotification(*d);
    });
}

void FakeBluez::resolveServices(const std::string& device) {
    impl_->run([this, device] {
        if (FakeDevice* d = impl_->device(device)) impl_->resolveServices(*d);
    });
}

void FakeBluez::dropConnection(const std::string& device) {
    impl_->run([this, device] {
        // The client sees the same signals as after its own Disconnect, but nothing is added to
        // the call log.
        if (FakeDevice* d = impl_->device(device); d && d->connected) impl_->endConnection(*d);
    });
}

void FakeBluez::vanish() {
    // Only the name is given up. Thread, connection and objects live on, so the other test
    // controls keep working.
    impl_->run([this] { impl_->bus->releaseName("org.bluez"); });
}

bool FakeBluez::isConnected(const std::string& device) {
    return impl_->run([this, device] {
        FakeDevice* d = impl_->device(device);
        return d && d->connected;
    });
}

std::vector<std::string> FakeBluez::calls() const {
    // The log has its own lock, so reading it does not wait for the fake's thread as run() would.
    std::lock_guard<std::mutex> lock(impl_->callsMutex);
    return impl_->callLog;
}

int FakeBluez::countCalls(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(impl_->callsMutex);
    int n = 0;
    // Matches from the start of the entry: "Connect" counts connects to every device but no
    // "Disconnect", and adding a space and a path narrows it to one device.
    for (const std::string& c : impl_->callLog)
        if (c.rfind(prefix, 0) == 0) ++n;
    return n;
}

bool FakeBluez::waitForCall(const std::string& prefix, int timeoutMs, int count) const {
    std::unique_lock<std::mutex> lock(impl_->callsMutex);
    // Counts the whole log, including calls made before the wait began, so waiting for a second
    // Connect takes a count of 2. Returns false if the time runs out first.
    return impl_->callsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int n = 0;
        for (const std::string& c : impl_->callLog)
            if (c.rfind(prefix, 0) == 0) ++n;
        return n >= count;
    });
}

} // namespace sim
