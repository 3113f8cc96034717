#include "links/ble/ble_thread.h"

#include <memory>
#include <thread>

#include "base/error_log.h"
#include "links/ble/ble_helper_runner.h"

namespace {

// How long stop gives the helper to disconnect its meter and end before it is
// ended the hard way; the helper keeps its own disconnect wait below this.
constexpr int kStopGraceMs = 750;

// The helper of this process and its read thread (see ble_thread.h).
std::mutex s_mutex; // held by start and stop while they replace or drop the runner and join the thread
std::shared_ptr<BLEHelperRunner> s_runner;
std::thread s_readThread;

} // namespace

BLEThread::BLEThread(MeterState& state, MeasurementQueue& readingQueue) : meterState(state), queue(readingQueue) {}

BLEThread::~BLEThread() { BLEThread::stop(); }

void BLEThread::start(std::atomic<bool>& transportConnected) {
    if (running.load()) return;
    connectedFlag = &transportConnected;

    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_runner) {
        s_runner->terminate(kStopGraceMs);
        s_runner.reset();
    }
    if (s_readThread.joinable()) s_readThread.join(); // it ends when the old helper has gone
    // Cleared only now: the old helper's read thread reports its exit as it ends.
    setLastError("");

    auto runner = std::make_shared<BLEHelperRunner>(meterState, queue, running, status, transportConnected);
    if (!runner->prepareHelper(setBLEError, this)) return;
    s_runner = runner;
    // A failed launch has printed its own line; the link runs only once the
    // helper does (nothing but this thread looks before the read thread starts).
    if (!runner->launchPreparedHelper()) {
        s_runner.reset();
        return;
    }
    running.store(true);
    status.store(LinkStatus::Scanning);
    // The thread holds the runner for as long as it reads.
    s_readThread = std::thread([runner] { runner->readLoop(); });
}

void BLEThread::stop() {
    running.store(false);
    status.store(LinkStatus::Idle);
    std::atomic<bool>* flag = connectedFlag;
    connectedFlag = nullptr;
    if (flag) flag->exchange(false);

    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_runner) {
        s_runner->terminate(kStopGraceMs);
        s_runner.reset();
    }
    if (s_readThread.joinable()) s_readThread.join();
    // A line that was already being handled when the link stopped may have
    // raised the flag again.
    if (flag) flag->exchange(false);
}

void BLEThread::requestStop() {
    running.store(false);
    status.store(LinkStatus::Idle);
    if (connectedFlag) connectedFlag->exchange(false);
    if (s_runner) s_runner->terminate(0);
}

void BLEThread::setBLEError(void* context, const char* text) {
    if (!context) return;
    auto* link = static_cast<BLEThread*>(context);
    const std::string reason = text ? text : "";
    const bool changed = link->setLastError(reason);
    // The panels show the reason only when opened; a user who started the link
    // from a terminal reads it there, once per new reason. Reasons that come
    // after the window stopped the link (the helper's exit) are its own doing.
    if (changed && !reason.empty() && link->running.load()) logErrorLine("[BLE] " + reason);
}

std::string BLEThread::getLastError() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return lastError;
}

bool BLEThread::setLastError(const std::string& text) {
    std::lock_guard<std::mutex> lock(errorMutex);
    if (lastError == text) return false;
    lastError = text;
    return true;
}
