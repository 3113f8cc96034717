#include "links/ble/ble_thread.h"

BLEThread::BLEThread(MeterState& state, MeasurementQueue& readingQueue) : meterState(state), queue(readingQueue) {}

BLEThread::~BLEThread() { BLEThread::stop(); }

// FIXME: starts the helper program once the Bluetooth LE link is built; idle until then.
void BLEThread::start(std::atomic<bool>& transportConnected) { (void)transportConnected; }

void BLEThread::stop() {
    running.store(false);
    status.store(LinkStatus::Idle);
}

void BLEThread::requestStop() { running.store(false); }

std::string BLEThread::getLastError() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return lastError;
}

void BLEThread::setLastError(const std::string& text) {
    std::lock_guard<std::mutex> lock(errorMutex);
    lastError = text;
}
