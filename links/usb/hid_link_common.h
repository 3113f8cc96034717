// What the two HID links (FNIRSI meters, UNI-T bridges) share: the link's
// clock, which tests run faster than real time; the back-off that a stop cuts
// short; the sink between the input-report callback and the thread's draining
// step; choosing among the attached devices and opening one, with failure
// lines that are not repeated every pass; the presence tests' USB matches; and
// what a link writes into MeterState when it gains and loses its instrument.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "model/meter_state.h"
#include "platform/hid_device.h"

struct UsbId {
    uint16_t vendorId;
    uint16_t productId;
};

bool usbIdIn(std::span<const UsbId> ids, uint16_t vendorId, uint16_t productId);

// [SECTION] Time

// The link's own time in milliseconds on the steady clock. Tests speed it up so
// that the seconds of an identification pass in a fraction of a second; every
// wait of the link (run-loop slices, back-off sleeps) shrinks by the same factor.
class LinkClock {
  public:
    int64_t nowMs() const;
    // The real duration of linkMs of link time (at least 1 ms).
    std::chrono::milliseconds real(int linkMs) const;
    // Set on the main thread before the link starts.
    void setSpeedUp(int factor) { speedUp_ = factor < 1 ? 1 : factor; }

  private:
    int speedUp_ = 1;
};

constexpr int kBackOffSliceMs = 100;
constexpr int kBackOffSlices = 20;  // after a failed pass or a lost meter: 2 s
constexpr int kFlagWaitSlices = 10; // while another link holds the instrument: 1 s

// Sleeps up to slices x 100 ms of link time, ending early once running is false.
void backOff(const std::atomic<bool>& running, int slices, const LinkClock& clock);

// The top of a search pass: while another link holds the instrument
// (transportConnected up), idles for a second and returns false; otherwise
// the status becomes Scanning and the pass goes on.
bool beginSearchPass(const std::atomic<bool>& running, std::atomic<LinkStatus>& status,
                     const std::atomic<bool>& transportConnected, const LinkClock& clock);
// After a failed pass or a lost instrument: Idle, and 2 s before the next pass.
void idleAndBackOff(const std::atomic<bool>& running, std::atomic<LinkStatus>& status,
                    const LinkClock& clock);

// [SECTION] Input reports

// Filled by the input-report callback inside Device::pump and emptied by the
// link's draining step, both on the link thread; the mutex guards the hand-over
// between them. A sink that holds kMaxReports drops further reports until it is
// drained.
template <size_t SlotBytes> struct HidReportSink {
    static constexpr size_t kMaxReports = 256;
    using Slot = std::array<uint8_t, SlotBytes>;

    std::mutex mutex;
    std::deque<Slot> reports;     // guarded by mutex
    std::deque<uint64_t> lengths; // one per slot: the bytes copied into it
    std::atomic<bool> removed{false};

    // Copies the first SlotBytes of the report into a zeroed slot.
    void add(const uint8_t* report, size_t length) {
        if (!report || length == 0) return;
        const size_t n = length < SlotBytes ? length : SlotBytes;
        std::lock_guard<std::mutex> lock(mutex);
        if (reports.size() >= kMaxReports) return;
        Slot& slot = reports.emplace_back();
        std::memcpy(slot.data(), report, n);
        std::memset(slot.data() + n, 0, SlotBytes - n);
        lengths.push_back(n);
    }
    // Moves every queued report out in one step.
    void takeAll(std::deque<Slot>& outReports, std::deque<uint64_t>& outLengths) {
        outReports.clear();
        outLengths.clear();
        std::lock_guard<std::mutex> lock(mutex);
        outReports.swap(reports);
        outLengths.swap(lengths);
    }
};

// [SECTION] Finding and opening a device

// The attached HID functions with one of the ids, one per USB device: the
// interface with a vendor-defined usage page, else the lowest interface.
std::vector<hid::HidDeviceInfo> hidCandidates(std::span<const UsbId> ids);

// Remembers the open failures a link has reported, so one that repeats pass
// after pass (a missing udev rule, a bridge another program holds) is printed
// once. Link thread only.
class OpenFailureMemory {
  public:
    // True the first time this node fails this way since the last forget().
    bool firstTime(const std::string& node, hid::OpenError error);
    void forget() { seen_.clear(); }

  private:
    std::vector<std::string> seen_;
};

// The node's path fit for a message line.
std::string nodeForMessage(const hid::HidDeviceInfo& device);
// "no permission on /dev/hidraw3; the udev rule 60-mervane-hid.rules grants access"
std::string permissionAdvice(const hid::HidDeviceInfo& device);

// [SECTION] Presence

// A USB product name names the instrument when its upper-case form contains
// one of the fragments; a name of 128 bytes or more is not looked at.
bool productNameMatches(const std::string& name, std::span<const char* const> fragments);
// Some attached USB device has one of the ids, or a product name that matches.
bool usbDevicePresent(std::span<const UsbId> ids, std::span<const char* const> nameFragments);
// Some hidraw node belongs to a device with one of the ids.
bool hidDevicePresent(std::span<const UsbId> ids);

// [SECTION] The shared state

// On connect: nothing stored before counts (MeterState::forgetStoredValues),
// connected, the device type, the identity and the connection label.
void publishLinkIdentity(MeterState& state, DeviceType type, const std::string& identity, const char* label);
// On disconnect: not connected, no type, identity and label empty.
void clearLinkIdentity(MeterState& state);
