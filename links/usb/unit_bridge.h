// The two USB HID-to-UART bridges that UNI-T meters come with, and how each
// carries the meter's bytes in HID reports. Pure functions over bytes.
//
// CP2110 (Silicon Labs): report number = count of data bytes (1 to 63) both
// ways; set up through feature reports (UART enable, 9600 8N1, FIFO purge).
// CH9329 (WCH): 64-byte output reports with report number 0, the length in
// byte 0 and the bytes after it, or in its second layout a zero, the length
// and the bytes; input reports carry a length byte (byte 0, or byte 1 after a
// zero) or a bare meter frame padded with zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "links/usb/hid_link_common.h"

enum class UnitBridge { Cp2110, Ch9329 };

constexpr UsbId kCp2110Ids{0x10C4, 0xEA80};
constexpr UsbId kCh9329Ids{0x1A86, 0xE429};
constexpr UsbId kUnitBridgeIds[] = {kCp2110Ids, kCh9329Ids};

constexpr size_t kUnitSlotBytes = 128;    // input reports are taken up to this size
constexpr size_t kUnitMaxWriteBytes = 62; // bytes one output report carries
constexpr size_t kCh9329OutputBytes = 64;

// CH9329 for its own ids; every other device is taken for a CP2110.
UnitBridge unitBridgeKind(uint16_t vendorId, uint16_t productId);
const char* unitBridgeLabel(UnitBridge bridge); // "HID-CH9329" or "HID-CP2110"
const char* unitBridgeName(UnitBridge bridge);  // "CH9329" or "CP2110"

// The meter's bytes that one input report (length bytes, at most
// kUnitSlotBytes) carries: copied to out, their count returned (0 when the
// report carries none).
size_t unitBridgeUnwrap(UnitBridge bridge, const uint8_t* report, size_t length, uint8_t* out);

// The output report that carries length bytes (1 to kUnitMaxWriteBytes):
// report number, and its data after the number. False for any other length.
struct UnitOutputReport {
    uint8_t reportId = 0;
    std::array<uint8_t, kCh9329OutputBytes> data{};
    size_t length = 0;
};
bool unitBridgeWrap(UnitBridge bridge, bool ch9329ZeroPrefix, const uint8_t* bytes, size_t length,
                    UnitOutputReport& out);

// The CP2110's set-up: feature reports, each with its number first, and the
// line printed when the bridge refuses it (nullptr: its result is ignored).
struct Cp2110SetupReport {
    std::array<uint8_t, 9> bytes;
    size_t length;
    const char* failure;
};
std::span<const Cp2110SetupReport> cp2110SetupReports();
