// A D-Bus daemon of our own for tests and for trying the Bluetooth link
// without hardware: a custom bus on a socket in a new temporary folder, or at
// a path of the caller's, open to every name and message. Point a program at it
// with DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <string>

#include "platform/child_process.h"

namespace sim {

class PrivateBus {
  public:
    PrivateBus() = default;
    ~PrivateBus(); // ends the daemon and removes its folder
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts dbus-daemon and waits until it listens; false with error() set.
    // With denyBluetooth the bus refuses every call to org.bluez, as a strict
    // system policy does. With a socketPath the bus listens there: a bus
    // started again at the same path has the same address, and a stale socket
    // there is replaced, anything else refused (claimSocketPath). The daemon
    // ends with the thread that started it, also when the process is killed.
    bool start(bool denyBluetooth = false, const std::string& socketPath = {});
    // "unix:path=...", without the daemon's guid: a daemon started again at
    // the same path has another one, and a client that named it would refuse it.
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

  private:
    ChildProcess daemon_;
    std::string folder_;
    std::string address_;
    std::string error_;
};

} // namespace sim
