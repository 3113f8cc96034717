/*
 * Simulates a USB bus in memory: devices sit in slots, and the sessions and handles given out
 * through the UsbBus interface act on those slots. Sessions and handles hold references to the one
 * FakeUsbBus, so it must outlive them. Its mutex guards the slots, the preset results and the
 * journal of calls. A session lists the plugged slots, opens one by its index in that list, and
 * the handle then passes bulk transfers to the slot's simulated meter. Waits go through SimClock,
 * which either follows real time or jumps ahead in virtual time.
 */
#include "sim/fake_usb_bus.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/number_text.h"
#include "model/steady_clock.h"

namespace sim {

namespace {
// Virtual nanoseconds that pass for one real nanosecond of sleep: a virtual wait of 500 ms takes
// about 5 ms.
constexpr int64_t kVirtualSpeedUp = 100;
} // namespace

int64_t SimClock::nowNs() const {
    return kind_ == Kind::Real ? steadyNowNs() : virtualNs_.load();
}

// In virtual time the caller moves the clock itself and then sleeps a short real time, which lets
// other threads run in between. A time that is already reached returns at once.
void SimClock::sleepUntilNs(int64_t ns) {
    const int64_t now = nowNs();
    if (ns <= now) return;
    if (kind_ == Kind::Real) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns - now));
        return;
    }
    // Moves the clock forward only. A failed exchange reloads current, so if another thread has
    // meanwhile gone past ns, the loop ends and the later time stands: with targets 200 and 300
    // the clock ends at 300 in either order.
    int64_t current = virtualNs_.load();
    while (current < ns && !virtualNs_.compare_exchange_weak(current, ns)) {
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds((ns - now) / kVirtualSpeedUp));
}

// Starts the device in its first configuration, so the meter must report at least one.
FakeUsbDevice fakeDeviceFor(std::shared_ptr<UsbtmcMeterSim> meter) {
    FakeUsbDevice device;
    device.descriptor = meter->deviceDescriptor();
    device.configs = meter->configs();
    device.activeConfiguration = device.configs.front().configurationValue;
    // Moved last, because the lines above still call through meter.
    device.meter = std::move(meter);
    return device;
}

class FakeUsbHandle : public UsbDeviceHandle {
  public:
    FakeUsbHandle(FakeUsbBus& bus, size_t slot, uint64_t generation)
        : bus_(bus), slot_(slot), generation_(generation) {}
    ~FakeUsbHandle() override {
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        bus_.journal_.push_back("close " + device().node);
    }

    int getConfiguration(int& value) override {
        note("get-configuration");
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        value = device().activeConfiguration;
        return 0;
    }
    int setConfiguration(int value) override {
        // note takes the bus mutex itself, so it has to come before the lock here: the mutex is
        // not recursive. The call is journalled whatever its result.
        note(cFormat("set-configuration %d", value));
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        FakeUsbDevice& d = device();
        if (d.setConfigurationResult == 0) d.activeConfiguration = value;
        return d.setConfigurationResult;
    }
    int claimInterface(int number) override {
        note(cFormat("claim %d", number));
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        // An interface with no preset result is claimed successfully.
        const auto it = device().claimResults.find(number);
        return it == device().claimResults.end() ? 0 : it->second;
    }
    int releaseInterface(int number) override {
        note(cFormat("release %d", number));
        return 0;
    }
    int setInterfaceAltSetting(int number, int alternateSetting) override {
        note(cFormat("alt %d %d", number, alternateSetting));
        return 0;
    }

    // Tries the meter, sleeps until it may be ready or the deadline comes, and tries again. Only
    // the direction bit of endpoint is looked at. The mutex is held for each try but not for the
    // sleep, so other threads can unplug the device or reach the meter meanwhile.
    int bulkTransfer(uint8_t endpoint, uint8_t* data, size_t length, int timeoutMs,
                     size_t& transferred) override {
        transferred = 0;
        SimClock& clock = bus_.clock_;
        const int64_t deadline = clock.nowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
        const bool in = endpoint & usb::kEndpointIn;
        for (;;) {
            int64_t wakeNs = deadline;
            {
                std::lock_guard<std::mutex> lock(bus_.mutex_);
                // Looked up anew on each round: while the mutex was free, add may have moved the
                // slots in memory.
                const FakeUsbBus::Slot& slot = bus_.slots_[slot_];
                // A replugged device counts as another one: a handle opened at generation 0 keeps
                // failing once the slot is at generation 1, though something is plugged in there
                // again.
                if (!slot.plugged || slot.generation != generation_) return usb::kErrorNoDevice;
                UsbtmcMeterSim* meter = slot.device.meter.get();
                if (!meter) return usb::kErrorIo;
                const int64_t now = clock.nowNs();
                if (in) {
                    Bytes message;
                    if (meter->bulkIn(now, message)) {
                        // A message longer than the buffer is cut and reported: 600 bytes into a
                        // buffer of 512 give transferred 512 and kErrorOverflow.
                        transferred = std::min(length, message.size());
                        std::memcpy(data, message.data(), transferred);
                        return message.size() > length ? usb::kErrorOverflow : 0;
                    }
                    wakeNs = std::min(wakeNs, meter->nextInReadyNs());
                } else {
                    // An outgoing message is taken whole or refused whole, so transferred is
                    // either length or 0.
                    if (meter->bulkOut(data, length, now)) {
                        transferred = length;
                        return 0;
                    }
                    wakeNs = std::min(wakeNs, meter->outRefusedUntilNs());
                }
                // Checked after the try, so a message that is ready right at the deadline still
                // arrives, and a timeout of 0 means one try without waiting.
                if (now >= deadline) {
                    ++bus_.timedOutTransfers_;
                    return usb::kErrorTimeout;
                }
            }
            clock.sleepUntilNs(wakeNs);
        }
    }

  private:
    // Call with the mutex held, and drop the reference with it: add can reallocate the slots.
    FakeUsbDevice& device() { return bus_.slots_[slot_].device; }
    void note(const std::string& entry) {
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        bus_.journal_.push_back(entry);
    }

    FakeUsbBus& bus_;
    size_t slot_;
    uint64_t generation_;
};

class FakeUsbSession : public UsbSession {
  public:
    explicit FakeUsbSession(FakeUsbBus& bus) : bus_(bus) {}
    ~FakeUsbSession() override {
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        bus_.journal_.push_back("exit");
    }

    int listDevices(const std::atomic<bool>*) override {
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        // A preset failure leaves the previous list as it was.
        if (bus_.listResult_ < 0) return bus_.listResult_;
        listed_.clear();
        // Indexes count plugged devices only: with slots 0 and 2 plugged and 1 not, index 1 means
        // slot 2. The list is a snapshot, and its indexes keep their meaning until the next
        // listing.
        for (size_t i = 0; i < bus_.slots_.size(); ++i)
            if (bus_.slots_[i].plugged) listed_.push_back({i, bus_.slots_[i].generation});
        return static_cast<int>(listed_.size());
    }
    int deviceDescriptor(size_t index, UsbDeviceDescriptor& out) override {
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        if (index >= listed_.size()) return usb::kErrorNotFound;
        out = bus_.slots_[listed_[index].slot].device.descriptor;
        return 0;
    }
    int configDescriptor(size_t index, uint8_t configIndex, UsbConfigDescriptor& out) override {
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        if (index >= listed_.size()) return usb::kErrorNotFound;
        const FakeUsbDevice& d = bus_.slots_[listed_[index].slot].device;
        if (configIndex >= d.configs.size() || d.unreadableConfigs.count(configIndex))
            return usb::kErrorNotFound;
        out = d.configs[configIndex];
        return 0;
    }
    std::string deviceNode(size_t index) override {
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        return index < listed_.size() ? bus_.slots_[listed_[index].slot].device.node : std::string();
    }
    int open(size_t index, std::unique_ptr<UsbDeviceHandle>& out) override {
        std::lock_guard<std::mutex> lock(bus_.mutex_);
        if (index >= listed_.size()) return usb::kErrorNotFound;
        const FakeUsbBus::Slot& slot = bus_.slots_[listed_[index].slot];
        // Journalled before the preset result is looked at, so failed opens show up too.
        bus_.journal_.push_back("open " + slot.device.node);
        if (slot.device.openResult != 0) return slot.device.openResult;
        // Takes the generation from the listing, not the slot's present one: if the device was
        // replugged since, transfers on this handle report kErrorNoDevice.
        out = std::make_unique<FakeUsbHandle>(bus_, listed_[index].slot, listed_[index].generation);
        // Runs with the bus mutex held, so the callback must not call the bus's locking methods.
        if (slot.device.onOpen) slot.device.onOpen();
        return 0;
    }
    void freeDeviceList() override {}

  private:
    struct Listed {
        size_t slot;
        uint64_t generation;
    };
    FakeUsbBus& bus_;
    std::vector<Listed> listed_;
};

// The bus as the layer sees it: a view on the test's FakeUsbBus.
class FakeUsbBusView : public UsbBus {
  public:
    explicit FakeUsbBusView(FakeUsbBus& bus) : bus_(bus) {}
    int openSession(std::unique_ptr<UsbSession>& out) override {
        {
            std::lock_guard<std::mutex> lock(bus_.mutex_);
            if (bus_.initResult_ != 0) return bus_.initResult_;
        }
        out = std::make_unique<FakeUsbSession>(bus_);
        return 0;
    }

  private:
    FakeUsbBus& bus_;
};

// The returned index stays valid, since unplugging only clears a flag and keeps the slot.
size_t FakeUsbBus::add(FakeUsbDevice device) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back({std::move(device), true, 0});
    return slots_.size() - 1;
}

void FakeUsbBus::setPlugged(size_t index, bool plugged) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_.at(index);
    // Only a change from unplugged to plugged starts a new generation and resets the meter;
    // plugging in a plugged device changes nothing. An unknown index throws std::out_of_range.
    if (plugged && !slot.plugged) {
        ++slot.generation;
        if (slot.device.meter) slot.device.meter->reset();
    }
    slot.plugged = plugged;
}

void FakeUsbBus::setInitResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    initResult_ = result;
}

// Only a negative result makes listings fail; with 0 or more they return the real count.
void FakeUsbBus::setListResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    listResult_ = result;
}

std::unique_ptr<UsbBus> FakeUsbBus::bus() {
    return std::make_unique<FakeUsbBusView>(*this);
}

std::vector<std::string> FakeUsbBus::journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

void FakeUsbBus::clearJournal() {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
}

size_t FakeUsbBus::timedOutTransfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timedOutTransfers_;
}

// f runs under the bus mutex, so no transfer touches the meter meanwhile, and f must not call the
// bus's locking methods. For a device without a meter f is not called.
void FakeUsbBus::withMeter(size_t index, const std::function<void(UsbtmcMeterSim&)>& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slots_.at(index).device.meter) f(*slots_[index].device.meter);
}

} // namespace sim
