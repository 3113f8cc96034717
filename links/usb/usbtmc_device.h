// The device layer of the USBTMC multimeter link: the search for an instrument
// of the two supported vendors (0xF4EC Siglent SDM meters, 0x5345 UNI-T bench
// meters), opened with a pair of bulk endpoints; a write and a query of SCPI
// text in USBTMC bulk messages; the model names; and the presence test.
//
// Everything but the presence test runs on the USBTMC link's thread, on a
// handle of its own. Messages go to standard error and the error log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/usb_bus.h"

// An open instrument. It owns what it holds: the session (libusb context), the
// device handle and the claimed interface; close() gives them back.
struct MacUsbtmcHandle {
    MacUsbtmcHandle() = default;
    ~MacUsbtmcHandle() { close(); }
    MacUsbtmcHandle(const MacUsbtmcHandle&) = delete;
    MacUsbtmcHandle& operator=(const MacUsbtmcHandle&) = delete;

    // Releases the interface, closes the device and the session; back to a fresh handle.
    void close();

    int kind = 0; // 0 closed, 2 open through the USB layer
    std::unique_ptr<UsbSession> context;
    std::unique_ptr<UsbDeviceHandle> deviceHandle;
    int interfaceNumber = -1;
    uint8_t inEndpoint = 0;
    uint8_t outEndpoint = 0;
    std::string name; // model name for messages; empty when closed
    // Transfers give up within kUsbtmcTransferSliceMs once this turns false (the
    // link's running flag), so a stop never waits for a silent instrument. Null: never.
    const std::atomic<bool>* keepGoing = nullptr;
};

// Transfers are made of slices this long, each followed by a look at keepGoing.
constexpr int kUsbtmcTransferSliceMs = 100;
constexpr int kUsbtmcWriteTimeoutMs = 5000;
constexpr int kUsbtmcReadTimeoutMs = 10000;
// Answers to earlier requests (they came after their read had timed out) or
// noise that one query skips before it gives up.
constexpr int kUsbtmcMaxSkippedReplies = 4;

// What the search remembers from one cycle to the next: the devices whose
// missing permission was already explained.
struct UsbtmcSearchMemory {
    std::set<std::string> deniedNodes;
};

// The search: each device of the two vendors in list order; on each, pass 1
// takes USBTMC-like alternate settings (class 0xFF, or 0xFE with subclass 1, 3
// or 5), pass 2 any; the first claimable alternate setting with a bulk IN and
// a bulk OUT endpoint wins. True with handle open (kind 2, name set); false
// with handle untouched. Prints its own messages.
bool openFirstUsbtmcDevice(MacUsbtmcHandle& handle, UsbBus& bus, UsbtmcSearchMemory& memory);

// Sends text (up to its NUL) as one DEV_DEP_MSG_OUT; uses tag and advances it.
bool usbtmcWrite(MacUsbtmcHandle& handle, uint8_t& tag, const char* text);

// usbtmcWrite(command), then one REQUEST_DEV_DEP_MSG_IN and its answer into
// reply (capacity bytes). -1 on any transfer failure, when no answer to this
// request came, or when the link is stopping; otherwise the number of
// characters left in reply after trimming (0: no text). Answers to earlier
// requests are skipped. The reply is at most 511 characters, NUL-terminated.
int32_t usbtmcQuery(MacUsbtmcHandle& handle, uint8_t& tag, const char* command, char* reply,
                    uint64_t capacity);

// "SDM3065X", "UNI-T DMM", "Siglent USB (PID 0x01AB)", ...; productId -1 when none was read.
std::string modelNameFromVidPid(int32_t vendorId, int32_t productId);

// True when a device of vendor 0xF4EC (preferred) or 0x5345 is attached;
// modelName, when given, is emptied first and on a hit names the device.
// Reads the USB devices that sysfs lists (through the HID layer, which also
// lists them for the HID links' presence tests), opens nothing. Under the test
// socket variable: true while the socket exists (the model is then unknown and
// left empty).
bool siglentUsbtmcPresent(std::string* modelName);

// The bus the link searches: libusb, or the simulated instrument's socket when
// the test variable names one.
std::unique_ptr<UsbBus> usbtmcBusFromEnvironment();
