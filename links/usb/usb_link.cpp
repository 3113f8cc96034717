#include "links/usb/usb_link.h"

UsbLink::UsbLink(MeterState& state, MeasurementQueue& readingQueue) : meterState(state), queue(readingQueue) {}

UsbLink::~UsbLink() { UsbLink::stop(); }

// FIXME: idle until the USB links are built.
void UsbLink::start(std::atomic<bool>& transportConnected) { (void)transportConnected; }

void UsbLink::stop() {
    running.store(false);
    status.store(LinkStatus::Idle);
}

void UsbLink::requestStop() { running.store(false); }
