#include "links/serial/uul_meter.h"

#include "links/serial/avhzy.h"
#include "links/serial/family_common.h"
#include "links/serial/serial_thread.h"
#include "model/uul_json_meter.h"
#include "platform/fd_wait.h"

namespace {

constexpr int kIdentifyMs = 5500;
constexpr int kIdentifySliceMs = 120;
constexpr int kPollMs = 120;
constexpr int kPollSliceMs = 35;
// Receive window: a stream that never forms an object keeps its newest bytes.
constexpr size_t kCompactAt = 3841;
constexpr size_t kCompactKeep = 512;
constexpr size_t kObjectCapacity = 512;

} // namespace

std::string uul_make_device_id(const std::string& portPath) {
    return "2UUL,2UUL - POWERMAC," + avhzy_fallback_serial_from_port(portPath) + ",0";
}

std::string SerialThread::uulDeviceIdForPort(const std::string& portPath) {
    return uul_make_device_id(portPath);
}

namespace {

// Takes every complete object off the front of the window and stores each
// plausible pair; true when at least one was stored.
bool takeObjects(uint8_t* buffer, uint64_t& held, MeterState& state) {
    bool stored = false;
    size_t n = static_cast<size_t>(held);
    char object[kObjectCapacity];
    size_t objectLength = 0;
    while (n > 0) {
        const size_t before = n;
        if (UulJsonMeter::tryConsumeOneJsonObject(buffer, n, object, sizeof object, objectLength)) {
            double current = 0.0;
            double voltage = 0.0;
            if (UulJsonMeter::parseTelemetryFields(object, current, voltage)) {
                state.current = current;
                state.voltage = voltage;
                state.power = voltage * current;
                stored = true;
            }
        } else if (n == before) {
            break; // half an object: wait for more bytes
        }
    }
    held = n;
    return stored;
}

// Listens on the stream, storing every plausible object; with untilStored the
// wait ends at the first one.
template <size_t N, typename Read>
ListenEnd listenForObjects(const std::atomic<bool>& running, int budgetMs, int sliceMs, uint8_t (&window)[N],
                           uint64_t& held, MeterState& state, bool untilStored, bool& stored,
                           Read&& readLink) {
    auto read = [&](int waitMs) {
        return readIntoWindow(window, held, kCompactAt, kCompactKeep, waitMs, readLink);
    };
    auto take = [&](size_t n) {
        held += n;
        if (takeObjects(window, held, state)) stored = true;
        return untilStored && stored;
    };
    return listenFor(running, budgetMs, sliceMs, ReadErrors::End, read, take);
}

} // namespace

bool SerialThread::uulTryIdentify() {
    flushInput(fd);
    uulCount = 0;
    uulActive = false;
    auto readLink = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    bool stored = false;
    if (listenForObjects(running, kIdentifyMs, kIdentifySliceMs, uulBuffer, uulCount, meterState, true,
                         stored, readLink) != ListenEnd::Done) {
        return false;
    }
    const std::string id = uul_make_device_id(meterState.getPortName());
    meterState.setDeviceIdAndType(id, DeviceType::UulPowerMac);
    uulActive = true;
    announceDevice(id, "(2UUL - POWERMAC JSON)");
    return true;
}

bool SerialThread::uulPollOnce() {
    auto readLink = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    bool stored = false;
    // The whole poll time is always used.
    return listenForObjects(running, kPollMs, kPollSliceMs, uulBuffer, uulCount, meterState, false, stored,
                            readLink) != ListenEnd::ReadError &&
           stored;
}
