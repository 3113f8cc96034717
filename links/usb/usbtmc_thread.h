// The USBTMC multimeter link (Siglent SDM meters, UNI-T meters with a USBTMC
// port). Its thread searches for an instrument, identifies it with "*IDN?",
// polls "FUNC?" and "READ?" into MeterState and the reading queue, and sends
// the commands that the control column queued. start, stop, requestStop and
// sendCommand are called on the main thread only; everything else runs on the
// link thread, which is the only user of the instrument.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "links/usb/usb_link.h"
#include "links/usb/usbtmc_device.h"
#include "model/scpi_parser.h"

class UsbtmcThread : public UsbLink {
  public:
    UsbtmcThread(MeterState& state, MeasurementQueue& queue);
    // Tests: a bus of their own, and a sleeper that every wait of the link
    // thread goes through (in slices of at most kWaitSliceMs).
    UsbtmcThread(MeterState& state, MeasurementQueue& queue, std::unique_ptr<UsbBus> bus,
                 std::function<void(int ms)> sleeper);
    ~UsbtmcThread() override;

    // start, stop and requestStop are the link shape's. The link idles while
    // transportConnected is up and it holds no instrument; it raises the flag
    // when it connects and lowers it when it loses the instrument. A stop
    // returns once the thread has closed the instrument and ended: within
    // about one transfer slice (kUsbtmcTransferSliceMs) or wait slice.

    // Queues a command for the instrument, in any state; never waits for the
    // instrument. A line feed is added when it has none.
    void sendCommand(const std::string& command);

    static constexpr int kWaitSliceMs = 50;

  protected:
    void threadLoop(std::atomic<bool>& transportConnected) override;

  private:
    friend struct UsbtmcThreadTest; // white-box access for the tests (tests/usb)

    bool pause(int ms);
    bool identify(const std::string& reply);
    void connect(const std::string& identity, std::atomic<bool>& transportConnected);
    void pollLoop(MacUsbtmcHandle& handle);
    void sendQueuedCommands(MacUsbtmcHandle& handle);

    SCPIParser parser;
    uint8_t messageTag = 1;
    uint64_t pollCount = 0;
    std::mutex commandMutex;
    std::deque<std::string> commands; // guarded by commandMutex; oldest first
    std::unique_ptr<UsbBus> bus;
    std::function<void(int)> sleeper;
    UsbtmcSearchMemory searchMemory;
};
