// The helper program Mervane BLE Helper as the Bluetooth LE link runs it: the
// child process and its output pipe, the read loop, and the helper line
// protocol's effects on the meter state, the reading queue, the link status
// and the shared connected flag.
//
// The read loop runs on the link's read thread; everything else on the main
// thread (BLEThread calls it). The line functions are pure enough to be called
// directly by tests and the fuzz target.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/measurement_queue.h"
#include "model/meter_state.h"
#include "platform/child_process.h"

// Where texts for the user go: the link's last error.
using BleErrorCallback = void (*)(void* context, const char* text);

// What a protocol line changes. Any pointer may be null (nothing is changed there).
struct BleLineTargets {
    MeterState* state = nullptr;
    MeasurementQueue* queue = nullptr;
    std::atomic<LinkStatus>* status = nullptr;
    std::atomic<bool>* transportConnected = nullptr;
    BleErrorCallback reportError = nullptr;
    void* errorContext = nullptr;
};

// One line of the helper protocol, without its line feed.
void processHelperLine(const std::string& line, const BleLineTargets& targets);

// Cuts the helper's output into lines at line feeds. A line is held until its
// line feed arrives; one that grows past kMaxHeldBytes is dropped, up to and
// including its line feed, so a helper that never ends a line cannot make us
// hold its output without bound. Lines that are not valid UTF-8 are dropped.
class HelperLineSplitter {
  public:
    static constexpr size_t kMaxHeldBytes = 64 * 1024;
    template <typename OnLine> void feed(const char* data, size_t count, OnLine&& onLine);
    size_t held() const { return line_.size(); }

  private:
    std::string line_;
    bool dropping_ = false; // within an overlong line
};

bool isValidUtf8(const std::string& text);

class BLEHelperRunner {
  public:
    BLEHelperRunner(MeterState& state, MeasurementQueue& queue, std::atomic<bool>& running,
                    std::atomic<LinkStatus>& status, std::atomic<bool>& transportConnected);
    BLEHelperRunner(const BLEHelperRunner&) = delete;
    BLEHelperRunner& operator=(const BLEHelperRunner&) = delete;

    // Finds the helper program; false (the reason printed and reported) when
    // it is missing or not executable.
    bool prepareHelper(BleErrorCallback callback, void* context);
    // Starts the prepared helper; false (printed and reported) when it could not.
    bool launchPreparedHelper();
    // The read thread: lines until the helper's output ends and it has exited.
    void readLoop();

    // Asks the helper to end (SIGTERM); with graceMs above 0 waits that long
    // for it and then ends it the hard way (SIGKILL).
    void terminate(int graceMs);

  private:
    void reportError(const char* text) const;

    MeterState& state;
    MeasurementQueue& queue;
    std::atomic<bool>& running;
    std::atomic<LinkStatus>& status;
    std::atomic<bool>& transportConnected;
    BleErrorCallback errorCallback = nullptr;
    void* errorContext = nullptr;
    std::string helperPath;
    ChildProcess child;
};

// [SECTION] Test hook
// Runs path in place of the helper program found beside the executable; an
// empty path restores the search. Tests only, before a link starts.
void setBleHelperPathForTesting(const std::string& path);

// [SECTION] Template definitions

template <typename OnLine> void HelperLineSplitter::feed(const char* data, size_t count, OnLine&& onLine) {
    for (size_t i = 0; i < count; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (!dropping_ && isValidUtf8(line_)) onLine(line_);
            line_.clear();
            dropping_ = false;
        } else if (dropping_) {
            continue;
        } else if (line_.size() >= kMaxHeldBytes) {
            line_.clear();
            dropping_ = true;
        } else {
            line_.push_back(c);
        }
    }
}
