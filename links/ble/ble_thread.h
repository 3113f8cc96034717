// The Bluetooth LE link: runs the helper program Mervane BLE Helper as a child
// process and turns its lines into meter state, readings, the link status, the
// shared connected flag and a last-error text for the user. It does no
// Bluetooth work itself.
//
// Main thread only, like every link object. The helper process and the read
// thread are process-wide: at most one of each, whichever BLEThread started
// them; each start ends the previous helper first.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "model/measurement_queue.h"
#include "model/meter_state.h"

class BLEThread {
  public:
    BLEThread(MeterState& state, MeasurementQueue& queue);
    virtual ~BLEThread();
    BLEThread(const BLEThread&) = delete;
    BLEThread& operator=(const BLEThread&) = delete;

    // Starts the helper and its read thread unless the link runs. No result:
    // the outcome shows in isRunning, getStatus and getLastError.
    virtual void start(std::atomic<bool>& transportConnected);
    // Ends the helper and waits for the read thread. Returns within about a
    // second even when the helper ignores the polite request. The meter state
    // stays as it was.
    virtual void stop();
    // Ends the link without waiting: the helper is asked to end and the read
    // thread finishes by itself; the next start or stop joins it.
    virtual void requestStop();
    bool isRunning() const { return running.load(); }
    int32_t getStatus() const { return static_cast<int32_t>(status.load()); }
    std::string getLastError() const;

  protected:
    // True when the text differs from the one before.
    bool setLastError(const std::string& text);

    MeterState& meterState;
    MeasurementQueue& queue;
    std::atomic<bool> running{false};
    std::atomic<LinkStatus> status{LinkStatus::Idle};

  private:
    // The error sink the helper's runner reports texts for the user to (any
    // thread); context is the BLEThread.
    static void setBLEError(void* context, const char* text);

    std::atomic<bool>* connectedFlag = nullptr; // the flag of the last start; null after stop
    mutable std::mutex errorMutex;
    std::string lastError; // guarded by errorMutex
};
