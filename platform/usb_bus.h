// USB devices for the USBTMC link: the devices on the bus with their
// descriptors, opening one, choosing its configuration, claiming an interface,
// and bulk transfers on its endpoints. The real backend is libusb-1.0; a second
// backend reaches a simulated instrument through a Unix socket (chosen by a
// variable for tests), and tests bring backends of their own.
//
// Results are libusb's error numbers (0 success, negative failure) whatever the
// backend, so messages name them with usbErrorName. One thread uses a session
// and everything opened through it; a bus object may open sessions on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usb {
constexpr int kSuccess = 0;
constexpr int kErrorIo = -1;
constexpr int kErrorAccess = -3;
constexpr int kErrorNoDevice = -4;
constexpr int kErrorNotFound = -5;
constexpr int kErrorBusy = -6;
constexpr int kErrorTimeout = -7;
constexpr int kErrorOverflow = -8;
constexpr int kErrorPipe = -9;
constexpr int kErrorInterrupted = -10;
constexpr int kErrorOther = -99;

constexpr uint8_t kEndpointIn = 0x80;       // direction bit of an endpoint address
constexpr uint8_t kTransferTypeMask = 0x03; // of an endpoint's attributes
constexpr uint8_t kTransferTypeBulk = 0x02;
} // namespace usb

// libusb's name of a result, e.g. "LIBUSB_ERROR_BUSY".
const char* usbErrorName(int code);

struct UsbEndpointDescriptor {
    uint8_t address = 0;    // bit 7 set: IN
    uint8_t attributes = 0; // transfer type in bits 0-1
};

struct UsbAltSettingDescriptor {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<UsbEndpointDescriptor> endpoints;
};

struct UsbInterfaceDescriptor {
    std::vector<UsbAltSettingDescriptor> altSettings;
};

struct UsbConfigDescriptor {
    uint8_t configurationValue = 0;
    std::vector<UsbInterfaceDescriptor> interfaces;
};

struct UsbDeviceDescriptor {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t numConfigurations = 0;
};

// An opened device. Destroying it closes the device; release what was claimed first.
class UsbDeviceHandle {
  public:
    virtual ~UsbDeviceHandle() = default;
    virtual int getConfiguration(int& value) = 0; // the active configuration's value (0: unconfigured)
    virtual int setConfiguration(int value) = 0;
    virtual int claimInterface(int number) = 0; // a kernel driver that holds it is detached first
    virtual int releaseInterface(int number) = 0;
    virtual int setInterfaceAltSetting(int number, int alternateSetting) = 0;
    // One bulk transfer on endpoint (IN when bit 7 is set) of at most timeoutMs.
    // transferred counts the bytes moved, also when the transfer timed out.
    virtual int bulkTransfer(uint8_t endpoint, uint8_t* data, size_t length, int timeoutMs,
                             size_t& transferred) = 0;
};

// One look at the bus (a libusb context): the device list, taken once, and
// what is opened from it. Handles opened through a session must be destroyed
// before it.
constexpr int kListWaitSliceMs = 50;

class UsbSession {
  public:
    virtual ~UsbSession() = default;
    // Takes the device list; the number of devices, or a negative result. A
    // backend that has to wait for its devices gives up with kErrorInterrupted
    // within kListWaitSliceMs once keepGoing (when not null) turns false.
    virtual int listDevices(const std::atomic<bool>* keepGoing) = 0;
    virtual int deviceDescriptor(size_t index, UsbDeviceDescriptor& out) = 0;
    virtual int configDescriptor(size_t index, uint8_t configIndex, UsbConfigDescriptor& out) = 0;
    // Where the device lives, for messages: "/dev/bus/usb/001/004".
    virtual std::string deviceNode(size_t index) = 0;
    virtual int open(size_t index, std::unique_ptr<UsbDeviceHandle>& out) = 0;
    // Lets go of the list; opened handles stay usable.
    virtual void freeDeviceList() = 0;
};

class UsbBus {
  public:
    virtual ~UsbBus() = default;
    virtual int openSession(std::unique_ptr<UsbSession>& out) = 0;
};

// The system's USB through libusb-1.0. Opening a device asks libusb to detach
// the kernel's usbtmc driver from an interface as it is claimed (and to give it
// back on release); without that every claim fails with LIBUSB_ERROR_BUSY.
std::unique_ptr<UsbBus> makeLibusbBus();

// A simulated instrument behind a Unix socket (SOCK_SEQPACKET) at path. Each
// session connects anew; the first packet the instrument sends is its device
// descriptor followed by its configuration descriptors (USB wire format); then
// every packet either way is one bulk transfer. No socket, or nothing
// listening: a bus without devices.
std::unique_ptr<UsbBus> makeSocketUsbBus(const std::string& path);

// The descriptors of a socket instrument's first packet; false when they do not
// hold a device descriptor and whole configuration descriptors.
bool parseUsbDescriptorSet(const uint8_t* data, size_t length, UsbDeviceDescriptor& device,
                           std::vector<UsbConfigDescriptor>& configs);
