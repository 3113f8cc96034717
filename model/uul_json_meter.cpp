#include "model/uul_json_meter.h"

#include "model/byte_window.h"

#include <cmath>
#include <cstring>

#include "base/number_text.h"
#include "model/steady_clock.h"
#include "platform/fd_read.h"

namespace {

constexpr char kCurrentKey[] = "\"current\"";
constexpr char kVoltageKey[] = "\"voltage\"";

// What a USB-C power meter can plausibly report; anything else is a different
// JSON stream that happens to use the same member names.
constexpr double kMaxCurrentMagnitudeA = 120.0;
constexpr double kMinVoltageV = -1.0;
constexpr double kMaxVoltageV = 100.0;

constexpr int kDefaultSliceMs = 100;
constexpr size_t kProbeHoldBytes = 2048;
constexpr size_t kProbeTrimAboveBytes = 1920; // then keep only the newest kProbeKeepBytes
constexpr size_t kProbeKeepBytes = 512;
constexpr size_t kProbeMaxObjectChars = 511;

bool isJsonSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Given data that starts with "{", the length of the object up to and including
// the "}" that closes it, or 0 when the data ends first. Braces inside strings
// do not count; inside a string a backslash makes the next byte ordinary.
size_t objectLength(const uint8_t* data, size_t length) {
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = data[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return i + 1;
        }
    }
    return 0;
}

// Where the value of the first quoted key starts: after the next ":" and its
// blanks and tabs. Null when the key or the colon is missing.
const char* valueOf(const char* text, const char* key) {
    const char* at = std::strstr(text, key);
    if (!at) return nullptr;
    const char* value = std::strchr(at + std::strlen(key), ':');
    if (!value) return nullptr;
    ++value;
    while (*value == ' ' || *value == '\t') ++value;
    return value;
}

// Writes what the conversion gives; true when at least one character was used.
bool readNumber(const char* start, double& out) {
    char* end = nullptr;
    out = cStrtod(start, &end);
    return end != start;
}

bool plausible(double current, double voltage) {
    return std::isfinite(current) && std::isfinite(voltage) && std::fabs(current) <= kMaxCurrentMagnitudeA &&
           voltage >= kMinVoltageV && voltage <= kMaxVoltageV;
}

// One pass of the probe over what it holds: true at the first plausible object.
// Stops at anything that cannot be judged yet (an unfinished object) or that
// is not a reading; those bytes are looked at again after the next read.
bool heldBytesShowMeter(const uint8_t* held, size_t count) {
    size_t pos = 0;
    while (pos < count) {
        const void* brace = std::memchr(held + pos, '{', count - pos);
        if (!brace) return false;
        pos = static_cast<size_t>(static_cast<const uint8_t*>(brace) - held);
        const size_t n = objectLength(held + pos, count - pos);
        if (n == 0 || n > kProbeMaxObjectChars) return false;
        char object[kProbeMaxObjectChars + 1];
        std::memcpy(object, held + pos, n);
        object[n] = '\0';
        if (!UulJsonMeter::jsonHasCurrentVoltageKeys(object)) return false;
        double current = 0.0;
        double voltage = 0.0;
        if (UulJsonMeter::parseTelemetryFields(object, current, voltage)) return true;
        pos += n;
    }
    return false;
}

} // namespace

void UulJsonMeter::stripLeadingWs(uint8_t* buffer, size_t& length) {
    size_t n = 0;
    while (n < length && isJsonSpace(buffer[n])) ++n;
    dropFront(buffer, length, n);
}

bool UulJsonMeter::jsonHasCurrentVoltageKeys(const char* text) {
    return text && std::strstr(text, kCurrentKey) && std::strstr(text, kVoltageKey);
}

bool UulJsonMeter::parseTelemetryFields(const char* text, double& current, double& voltage) {
    if (!text) return false;
    const char* currentText = valueOf(text, kCurrentKey);
    const char* voltageText = valueOf(text, kVoltageKey);
    if (!currentText || !voltageText) return false;
    const bool currentRead = readNumber(currentText, current);
    const bool voltageRead = readNumber(voltageText, voltage);
    return currentRead && voltageRead && plausible(current, voltage);
}

bool UulJsonMeter::tryConsumeOneJsonObject(uint8_t* buffer, size_t& length, char* out, size_t capacity,
                                           size_t& outLength) {
    if (!buffer || length == 0) return false;
    stripLeadingWs(buffer, length);
    if (length == 0) return false;
    if (buffer[0] != '{') {
        const void* brace = std::memchr(buffer, '{', length);
        if (!brace) {
            length = 0;
            return false;
        }
        dropFront(buffer, length, static_cast<size_t>(static_cast<const uint8_t*>(brace) - buffer));
    }
    const size_t n = objectLength(buffer, length);
    if (n == 0) return false; // unfinished: keep it for more data
    if (out && n < capacity) {
        std::memcpy(out, buffer, n);
        out[n] = '\0';
        outLength = n;
        if (jsonHasCurrentVoltageKeys(out)) {
            dropFront(buffer, length, n);
            return true;
        }
    }
    // Too long or not a reading: give up only this "{", so an object nested
    // inside it is found on the next call.
    dropFront(buffer, length, 1);
    return false;
}

bool UulJsonMeter::probeUnixFd(int fd, int budgetMs, int sliceMs) {
    const int slice = sliceMs < 1 ? kDefaultSliceMs : sliceMs;
    if (fd < 0 || budgetMs <= 0) return false;
    const int64_t startNs = steadyNowNs();
    const int64_t budgetNs = static_cast<int64_t>(budgetMs) * 1000000;
    uint8_t held[kProbeHoldBytes];
    size_t count = 0;
    do {
        if (count > kProbeTrimAboveBytes) dropFront(held, count, count - kProbeKeepBytes);
        const long got = readWithin(fd, held + count, sizeof held - count, slice);
        if (got < 0) return false;
        count += static_cast<size_t>(got);
        if (heldBytesShowMeter(held, count)) return true;
    } while (steadyNowNs() - startNs < budgetNs);
    return false;
}
