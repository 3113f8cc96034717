/*
 * Runs a link's worker thread, using the running flag as both start guard and stop signal.
 */
#include "links/usb/usb_link.h"

UsbLink::UsbLink(MeterState& state, MeasurementQueue& readingQueue)
    : meterState(state), queue(readingQueue) {}

UsbLink::~UsbLink() {
    UsbLink::stop();
}

void UsbLink::start(std::atomic<bool>& transportConnected) {
    if (running.load()) return;
    // Assigning over a joinable std::thread would terminate the program.
    if (thread.joinable()) thread.join();
    // Set before the thread exists, or it could overwrite the worker's own clearing.
    running.store(true);
    thread = std::thread([this, &transportConnected] { threadLoop(transportConnected); });
}

void UsbLink::stop() {
    running.store(false);
    if (thread.joinable()) thread.join();
}

void UsbLink::requestStop() {
    running.store(false);
}

void UsbLink::threadLoop(std::atomic<bool>& transportConnected) {
    (void)transportConnected;
    status.store(LinkStatus::Idle);
    // Without this, a later start would return early.
    running.store(false);
}
