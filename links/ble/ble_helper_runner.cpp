#include "links/ble/ble_helper_runner.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/error_log.h"
#include "base/number_text.h"
#include "model/steady_clock.h"
#include "platform/app_paths.h"

namespace {

constexpr const char* kHelperProgramName = "mervane-ble-helper";
constexpr size_t kReadChunkBytes = 4096;

// Texts the window shows as the link's last error. Those for the adapter name
// what a Linux user checks: the adapter's power, the Bluetooth service, the
// bus policy.
constexpr const char* kNotFoundText = "Mervane BLE Helper app not found beside Mervane or in libexec/mervane.";
constexpr const char* kNotExecutableText = "Mervane BLE Helper executable not found.";
constexpr const char* kLaunchFailedText = "Failed to start BLE helper.";
constexpr const char* kUnauthorizedText =
    "Bluetooth denied. The system bus policy does not let your user use BlueZ (org.bluez).";
constexpr const char* kOffText = "Bluetooth is off. Turn the Bluetooth adapter on (e.g. bluetoothctl power on).";
constexpr const char* kResettingText = "Bluetooth resetting; try again in a moment.";
constexpr const char* kUnavailableText =
    "Bluetooth not available. No Bluetooth adapter, or the Bluetooth service (bluetoothd) is not running.";
constexpr const char* kExitedText = "BLE helper exited. Enable BLE again to retry.";

std::mutex testPathMutex;
std::string testHelperPath; // guarded by testPathMutex

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::vector<std::string> splitAtBlanks(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t blank = text.find(' ', start);
        parts.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) return parts;
        start = blank + 1;
    }
}

// The leading whole number of a text, 0 when there is none.
int32_t leadingInt(const std::string& text) {
    char* end = nullptr;
    const long v = cStrtol(text.c_str(), &end, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

void report(const BleLineTargets& t, const char* text) {
    if (t.reportError && t.errorContext) t.reportError(t.errorContext, text);
}

// A disconnection or an adapter error: nothing is connected any more.
void resetConnection(const BleLineTargets& t) {
    if (t.transportConnected) t.transportConnected->exchange(false);
    if (t.status) t.status->store(LinkStatus::Idle);
    if (t.state) {
        t.state->connected.store(false);
        t.state->setDeviceIdAndType("", DeviceType::Unknown);
        t.state->setPortName("");
    }
}

const char* adapterErrorText(const std::string& word) {
    if (word == "error_unauthorized") return kUnauthorizedText;
    if (word == "error_off") return kOffText;
    if (word == "error_resetting") return kResettingText;
    return kUnavailableText;
}

void processStatus(const std::string& word, const BleLineTargets& t) {
    if (word == "scanning") {
        if (t.status) t.status->store(LinkStatus::Scanning);
    } else if (word == "connected") {
        // Whatever kept us from a meter before (the adapter off, resetting) is
        // over now; cleared first, so the window never shows it beside
        // "Connected".
        report(t, "");
        if (t.transportConnected) t.transportConnected->exchange(true);
        if (t.status) t.status->store(LinkStatus::Connected);
        if (t.state) {
            t.state->connected.store(true);
            t.state->deviceType.store(DeviceType::BleMeter);
        }
    } else if (word == "disconnected") {
        resetConnection(t);
    } else if (startsWith(word, "error_")) {
        resetConnection(t);
        report(t, adapterErrorText(word));
    }
    // Any other word ("starting") changes nothing.
}

void processValue(const std::string& fields, const BleLineTargets& t) {
    const std::vector<std::string> parts = splitAtBlanks(fields);
    if (parts.size() < 2) return;
    const auto mode = static_cast<MeterMode>(leadingInt(parts[0]));
    const double value = cStrtod(parts[1].c_str(), nullptr);
    if (t.state) {
        t.state->mode.store(mode);
        t.state->lastValue.store(value);
        t.state->sampleCount.fetch_add(1);
    }
    if (t.queue) {
        MeasurementData reading;
        reading.value = value;
        reading.timestampNs = steadyNowNs();
        reading.mode = mode;
        reading.valid = true;
        t.queue->enqueue(reading); // a full queue drops it
    }
}

} // namespace

// [SECTION] Lines

bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

void processHelperLine(const std::string& raw, const BleLineTargets& t) {
    const std::string line = trimmed(raw);
    if (line.empty()) return;
    if (startsWith(line, "STATUS ")) {
        processStatus(line.substr(7), t);
    } else if (startsWith(line, "DEVICE ")) {
        if (!t.state) return;
        // The helper names the meter directly before it says "connected": the
        // identity and its type are published together, so the window never
        // pairs this meter with another device's type.
        t.state->setDeviceIdAndType(line.substr(7) + " (BLE)", DeviceType::BleMeter);
        t.state->setPortName("BLE");
    } else if (startsWith(line, "VALUE ")) {
        processValue(line.substr(6), t);
    }
}

void setBleHelperPathForTesting(const std::string& path) {
    std::lock_guard<std::mutex> lock(testPathMutex);
    testHelperPath = path;
}

// [SECTION] The helper process

BLEHelperRunner::BLEHelperRunner(MeterState& s, MeasurementQueue& q, std::atomic<bool>& r,
                                 std::atomic<LinkStatus>& st, std::atomic<bool>& flag)
    : state(s), queue(q), running(r), status(st), transportConnected(flag) {}

void BLEHelperRunner::reportError(const char* text) const {
    if (errorCallback && errorContext) errorCallback(errorContext, text);
}

bool BLEHelperRunner::prepareHelper(BleErrorCallback callback, void* context) {
    errorCallback = callback;
    errorContext = context;
    std::vector<std::string> candidates;
    {
        std::lock_guard<std::mutex> lock(testPathMutex);
        if (!testHelperPath.empty()) candidates.push_back(testHelperPath);
    }
    if (candidates.empty()) candidates = helperProgramCandidates(kHelperProgramName);

    struct stat st {};
    for (const std::string& path : candidates) {
        if (::stat(path.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
            printErr("[BLE] Helper executable not found");
            reportError(kNotExecutableText);
            return false;
        }
        helperPath = path;
        return true;
    }
    std::string places;
    for (const std::string& path : candidates) places += (places.empty() ? "" : " or ") + path;
    printErr("[BLE] Helper app not found at " + places);
    reportError(kNotFoundText);
    return false;
}

bool BLEHelperRunner::launchPreparedHelper() {
    // The child works in the folder that holds it.
    const size_t slash = helperPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : helperPath.substr(0, slash);
    SpawnOptions options;
    options.output = ChildOutput::Pipe;
    options.errors = ChildOutput::Discard;
    options.searchPath = false;
    options.workingDirectory = folder;
    std::string error;
    if (!child.start({helperPath}, options, error)) {
        printErr("[BLE] Failed to launch helper: " + (error.empty() ? std::string("?") : error));
        reportError(kLaunchFailedText);
        return false;
    }
    return true;
}

void BLEHelperRunner::readLoop() {
    const BleLineTargets targets{&state, &queue, &status, &transportConnected, errorCallback, errorContext};
    HelperLineSplitter splitter;
    char chunk[kReadChunkBytes];
    // Lines take effect only while the link runs: after a stop the helper's
    // last words must not raise the flag or change the state again.
    auto onLine = [&](const std::string& line) {
        if (running.load()) processHelperLine(line, targets);
    };
    for (;;) {
        const ChildProcess::Wake wake = child.waitOutputOrExit();
        if (wake == ChildProcess::Wake::Output) {
            const ssize_t n = ::read(child.outputFd(), chunk, sizeof chunk);
            if (n > 0) {
                splitter.feed(chunk, static_cast<size_t>(n), onLine);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End of output. A helper that closed it may still be running:
            // wait for its exit (a stop ends it the hard way if need be).
            child.waitExit(-1);
            break;
        }
        if (wake == ChildProcess::Wake::Exited) {
            // What it wrote before it ended is still in the pipe; its last
            // line without a line feed is dropped.
            for (;;) {
                const ssize_t n = ::read(child.outputFd(), chunk, sizeof chunk);
                if (n <= 0) break;
                splitter.feed(chunk, static_cast<size_t>(n), onLine);
            }
            break;
        }
        // The wait itself failed: treat it as the end.
        child.waitExit(-1);
        break;
    }
    child.wait(); // collected here, so no zombie is left
    // The text first: whoever sees the link stopped finds the reason with it.
    reportError(kExitedText);
    status.store(LinkStatus::Idle);
    running.store(false);
}

void BLEHelperRunner::terminate(int graceMs) {
    child.signal(SIGTERM);
    if (graceMs <= 0) return;
    if (!child.waitExit(graceMs)) child.signal(SIGKILL);
}
