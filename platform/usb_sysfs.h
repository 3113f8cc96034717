// The USB devices the kernel lists in sysfs, read without opening any device
// node: cheap enough for the presence thread's passes. Any thread; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kSysfsUsbDevicesDir = "/sys/bus/usb/devices";

struct UsbSysfsDevice {
    std::string name; // the entry's name, e.g. "1-1.4"
    uint16_t vendorId = 0;
    int32_t productId = -1; // -1 when idProduct cannot be read
};

// The entries of root (kSysfsUsbDevicesDir, or a test's folder) that carry an
// idVendor file (interfaces and other entries do not), by name in byte order.
// A folder that cannot be listed, and an idVendor that is not a hexadecimal
// number, count as no device.
std::vector<UsbSysfsDevice> listUsbDevicesInSysfs(const std::string& root);
