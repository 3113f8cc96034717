#include "links/usb/unit_bridge.h"

#include <algorithm>
#include <cstring>

#include "links/usb/unit_meter_protocols.h"

namespace {

constexpr size_t kMaxLengthByte = 63;

constexpr Cp2110SetupReport kCp2110Setup[] = {
    {{0x41, 0x01}, 2, "[UNI-T] CP2110 UART enable (0x41) failed"},
    // 9600 baud (32-bit big-endian), no parity, no flow control, 8 data bits, 1 stop bit.
    {{0x50, 0x00, 0x00, 0x25, 0x80, 0x00, 0x00, 0x03, 0x00}, 9, "[UNI-T] CP2110 UART config (0x50) failed"},
    {{0x43, 0x03}, 2, nullptr}, // purge both FIFOs
};

// A bare frame on a CH9329: where the meter's bytes end. Its zero padding is
// cut, but never into a frame whose header and checksum say it is longer:
// a little-endian checksum whose high byte is 00 (every 0.0 reading of a
// UT8804E) ends in a zero that belongs to the frame.
size_t bareFrameEnd(const uint8_t* report, size_t length) {
    size_t frameEnd = 0;
    for (size_t total : {length >= 3 ? static_cast<size_t>(report[2]) + 3 : 0,
                         length >= 4 ? static_cast<size_t>(report[2] | (report[3] << 8)) + 4 : 0}) {
        if (total > length || total <= frameEnd) continue;
        if (unitShortFrameValid(report, total) || unitLongFrameValid(report, total)) frameEnd = total;
    }
    if (frameEnd == 0) return length; // not one whole frame: keep all of it
    size_t end = length;
    while (end > frameEnd && report[end - 1] == 0)
        --end;
    return end;
}

} // namespace

UnitBridge unitBridgeKind(uint16_t vendorId, uint16_t productId) {
    return vendorId == kCh9329Ids.vendorId && productId == kCh9329Ids.productId ? UnitBridge::Ch9329
                                                                                : UnitBridge::Cp2110;
}

const char* unitBridgeLabel(UnitBridge bridge) {
    return bridge == UnitBridge::Ch9329 ? "HID-CH9329" : "HID-CP2110";
}

const char* unitBridgeName(UnitBridge bridge) {
    return bridge == UnitBridge::Ch9329 ? "CH9329" : "CP2110";
}

size_t unitBridgeUnwrap(UnitBridge bridge, const uint8_t* report, size_t length, uint8_t* out) {
    length = std::min(length, kUnitSlotBytes);
    size_t from = 0, count = 0;
    if (bridge == UnitBridge::Cp2110) {
        if (length < 2 || report[0] == 0 || report[0] > kMaxLengthByte) return 0;
        from = 1;
        count = std::min<size_t>(report[0], length - 1);
    } else if (length >= 2 && report[0] == 0xAB && report[1] == 0xCD) {
        count = bareFrameEnd(report, length);
    } else {
        const size_t at =
            length > 2 && report[0] == 0x00 && report[1] >= 1 && report[1] <= kMaxLengthByte ? 1 : 0;
        if (length == 0 || report[at] == 0 || report[at] > kMaxLengthByte) return 0;
        from = at + 1;
        count = std::min<size_t>(report[at], length - from);
    }
    std::memcpy(out, report + from, count);
    return count;
}

bool unitBridgeWrap(UnitBridge bridge, bool ch9329ZeroPrefix, const uint8_t* bytes, size_t length,
                    UnitOutputReport& out) {
    if (length < 1 || length > kUnitMaxWriteBytes) return false;
    out.data.fill(0);
    if (bridge == UnitBridge::Cp2110) {
        out.reportId = static_cast<uint8_t>(length);
        std::memcpy(out.data.data(), bytes, length);
        out.length = length;
        return true;
    }
    out.reportId = 0;
    const size_t at = ch9329ZeroPrefix ? 1 : 0;
    out.data[at] = static_cast<uint8_t>(length);
    std::memcpy(out.data.data() + at + 1, bytes, length);
    out.length = kCh9329OutputBytes;
    return true;
}

std::span<const Cp2110SetupReport> cp2110SetupReports() {
    return kCp2110Setup;
}
