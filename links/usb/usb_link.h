// The shape the window drives the USB links through: start with the shared
// connected flag, stop (joins the link's thread), requestStop (returns at once),
// and the running flag and status the window reads as atomics. start, stop and
// requestStop are called on the main thread only.
//
// Each link owns one worker thread that runs its threadLoop until `running` is
// cleared. A link class that derives from this one stops its thread in its own
// destructor, before its members go away.
#pragma once

#include <atomic>
#include <thread>

#include "model/measurement_queue.h"
#include "model/meter_state.h"

class UsbLink {
  public:
    UsbLink(MeterState& state, MeasurementQueue& queue);
    virtual ~UsbLink();
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    // Does nothing while running. Otherwise waits for a thread that was only
    // asked to stop, then starts a new one; transportConnected is held by
    // reference for the thread's whole life.
    virtual void start(std::atomic<bool>& transportConnected);
    // Clears running and waits for the thread to end.
    virtual void stop();
    // Clears running and returns at once; the thread ends at its next check.
    virtual void requestStop();

    std::atomic<bool> running{false};
    std::atomic<LinkStatus> status{LinkStatus::Idle};

  protected:
    // The worker thread's body. FIXME: the USBTMC link has no body of its own
    // yet; the default ends at once, leaving the link not running.
    virtual void threadLoop(std::atomic<bool>& transportConnected);

    MeterState& meterState;
    MeasurementQueue& queue;

  private:
    std::thread thread;
};
