/*
 * Supplies the steps that a HID link thread strings together: a scaled clock, a search pass that
 * gives way while another link is connected, the choice among attached devices, and the writes
 * that announce or withdraw an instrument in MeterState. Waits are cut into slices of link time so
 * that clearing the running flag ends them early. Device choice and the presence tests ask the HID
 * backend afresh on each call; only the memory of open failures carries over between passes.
 */
#include "links/usb/hid_link_common.h"

#include <algorithm>
#include <cstdio>

#include "base/error_log.h"
#include "model/steady_clock.h"
#include "platform/fd_wait.h"

namespace {
constexpr size_t kMaxProductNameBytes = 127; // the name and its terminating zero fit in 128 bytes
constexpr const char* kUdevRulesFile = "60-mervane-hid.rules";
} // namespace

bool usbIdIn(std::span<const UsbId> ids, uint16_t vendorId, uint16_t productId) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](const UsbId& id) { return id.vendorId == vendorId && id.productId == productId; });
}

// [SECTION] Time

int64_t LinkClock::nowMs() const {
    // Dividing before multiplying makes link time advance in steps of the factor: 1,234,567,890 ns
    // is 1234 ms, which at factor 10 reads 12340, and the next value is 12350.
    return steadyNowNs() / 1'000'000 * speedUp_;
}

std::chrono::milliseconds LinkClock::real(int linkMs) const {
    // Integer division can reach zero: a 100 ms slice at factor 30 becomes 3 ms, but at factor 200
    // it becomes 0 and is raised to 1, so a waiting loop still sleeps instead of spinning.
    const int ms = linkMs / speedUp_;
    return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

void backOff(const std::atomic<bool>& running, int slices, const LinkClock& clock) {
    const int sliceMs = static_cast<int>(clock.real(kBackOffSliceMs).count());
    // The flag is tested before each slice, so a stop waits for one slice at most.
    for (int i = 0; i < slices && running.load(); ++i)
        sleepMs(sliceMs);
}

bool beginSearchPass(const std::atomic<bool>& running, std::atomic<LinkStatus>& status,
                     const std::atomic<bool>& transportConnected, const LinkClock& clock) {
    if (transportConnected.load()) {
        status.store(LinkStatus::Idle);
        // A stop can cut this wait short and the result is still false, so the caller has to test
        // running itself.
        backOff(running, kFlagWaitSlices, clock);
        return false;
    }
    status.store(LinkStatus::Scanning);
    return true;
}

void idleAndBackOff(const std::atomic<bool>& running, std::atomic<LinkStatus>& status,
                    const LinkClock& clock) {
    status.store(LinkStatus::Idle);
    backOff(running, kBackOffSlices, clock);
}

// [SECTION] Finding and opening a device

std::vector<hid::HidDeviceInfo> hidCandidates(std::span<const UsbId> ids) {
    std::vector<hid::HidDeviceInfo> chosen;
    for (hid::HidDeviceInfo& device : hid::backend().hidDevices()) {
        if (!usbIdIn(ids, device.vendorId, device.productId)) continue;
        // Several HID functions of one USB device: the vendor-defined one
        // carries the instrument's reports; otherwise the first interface.
        auto same = std::find_if(chosen.begin(), chosen.end(), [&](const hid::HidDeviceInfo& c) {
            // An empty usbDevice matches nothing; otherwise unrelated devices without one would be
            // merged into a single candidate.
            return !c.usbDevice.empty() && c.usbDevice == device.usbDevice;
        });
        if (same == chosen.end()) {
            chosen.push_back(std::move(device));
            continue;
        }
        const auto rank = [](const hid::HidDeviceInfo& d) {
            // Pairs compare the usage page first: a vendor-defined interface 2 gives (0, 2) and
            // beats (1, 0). A negative interface number counts as 65536, behind the real ones.
            return std::make_pair(d.vendorUsagePage ? 0 : 1,
                                  d.interfaceNumber < 0 ? 1 << 16 : d.interfaceNumber);
        };
        // A tie keeps the earlier entry, and a better one takes over its place in the list.
        if (rank(device) < rank(*same)) *same = std::move(device);
    }
    return chosen;
}

bool OpenFailureMemory::firstTime(const std::string& node, hid::OpenError error) {
    // The error number is part of the key, so a node that fails in a new way is reported again.
    const std::string key = std::to_string(static_cast<int>(error)) + node;
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) return false;
    seen_.push_back(key);
    return true;
}

std::string nodeForMessage(const hid::HidDeviceInfo& device) {
    return printableLine(device.node);
}

std::string permissionAdvice(const hid::HidDeviceInfo& device) {
    return "no permission on " + nodeForMessage(device) + "; the udev rule " + kUdevRulesFile +
           " grants access";
}

// [SECTION] Presence

bool productNameMatches(const std::string& name, std::span<const char* const> fragments) {
    if (name.size() > kMaxProductNameBytes) return false;
    std::string upper = name;
    // Only the name is folded, and only ASCII letters; a fragment containing lower-case letters
    // would never match.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return std::any_of(fragments.begin(), fragments.end(),
                       [&](const char* f) { return upper.find(f) != std::string::npos; });
}

bool usbDevicePresent(std::span<const UsbId> ids, std::span<const char* const> nameFragments) {
    for (const hid::UsbDeviceInfo& device : hid::backend().usbDevices()) {
        if (usbIdIn(ids, device.vendorId, device.productId)) return true;
        if (productNameMatches(device.product, nameFragments)) return true;
    }
    return false;
}

bool hidDevicePresent(std::span<const UsbId> ids) {
    for (const hid::HidDeviceInfo& device : hid::backend().hidDevices())
        if (usbIdIn(ids, device.vendorId, device.productId)) return true;
    return false;
}

// [SECTION] The shared state

void publishLinkIdentity(MeterState& state, DeviceType type, const std::string& identity, const char* label) {
    state.forgetStoredValues(); // what an earlier instrument left is not this one's reading
    state.setDeviceIdAndType(identity, type);
    state.setPortName(label);
    // Set last, so a reader that sees connected finds the identity and label already in place;
    // clearLinkIdentity drops it first for the same reason.
    state.connected.store(true);
}

void clearLinkIdentity(MeterState& state) {
    state.connected.store(false);
    state.setDeviceIdAndType("", DeviceType::Unknown);
    state.setPortName("");
}
