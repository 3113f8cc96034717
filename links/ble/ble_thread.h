// The Bluetooth LE link: runs the helper program and turns its lines into meter
// state and readings. Main thread only, like every link object.
//
// FIXME: the helper program and its read thread land with the USB and Bluetooth
// links change; until then this link stays idle (status Idle, no thread) and
// start() leaves it not running.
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

    virtual void start(std::atomic<bool>& transportConnected);
    virtual void stop();
    virtual void requestStop();
    bool isRunning() const { return running.load(); }
    int32_t getStatus() const { return static_cast<int32_t>(status.load()); }
    std::string getLastError() const;

  protected:
    void setLastError(const std::string& text);

    MeterState& meterState;
    MeasurementQueue& queue;
    std::atomic<bool> running{false};
    std::atomic<LinkStatus> status{LinkStatus::Idle};

  private:
    mutable std::mutex errorMutex;
    std::string lastError; // guarded by errorMutex
};
