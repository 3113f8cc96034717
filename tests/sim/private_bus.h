// A D-Bus daemon of our own for tests and for trying the Bluetooth link
// without hardware: a custom bus on a socket in a new temporary folder, open to
// every name and message. Point a program at it with DBUS_SYSTEM_BUS_ADDRESS.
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

    // Starts dbus-daemon and waits for its address; false with error() set.
    // With denyBluetooth the bus refuses every call to org.bluez, as a strict
    // system policy does.
    bool start(bool denyBluetooth = false);
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

  private:
    ChildProcess daemon_;
    std::string folder_;
    std::string address_;
    std::string error_;
};

} // namespace sim
