/*
 * Recognises a meter by listening to its labelled text lines and turns those lines into voltage,
 * current and power. The link's identification, its polling and the static port probe all end in
 * mbm_process_text_line, which finds the label, reads the number after it where one is needed, and
 * updates a meter state, a progress record or both, whichever it is given. Identification and the
 * probe gather text in a local accumulator until the progress is complete, while polling keeps an
 * unfinished line in the link's own buffer from one call to the next.
 */
#include "links/serial/mbm_meter.h"

#include <cmath>
#include <cstring>
#include <strings.h>

#include "links/serial/avhzy.h"
#include "links/serial/family_common.h"
#include "links/serial/serial_thread.h"
#include "base/number_text.h"
#include "platform/fd_read.h"
#include "platform/fd_wait.h"

namespace {

constexpr int kIdentifyMs = 4000;
constexpr int kIdentifySliceMs = 80;
constexpr size_t kIdentifyReadBytes = 384;
// Complete lines are taken out after every read, so only text that goes on without an LF can grow
// to this limit.
constexpr size_t kAccumulatorMax = 8192;
constexpr size_t kAccumulatorKeep = 4096;
constexpr int kPollReads = 48;
constexpr int kPollFirstWaitMs = 5;
constexpr size_t kPollReadBytes = 1024;
constexpr int kProbeSliceMs = 50;
constexpr size_t kProbeReadBytes = 320;

enum class Quantity { Address, Voltage, Current, Power };

struct Label {
    const char* text;
    bool word; // a word label must be followed by a blank, TAB, ':' or the end
    Quantity quantity;
};

// Tested in this order.
constexpr Label kLabels[] = {
    {"Adresse", true, Quantity::Address}, {"Spannung", true, Quantity::Voltage},
    {"U:", false, Quantity::Voltage},     {"Strom", true, Quantity::Current},
    {"I:", false, Quantity::Current},     {"Leistung", true, Quantity::Power},
    {"P:", false, Quantity::Power},
};

// Compares without regard to case, at the start of text only. Reading text[n] is in bounds because
// n characters have just matched, so it is at worst the terminator. "Spannung: 12.50 V" matches
// with length 8; a longer word that merely begins with "Strom" is passed over. labelLength is set
// only on a match.
const Label* matchLabel(const char* text, size_t& labelLength) {
    for (const Label& label : kLabels) {
        const size_t n = std::strlen(label.text);
        if (::strncasecmp(text, label.text, n) != 0) continue;
        if (label.word) {
            const char next = text[n];
            if (next != '\0' && next != ' ' && next != '\t' && next != ':') continue;
        }
        labelLength = n;
        return &label;
    }
    return nullptr;
}

// Says only that a conversion is worth trying: a lone '-' or the 'E' of a word passes this test
// and is then rejected by the conversion.
bool startsNumber(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

// The first finite number after the label; characters that start none are
// passed over, and so is a number that is not finite.
bool firstFiniteNumber(const char* p, double& value) {
    while (*p == ' ' || (static_cast<unsigned char>(*p) < 0x20 && *p != '\0') || *p == 0x7F)
        ++p;
    while (*p != '\0') {
        if (!startsNumber(*p)) {
            ++p;
            continue;
        }
        char* end = nullptr;
        const double v = cStrtod(p, &end);
        // Nothing was converted, so step over one character; without this step the loop would stay
        // on the same one for ever.
        if (end == p) {
            ++p;
            continue;
        }
        if (std::isfinite(v)) {
            value = v;
            return true;
        }
        // Skip the whole non-finite number, so that its remaining digits are not read as a new
        // value.
        p = end;
    }
    return false;
}

// The meter prints any number it likes; a product that overflows must not
// reach the window as a reading.
void storePower(MeterState& state, double watts) {
    if (std::isfinite(watts)) state.power = watts;
}

void trimLineEnd(char* line) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\t' || line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' '))
        --n;
    line[n] = '\0';
}

// A line of the identification text: trailing blanks and CR stripped, too long
// ones skipped. True when the progress became complete.
bool takeIdentifyLine(std::string& line, MeterState* state, MbmIdProgress& progress) {
    trimTrailing(line, " \r");
    if (line.size() > kMbmMaxLineChars) return false;
    // The result is not needed here: a recognised line may still leave the progress incomplete,
    // for instance a voltage without a current.
    mbm_process_text_line(line.data(), state, &progress);
    return progress.complete();
}

} // namespace

std::string mbm_make_device_id(const std::string& portPath) {
    return "MBM,Main Board Medic," + avhzy_fallback_serial_from_port(portPath) + ",0";
}

std::string SerialThread::mbmDeviceIdForPort(const std::string& portPath) {
    return mbm_make_device_id(portPath);
}

bool mbm_process_text_line(char* line, MeterState* state, MbmIdProgress* progress) {
    if (!line) return false;
    trimLineEnd(line);
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '\0') return false;
    size_t labelLength = 0;
    const Label* label = matchLabel(p, labelLength);
    if (!label) return false;
    // An address line is accepted on its label alone; its number is not read and the state stays
    // as it was.
    if (label->quantity == Quantity::Address) {
        if (progress) progress->sawAddress = true;
        return true;
    }
    double value = 0.0;
    // Leaves before the progress is marked, so a label without a usable number does not count
    // towards identification.
    if (!firstFiniteNumber(p + labelLength, value)) return false;
    switch (label->quantity) {
    case Quantity::Voltage:
        if (progress) progress->sawVoltage = true;
        if (state) {
            state->voltage = value;
            // Power is derived from the other quantity's latest value: 12.5 V with a stored 0.25 A
            // gives 3.125 W, until a power line saying 3.12 replaces it.
            storePower(*state, value * state->current.load());
        }
        break;
    case Quantity::Current:
        if (progress) progress->sawCurrent = true;
        // Negative currents are stored as zero, and the clamp comes first so that the derived
        // power uses the same value.
        if (value < 0.0) value = 0.0;
        if (state) {
            state->current = value;
            storePower(*state, value * state->voltage.load());
        }
        break;
    case Quantity::Power:
        // Taken as printed, sign included. No progress is marked, so power lines alone never
        // identify the meter.
        if (state) state->power = value;
        break;
    case Quantity::Address:
        break;
    }
    return true;
}

bool SerialThread::mbmTryIdentify() {
    flushInput(fd);
    mbmActive = false;
    // Forget any half line from earlier polling, or it would be joined to the first bytes of the
    // next poll.
    mbmLineLength = 0;
    MbmIdProgress progress;
    auto read = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    auto onLine = [&](std::string& line) { return takeIdentifyLine(line, &meterState, progress); };
    // There is no marker text, so only a complete progress gives Done; running out of time, a stop
    // and a read error all count as not found. Values seen on the way are already in meterState.
    if (listenForLines<kIdentifyReadBytes>(running, kIdentifyMs, kIdentifySliceMs, kAccumulatorMax,
                                           kAccumulatorKeep, nullptr, read, onLine) != ListenEnd::Done) {
        return false;
    }
    const std::string id = mbm_make_device_id(meterState.getPortName());
    meterState.setDeviceIdAndType(id, DeviceType::MbmMeter);
    mbmActive = true;
    announceDevice(id, "(MBM Meter \xE2\x80\x94 INA260 text)");
    return true;
}

bool SerialThread::mbmPollOnce() {
    auto read = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readDataWhileRunning(buffer, capacity, waitMs);
    };
    return pollLines<kPollReadBytes>(
        kPollReads, kPollFirstWaitMs, read, mbmLine, mbmLineLength, kMbmMaxLineChars, meterState.rxErrorCount,
        [&](char* line, size_t) { return mbm_process_text_line(line, &meterState, nullptr); });
}

bool SerialThread::probeMbmMeterUnixFd(int fd, int budgetMs) {
    flushBoth(fd);
    if (budgetMs <= 0) return false;
    // The probe has no stop flag to watch, so a constant true one leaves the budget, a read error
    // or success to end the wait.
    const std::atomic<bool> always{true};
    MbmIdProgress progress;
    auto read = [&](uint8_t* buffer, size_t capacity, int waitMs) {
        return readWithin(fd, buffer, capacity, waitMs);
    };
    auto onLine = [&](std::string& line) { return takeIdentifyLine(line, nullptr, progress); };
    return listenForLines<kProbeReadBytes>(always, budgetMs, kProbeSliceMs, kAccumulatorMax, kAccumulatorKeep,
                                           nullptr, read, onLine) == ListenEnd::Done;
}
