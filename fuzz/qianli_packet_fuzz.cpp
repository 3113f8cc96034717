// Qianli packets from arbitrary bytes: the reader either waits for more or
// drops or takes bytes, and the decoders read only inside the payload.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "links/serial/qianli_meter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t window[512];
    // Input past 512 bytes is cut off here, so the scan sees only what fits the window.
    size_t held = std::min(size, sizeof window);
    std::memcpy(window, data, held);
    // Both strings outlive the loop, so the checks after it see what the version packets left in
    // them.
    std::string model;
    std::string serial;
    for (;;) {
        QianliPacket packet;
        size_t used = 0;
        const QianliScan scan = qianli_scan_front(window, held, packet, used);
        if (scan == QianliScan::NeedMore) break;
        // A scan that is neither NeedMore nor Packet discards a single byte, so the next pass
        // looks for a packet one position later and the held count keeps shrinking.
        size_t drop = 1;
        if (scan == QianliScan::Packet) {
            if (used > held || packet.payload + packet.length > window + held) __builtin_trap();
            double volts = 0.0;
            double amps = 0.0;
            if (qianli_decode_measurement(packet, volts, amps) &&
                (!std::isfinite(volts) || volts > 40.0 || amps > 10.0 || volts < 0.0 || amps < 0.0)) {
                __builtin_trap();
            }
            if (qianli_classify(packet) == QianliKind::Information) {
                qianli_decode_version(packet.payload, packet.length, model, serial);
            }
            drop = used;
        }
        // The move has to come after the decoders, because packet.payload points into this window.
        // Source and destination overlap, which memcpy would not allow.
        std::memmove(window, window + drop, held - drop);
        held -= drop;
    }
    for (const char c : model + serial) {
        if (c < 0x20 || c > 0x7E || c == ',') __builtin_trap();
    }
    // The raw input may contain commas of its own, yet the finished id must have exactly three,
    // which keeps it at four fields.
    const std::string id = qianli_make_device_id(
        model, serial, std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64)));
    if (std::count(id.begin(), id.end(), ',') != 3) __builtin_trap();
    return 0;
}
