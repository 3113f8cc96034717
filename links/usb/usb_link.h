// The shape the window drives the USB links through: start with the shared
// connected flag, stop (joins the link's thread), requestStop (returns at once),
// and the running flag and status the window reads as atomics. Main thread only.
//
// FIXME: the FNIRSI, UNI-T and USBTMC links are built by the USB and Bluetooth
// links change; until then each stays idle (status Idle, no thread): start()
// leaves it not running, and the presence tests find nothing.
#pragma once

#include <atomic>

#include "model/measurement_queue.h"
#include "model/meter_state.h"

class UsbLink {
  public:
    UsbLink(MeterState& state, MeasurementQueue& queue);
    virtual ~UsbLink();
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    virtual void start(std::atomic<bool>& transportConnected);
    virtual void stop();
    virtual void requestStop();

    std::atomic<bool> running{false};
    std::atomic<LinkStatus> status{LinkStatus::Idle};

  protected:
    MeterState& meterState;
    MeasurementQueue& queue;
};
