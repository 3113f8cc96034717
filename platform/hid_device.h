// USB HID devices through the kernel's hidraw nodes: listing the attached USB
// and HID devices from sysfs, opening a node for one process only, sending
// output and feature reports and waiting for input reports.
//
// Listing reads sysfs only and needs no permission on the nodes; it may run on
// any thread. A Device is used by one thread at a time (the link thread that
// opened it). Failures are values: an OpenError, or false with the OS's errno,
// and describe() turns them into a line that names the node and the reason.
//
// A node that is a Unix SOCK_SEQPACKET socket is accepted too: open() connects
// to it. The simulated devices of the tests and of mervane-sim serve such a
// socket, so the whole program can run against them. Over a socket every packet
// the host sends starts with one byte naming its kind (output or feature
// report) followed by exactly what hidraw's write or ioctl would carry; every
// packet the device sends is one input report as hidraw's read delivers it.
// A socket cannot be locked, so its server keeps a file beside it (the node's
// path with kSocketLockSuffix) whose lock open() takes in the node's place;
// without that file open() connects without a lock, and the server is left to
// take one client at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hid {

// A USB device from /sys/bus/usb/devices.
struct UsbDeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string product; // the device's product string, empty when it has none
};

// A hidraw node from /sys/class/hidraw.
struct HidDeviceInfo {
    std::string node; // e.g. /dev/hidraw3
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int interfaceNumber = -1;     // the USB interface the HID function sits on; -1 when unknown
    bool vendorUsagePage = false; // the report descriptor starts in a vendor-defined usage page
    std::string product;          // the USB product string, else the HID name
    std::string usbDevice;        // the USB device's sysfs path: tells one device's interfaces apart
};

enum class OpenError {
    None,
    NotFound,   // the node is gone, or now belongs to another device
    Permission, // EACCES/EPERM: the user may not open the node
    Busy,       // another process holds the node's lock
    Other,
};

// The first byte of every packet the host sends to a socket node.
enum class SocketPacket : uint8_t { Output = 0x01, Feature = 0x02 };
// The file beside a socket node that carries its lock.
constexpr const char* kSocketLockSuffix = ".lock";

using ReportHandler = std::function<void(const uint8_t* report, size_t length)>;

class Device {
  public:
    virtual ~Device() = default;
    // Sends reportId followed by len bytes as one output report. False with
    // *err set (ENODEV once the device is gone).
    virtual bool writeOutput(uint8_t reportId, const uint8_t* data, size_t len, int* err) = 0;
    // Sends a feature report; withId[0] is its report number.
    virtual bool setFeature(const uint8_t* withId, size_t len, int* err) = 0;
    // Waits up to slice for input reports and calls onReport for each, in
    // order, on the calling thread. With firstOnly it returns as soon as one
    // wake-up has delivered reports (all that were waiting by then). False
    // once the device is gone (hang-up, EIO, ENODEV, end of stream); reports
    // that arrived before that are delivered first.
    virtual bool pump(std::chrono::milliseconds slice, bool firstOnly, const ReportHandler& onReport) = 0;
    virtual const HidDeviceInfo& info() const = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::vector<UsbDeviceInfo> usbDevices() = 0;
    // In a stable order: by node number.
    virtual std::vector<HidDeviceInfo> hidDevices() = 0;
    // Opens the node read-write, non-blocking and close-on-exec, and takes its
    // exclusive advisory lock without waiting (Busy when another process holds
    // it). nullptr with *error and *err (errno) set on failure.
    virtual std::unique_ptr<Device> open(const HidDeviceInfo& device, OpenError* error, int* err) = 0;
};

// The hidraw backend over a sysfs tree and a folder of device nodes.
std::unique_ptr<Backend> makeHidrawBackend(const std::string& sysRoot, const std::string& devRoot);

// The backend the program uses: hidraw over /sys and /dev, or over the folders
// that the test variables name (base/test_hooks.h). Created on first use.
Backend& backend();

// "open /dev/hidraw3: Permission denied" and the like.
std::string describe(const char* operation, const std::string& node, int err);

// [SECTION] Test hooks
// Replaces the backend until called again with nullptr (which restores the
// default). Not while another thread may be using the backend.
void setBackendForTesting(Backend* backend);
// A device on fd as open() makes one on a hidraw node; the device owns fd. For
// descriptors that behave as the kernel's nodes do where a socket cannot, such
// as a pipe whose writer has gone: a hang-up with nothing left to read.
std::unique_ptr<Device> deviceOnDescriptorForTesting(int fd, const HidDeviceInfo& info);

} // namespace hid
