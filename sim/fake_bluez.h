// A fake BlueZ on a private bus: the org.bluez objects the Bluetooth helper
// uses (object manager, Adapter1, Device1, GattService1, GattCharacteristic1)
// with scripted meters that advertise, connect (at once, late, never, or not
// at all), and notify. It runs on its own thread with its own poll loop; the
// test controls below hand their work to that thread and return when it is
// done, because sd-bus connections are not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One notification of the meters' measurement characteristic: function code
// (0 volts DC, 1 volts AC, ...), decimal places (7: overload), scale code and
// the signed reading.
std::vector<uint8_t> bleMeterFrame(int function, int decimals, int scale, int raw);

struct FakeMeter {
    enum class Connect { Succeeds, Fails, Hangs };
    std::string address = "AA:BB:CC:DD:EE:01";
    std::optional<std::string> name = "BDM"; // absent: a device without a name
    bool advertisesMeterService = true;      // FFF0 in its service list
    // Its GATT holds the meters' service FFF0 with FFF4; otherwise only a
    // battery service (180F), which is also in its service list.
    bool offersMeterService = true;
    Connect connect = Connect::Succeeds;
    int connectDelayMs = 50;
    // Connected before the test starts, by another program on the machine:
    // known to BlueZ, not advertising, its GATT objects out.
    bool connectedAlready = false;
    // Its services are found only when the test calls resolveServices(): until
    // then it is connected without GATT objects, ServicesResolved false.
    bool servicesLate = false;
};

class FakeBluez {
  public:
    FakeBluez();
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // Owns org.bluez on the bus at busAddress; false with error() set.
    bool start(const std::string& busAddress, bool powered = true);
    const std::string& error() const;

    // Adds a meter that advertises from now on; returns its object path.
    std::string addMeter(const FakeMeter& meter);
    void setAdvertising(const std::string& device, bool on);
    void setPowered(bool on);
    // One notification, when the device is connected and notifying.
    void notify(const std::string& device, const std::vector<uint8_t>& value);
    // A notification every intervalMs while the device is connected and
    // notifying; frame(n) gives the n-th.
    void notifyEvery(const std::string& device, int intervalMs, std::function<std::vector<uint8_t>(int)> frame);
    // BlueZ has found the services of a connected device that has them late:
    // its GATT objects appear, then ServicesResolved turns true.
    void resolveServices(const std::string& device);
    // The meter goes out of range: the connection ends from its side.
    void dropConnection(const std::string& device);
    // bluetoothd ends: the name org.bluez is released.
    void vanish();

    // The calls received, in order: "SetDiscoveryFilter Transport=le
    // DuplicateData=true", "StartDiscovery", "StopDiscovery", "Connect PATH",
    // "Disconnect PATH", "StartNotify PATH".
    std::vector<std::string> calls() const;
    int countCalls(const std::string& prefix) const;
    bool waitForCall(const std::string& prefix, int timeoutMs, int count = 1) const;
    bool isConnected(const std::string& device);

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace sim
