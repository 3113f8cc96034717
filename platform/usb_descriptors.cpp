// USB descriptors in their wire format, as a socket instrument sends them.
#include <cstdint>

#include "platform/usb_bus.h"

namespace {

constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigDescriptorType = 2;
constexpr uint8_t kInterfaceDescriptorType = 4;
constexpr uint8_t kEndpointDescriptorType = 5;
// The device descriptor must have exactly this size. For the other three the size is a minimum,
// and extra bytes are stepped over.
constexpr size_t kDeviceDescriptorBytes = 18;
constexpr size_t kConfigHeaderBytes = 9;
constexpr size_t kInterfaceDescriptorBytes = 9;
constexpr size_t kEndpointDescriptorBytes = 7;

// USB sends the low byte first: 0x34 0x12 reads as 0x1234.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The index of the interface that alternate settings of this number belong to,
// in order of first appearance.
size_t interfaceFor(UsbConfigDescriptor& config, uint8_t number) {
    // front() needs at least one setting in every interface; parseConfig keeps that true by adding
    // one right after each call.
    for (size_t i = 0; i < config.interfaces.size(); ++i)
        if (config.interfaces[i].altSettings.front().interfaceNumber == number) return i;
    config.interfaces.emplace_back();
    return config.interfaces.size() - 1;
}

// One configuration descriptor with everything that follows it, length bytes in all.
bool parseConfig(const uint8_t* data, size_t length, UsbConfigDescriptor& out) {
    out = {};
    // The caller has checked that the header's 9 bytes are there.
    out.configurationValue = data[5];
    // Endpoints belong to the alternate setting described last.
    size_t current = SIZE_MAX;
    // Starts behind the header, by the length the header itself gives.
    size_t at = data[0];
    while (at < length) {
        const size_t n = data[at];
        // A length of 0 would never advance the loop, and 1 leaves no room for the type byte read
        // below.
        if (n < 2 || at + n > length) return false;
        const uint8_t* d = data + at;
        if (d[1] == kInterfaceDescriptorType && n >= kInterfaceDescriptorBytes) {
            UsbAltSettingDescriptor alt;
            alt.interfaceNumber = d[2];
            alt.alternateSetting = d[3];
            alt.interfaceClass = d[5];
            alt.interfaceSubClass = d[6];
            alt.interfaceProtocol = d[7];
            current = interfaceFor(out, alt.interfaceNumber);
            out.interfaces[current].altSettings.push_back(std::move(alt));
        } else if (d[1] == kEndpointDescriptorType && n >= kEndpointDescriptorBytes && current != SIZE_MAX) {
            out.interfaces[current].altSettings.back().endpoints.push_back({d[2], d[3]});
        }
        // Unknown types, descriptors that are too short and endpoints ahead of any interface are
        // passed over, not refused.
        at += n;
    }
    return true;
}

} // namespace

// On false, device and configs may already hold what was read before the fault.
bool parseUsbDescriptorSet(const uint8_t* data, size_t length, UsbDeviceDescriptor& device,
                           std::vector<UsbConfigDescriptor>& configs) {
    configs.clear();
    if (length < kDeviceDescriptorBytes || data[0] != kDeviceDescriptorBytes ||
        data[1] != kDeviceDescriptorType)
        return false;
    device.vendorId = le16(data + 8);
    device.productId = le16(data + 10);
    device.numConfigurations = data[17];
    size_t at = kDeviceDescriptorBytes;
    for (uint8_t i = 0; i < device.numConfigurations; ++i) {
        // at never exceeds length, so the subtraction cannot wrap: it starts at 18, checked above,
        // and grows only by totals that fit the rest.
        if (length - at < kConfigHeaderBytes) return false;
        const uint8_t* c = data + at;
        // Covers the header and all that follows it: with a total of 32, the first configuration
        // spans bytes 18 to 49 and the next starts at 50.
        const size_t total = le16(c + 2);
        if (c[0] < kConfigHeaderBytes || c[1] != kConfigDescriptorType || total < c[0] || total > length - at)
            return false;
        UsbConfigDescriptor config;
        if (!parseConfig(c, total, config)) return false;
        configs.push_back(std::move(config));
        at += total;
    }
    return true;
}
