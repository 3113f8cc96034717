// The Bluetooth LE central the helper program drives: scanning, connecting to
// one meter, finding its measurement characteristic and receiving its
// notifications. The helper's state machine talks only to BleCentral and hears
// back through BleCentralDelegate; the Linux backend speaks to BlueZ over the
// system D-Bus (ble_central_linux.cpp), and the tests drive the same state
// machine with a fake central and a manual clock.
//
// Single thread: every call and every delegate event happens on the thread
// that runs the helper's poll loop. Events are never delivered from inside a
// call: the backend queues them and hands them over in process(), so the
// delegate always sees the effects of its own call complete before the answer.
// Failures of the Bluetooth stack are reported as events (a failed connection,
// an adapter state), never thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class BleAdapterState {
    Unknown,      // no system bus, no Bluetooth service, or no adapter
    Resetting,    // the adapter is switching its power
    Unsupported,  // the adapter cannot do Bluetooth LE
    Unauthorized, // the system refuses us the Bluetooth service
    PoweredOff,   // the adapter is off (also blocked by rfkill)
    PoweredOn,
};

// A device seen while scanning (or, at a scan start, one that is already
// connected, and again once its services have been found). id names it for
// the central's calls.
struct BlePeripheral {
    std::string id;
    std::optional<std::string> name; // as the stack reports it; absent when unknown
    bool advertisesMeterService = false; // its service list holds FFF0
    bool connected = false; // connected already: by a helper that was killed, or by another program
    bool servicesResolved = false; // connected, and the stack has found its services
};

// A meter service (FFF0) of the connected device with its measurement
// characteristics (FFF4), in handle order.
struct BleService {
    std::string id;
    std::vector<std::string> measurementCharacteristics;
};

// What the central reports. Names follow the central and peripheral events of
// the helper's design.
class BleCentralDelegate {
  public:
    virtual ~BleCentralDelegate() = default;
    // The adapter state, at start, on every change and after each rebuild().
    virtual void centralDidUpdateState(BleAdapterState state) = 0;
    virtual void didDiscoverPeripheral(const BlePeripheral& peripheral) = 0;
    // The answers to connect(); attempt is the number connect() was given.
    virtual void didConnectPeripheral(uint64_t attempt) = 0;
    virtual void didFailToConnectPeripheral(uint64_t attempt) = 0;
    // A connection that was reported connected has ended.
    virtual void didDisconnectPeripheral(const std::string& id) = 0;
    // The answer to discoverServices().
    virtual void didDiscoverServices(const std::vector<BleService>& services) = 0;
    // A notification of a characteristic that setNotify() was called for.
    virtual void didUpdateValue(const uint8_t* data, size_t length) = 0;
};

class BleCentral {
  public:
    virtual ~BleCentral() = default;
    virtual void setDelegate(BleCentralDelegate* delegate) = 0;

    virtual BleAdapterState state() const = 0;
    // Scans for every device, reporting repeated advertisements; at each start
    // also reports the devices that are connected already.
    virtual void startScan() = 0;
    virtual void stopScan() = 0;
    virtual bool isScanning() const = 0;
    // Starts one connection attempt; its answer carries attempt. One device at
    // a time: a new connect() forgets the previous device without ending it.
    virtual void connect(const std::string& id, uint64_t attempt) = 0;
    // Ends a connection or a pending attempt and forgets the device; the answer
    // of a cancelled attempt is never reported. With waitMs above 0 the call
    // waits up to that long for the stack to confirm (used on the way out).
    virtual void cancelConnection(const std::string& id, int waitMs) = 0;
    // Forgets the device without ending its connection or a pending attempt:
    // nothing more is reported for it, the answer of that attempt included.
    // For a device that someone else connected and that is no meter.
    virtual void release(const std::string& id) = 0;
    virtual std::optional<std::string> peripheralName(const std::string& id) const = 0;
    virtual void discoverServices(const std::string& id) = 0;
    virtual void setNotify(const std::string& characteristic) = 0;
    // Starts afresh, as a newly created central would: stops the scan, forgets
    // the device, reads the adapter again and reports its state.
    virtual void rebuild() = 0;

    // [SECTION] The poll loop
    struct PollRequest {
        int fd = -1;     // -1: nothing to watch
        short events = 0;
        int timeoutMs = -1; // -1: no time-out of the central's own
    };
    virtual PollRequest pollRequest() const = 0;
    // Handles what arrived and delivers the queued events; call after every
    // poll, whatever woke it.
    virtual void process() = 0;
};

// The BlueZ backend on the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names
// it). Connects at creation; without a bus or a Bluetooth service the state is
// Unknown and the bus is tried again every 6 s.
std::unique_ptr<BleCentral> createBleCentral();
