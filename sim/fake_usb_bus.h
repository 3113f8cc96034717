// A USB bus for tests, behind the same layer as libusb: devices described by
// their descriptors, with scripted answers to open, configuration and claim,
// a journal of what the search did, and bulk transfers that reach a simulated
// USBTMC meter. Time is a SimClock: the steady clock, or virtual time in which
// waits take (almost) no real time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/usb_bus.h"
#include "sim/usbtmc_meter_sim.h"

namespace sim {

class SimClock {
  public:
    enum class Kind { Real, Virtual };
    explicit SimClock(Kind kind) : kind_(kind) {}

    int64_t nowNs() const;
    // Real: sleeps until then. Virtual: moves the time on at once, and yields
    // the processor for a hundredth of the time, so a thread that only waits
    // does not spin.
    void sleepUntilNs(int64_t ns);
    void sleepMs(int ms) { sleepUntilNs(nowNs() + static_cast<int64_t>(ms) * 1'000'000); }
    // A sleeper for the link under test.
    std::function<void(int)> sleeper() {
        return [this](int ms) { sleepMs(ms); };
    }

  private:
    Kind kind_;
    std::atomic<int64_t> virtualNs_{0};
};

struct FakeUsbDevice {
    UsbDeviceDescriptor descriptor;
    std::vector<UsbConfigDescriptor> configs; // by index
    std::set<uint8_t> unreadableConfigs;      // indexes whose descriptor cannot be read
    std::string node = "/dev/bus/usb/001/002";
    int openResult = 0;
    int activeConfiguration = 0;
    int setConfigurationResult = 0;
    std::map<int, int> claimResults;       // by interface number; a missing one succeeds
    std::shared_ptr<UsbtmcMeterSim> meter; // answers the bulk transfers; none: they fail
    std::function<void()> onOpen;          // called as an open succeeds, under the bus's lock
};

// A device of the bus for a simulated meter, with its descriptors, configured.
FakeUsbDevice fakeDeviceFor(std::shared_ptr<UsbtmcMeterSim> meter);

class FakeUsbBus {
  public:
    explicit FakeUsbBus(SimClock& clock) : clock_(clock) {}

    size_t add(FakeUsbDevice device);
    // Unplugged: gone from the list, and the transfers of an open handle fail with LIBUSB_ERROR_NO_DEVICE.
    void setPlugged(size_t index, bool plugged);
    void setInitResult(int result);
    void setListResult(int result); // a negative one makes the listing fail

    // The layer's face of this bus; it must not outlive the bus.
    std::unique_ptr<UsbBus> bus();

    // What the search did, one entry per call: "open /dev/bus/usb/001/002",
    // "get-configuration", "set-configuration 1", "claim 0", "alt 0 1",
    // "release 0", "close /dev/bus/usb/001/002", "exit".
    std::vector<std::string> journal() const;
    void clearJournal();
    // Bulk transfers that ended by their time-out so far: the slices in which
    // a stalled transfer waited.
    size_t timedOutTransfers() const;
    // Runs f on a device's meter under the bus's lock.
    void withMeter(size_t index, const std::function<void(UsbtmcMeterSim&)>& f);
    SimClock& clock() { return clock_; }

  private:
    friend class FakeUsbBusView;
    friend class FakeUsbSession;
    friend class FakeUsbHandle;
    struct Slot {
        FakeUsbDevice device;
        bool plugged = true;
        uint64_t generation = 0; // one more at each plug-in: handles of an earlier one are dead
    };

    SimClock& clock_;
    mutable std::mutex mutex_; // guards everything below, and the meters
    std::vector<Slot> slots_;
    int initResult_ = 0;
    int listResult_ = 0;
    std::vector<std::string> journal_;
    size_t timedOutTransfers_ = 0;
};

} // namespace sim
