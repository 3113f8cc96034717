// The helper program's state machine: watches the adapter, scans for a
// supported multimeter, connects to the first one it recognises, subscribes to
// its measurement characteristic and prints the helper line protocol:
//
//   STATUS starting | scanning | connected | disconnected | error_resetting |
//          error_unauthorized | error_off | error_unknown
//   DEVICE <name>              (directly before STATUS connected)
//   VALUE <mode> <value>       ("VALUE %d %.10g": MeterMode code, base unit)
//
// One line each, ended by a line feed. It talks to a BleCentral, keeps its
// timers in a TimerList and writes through a LineSink, so it runs the same on
// BlueZ and on a fake central with a manual clock. Single thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ble_helper/timer_list.h"
#include "platform/ble_central.h"

// Where the protocol lines go: each call is one whole line, without its line feed.
class LineSink {
  public:
    virtual ~LineSink() = default;
    virtual void writeLine(const std::string& line) = 0;
};

// Standard output: one write and a flush per line.
class StdoutLineSink : public LineSink {
  public:
    void writeLine(const std::string& line) override;
};

constexpr int64_t kRetryCheckMs = 6000; // a scan that found nothing, or a pending connection, is restarted
constexpr int64_t kRescanMs = 2000;     // after a failed or ended connection
constexpr const char* kFallbackDeviceName = "BLE Meter";

// Whether a device is a supported meter: its upper-cased name holds one of the
// meters' name fragments, or it advertises the meters' service.
bool isSupportedMeter(const std::optional<std::string>& name, bool advertisesMeterService);
// Whether the upper-cased name holds one of the meters' name fragments.
bool hasMeterName(const std::optional<std::string>& name);

// A device name made safe for one protocol line: every control character
// (below 0x20, and 0x7F) becomes '?', so a name cannot start a line of its own.
std::string printableDeviceName(const std::string& name);

// "VALUE %d %.10g", independent of the locale.
std::string valueLine(int32_t mode, double value);

class HelperDelegate : public BleCentralDelegate {
  public:
    HelperDelegate(BleCentral& central, TimerList& timers, LineSink& out);
    HelperDelegate(const HelperDelegate&) = delete;
    HelperDelegate& operator=(const HelperDelegate&) = delete;

    void centralDidUpdateState(BleAdapterState state) override;
    void didDiscoverPeripheral(const BlePeripheral& peripheral) override;
    void didConnectPeripheral(uint64_t attempt) override;
    void didFailToConnectPeripheral(uint64_t attempt) override;
    void didDisconnectPeripheral(const std::string& id) override;
    void didDiscoverServices(const std::vector<BleService>& services) override;
    void didUpdateValue(const uint8_t* data, size_t length) override;

    // On the way out: ends the connection to a held device (pending or
    // connected), waiting up to waitMs for the stack, because BlueZ keeps a
    // connection open after its client has gone and the meter then stops
    // advertising. A device taken over and not yet known to be a meter is
    // left as its owner connected it.
    void disconnectForExit(int waitMs);

    // For tests.
    const std::optional<std::string>& heldPeripheral() const { return peripheral; }
    bool isConnectionPending() const { return connectionPending; }

  private:
    void adapterStateHandler(BleAdapterState state);
    void scheduleRetry();
    void retryCheck();
    void scheduleRescan();
    void dropPeripheral(bool cancel);
    void announceConnected();
    void rememberLetGo(bool servicesSeen);

    BleCentral& central;
    TimerList& timers;
    LineSink& out;

    bool shouldScan = true;         // nothing in the helper clears it
    bool connectionPending = false; // a connection attempt to peripheral is outstanding
    std::optional<std::string> peripheral; // the meter being connected or connected
    uint64_t attempt = 0;           // number of the current connection attempt
    TimerList::TimerId retryTimer = 0; // the one retry check; re-armed at every scan start
    // The held device was connected by someone else and its services have not
    // shown it to be a meter yet: it is announced only once they do.
    bool takingOver = false;
    bool heldListsMeterService = false; // its service list held FFF0 when it was picked
    // Connected devices taken over and let go, passed by while they stay
    // connected and as they were: one whose services showed no meter while
    // its service list (FFF0 or not) stays the same; one let go before its
    // services came until they have.
    struct LetGo {
        bool servicesSeen = false;
        bool listedMeterService = false;
    };
    std::map<std::string, LetGo> letGo;
};
