/*
 * Passes bytes between a USB HID host and a simulated meter's serial side. Output reports are
 * unpacked and handed to the meter, whose answers go straight back as input reports; what the
 * meter sends unasked comes through the tick. On a CP2110 neither path carries anything until
 * feature reports have both enabled and configured the UART, and an open clears that state.
 */
#include "sim/unit_bridge_sim.h"

#include <algorithm>
#include <cstring>

#include "links/usb/unit_meter_protocols.h"

namespace sim {

namespace {
constexpr size_t kCh9329ReportBytes = 64;
constexpr size_t kMaxChunk = 63;
constexpr uint8_t kCp2110UartConfig[] = {0x50, 0x00, 0x00, 0x25, 0x80, 0x00, 0x00, 0x03, 0x00}; // 9600 8N1
} // namespace

UnitBridgeSim::UnitBridgeSim(bool ch9329, std::unique_ptr<UartMeter> meter, BridgeOptions options)
    : ch9329_(ch9329), meter_(std::move(meter)), options_(options) {}

void UnitBridgeSim::onOpen(HidSimPort&) {
    enabled_ = configured_ = false;
    meter_->reset();
}

void UnitBridgeSim::onFeature(const uint8_t* report, size_t length, HidSimPort&) {
    if (ch9329_ || length < 2) return;
    if (report[0] == 0x41) enabled_ = report[1] == 0x01;
    // The length is compared first, so memcmp stays within both arrays. Any other configuration
    // clears an earlier good one.
    if (report[0] == 0x50)
        configured_ =
            length == sizeof kCp2110UartConfig && std::memcmp(report, kCp2110UartConfig, length) == 0;
}

void UnitBridgeSim::onOutput(const uint8_t* report, size_t length, HidSimPort& port) {
    Bytes answer;
    if (!ch9329_) {
        // Report number = byte count; a UART that is off or misconfigured passes nothing.
        if (!uartReady() || length < 2 || report[0] != length - 1) return;
        meter_->receive(report + 1, length - 1, answer);
    } else {
        // Report number 0, then 64 bytes.
        if (length != kCh9329ReportBytes + 1 || report[0] != 0) return;
        const uint8_t* data = report + 1;
        // 62 is the most that fits after two leading bytes. 00 06 AB gives at = 1 and six bytes
        // from data[2]; 06 AB gives at = 0 and six from data[1].
        const bool zeroPrefix = data[0] == 0 && data[1] >= 1 && data[1] <= 62;
        if (!zeroPrefix && options_.ch9329ZeroPrefixOnly) return; // a layout this bridge does not speak
        const size_t at = zeroPrefix ? 1 : 0;
        // The cap holds when the length byte claims more than the report carries: 200 with at = 0
        // passes 63 bytes.
        meter_->receive(data + at + 1, std::min<size_t>(data[at], kCh9329ReportBytes - at - 1), answer);
    }
    sendToHost(answer, port);
}

void UnitBridgeSim::onTick(HidSimPort& port, int64_t nowNs) {
    if (!uartReady()) return;
    Bytes out;
    meter_->tick(nowNs, out);
    sendToHost(out, port);
}

void UnitBridgeSim::sendToHost(const Bytes& bytes, HidSimPort& port) {
    if (bytes.empty()) return;
    if (ch9329_ && options_.ch9329Input == Ch9329Input::BareFrames) {
        // One report per meter frame, as the meter wrote it.
        Bytes report(kCh9329ReportBytes, 0);
        std::memcpy(report.data(), bytes.data(), std::min(bytes.size(), kCh9329ReportBytes));
        port.input(report);
        return;
    }
    // A full chunk and its length byte make 64 bytes; an answer of 100 bytes goes out as chunks of
    // 63 and 37.
    for (size_t at = 0; at < bytes.size(); at += kMaxChunk) {
        const size_t n = std::min(kMaxChunk, bytes.size() - at);
        Bytes report;
        if (ch9329_) {
            report.assign(kCh9329ReportBytes, 0);
            report[0] = static_cast<uint8_t>(n);
            std::memcpy(report.data() + 1, bytes.data() + at, n);
        } else {
            report.assign(1 + n, 0);
            report[0] = static_cast<uint8_t>(n);
            std::memcpy(report.data() + 1, bytes.data() + at, n);
        }
        port.input(report);
    }
}

} // namespace sim
