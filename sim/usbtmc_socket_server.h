// Serves a simulated USBTMC meter on a Unix SOCK_SEQPACKET socket, as the
// program's socket stand-in for the USB bus (MERVANE_USBTMC_SOCKET) expects:
// one host at a time; the first packet to a host is the meter's descriptors;
// after that every packet is one bulk transfer, host to meter for OUT and
// meter to host for IN. When a host goes away the next one is let in.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/socket_path.h"
#include "sim/usbtmc_meter_sim.h"

namespace sim {

class UsbtmcSocketServer {
  public:
    UsbtmcSocketServer() = default;
    ~UsbtmcSocketServer();
    UsbtmcSocketServer(const UsbtmcSocketServer&) = delete;
    UsbtmcSocketServer& operator=(const UsbtmcSocketServer&) = delete;

    // Binds path and starts serving. A socket file there that nobody serves
    // any more is replaced; anything else there is refused (claimSocketPath).
    // The socket file is made and removed in the folder of path, held open,
    // and the lock file beside it is held while serving (ListeningSocket): of
    // servers started at path together one serves, the others are refused
    // with "another simulator serves at " + path. False with a message in
    // error() when the socket cannot be made.
    bool start(const std::string& path, std::unique_ptr<UsbtmcMeterSim> meter, Faults faults = {});
    // Ends serving and removes the socket file and its lock file, each while
    // it is still the one made or locked: the meter is unplugged for good.
    void stop();
    // Drops the host that is connected now, as an unplug and plug-in would.
    void hangUp();

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    size_t hostsServed() const { return hosts_.load(); }
    // Runs f on the meter under the server's lock.
    void withMeter(const std::function<void(UsbtmcMeterSim&)>& f);

  private:
    void run();
    void dropHost();

    std::string path_;
    std::string error_;
    ListeningSocket listener_;
    int hostFd_ = -1; // worker thread only
    std::unique_ptr<UsbtmcMeterSim> meter_;
    std::mutex mutex_; // guards meter_
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> hangUpRequested_{false};
    std::atomic<size_t> hosts_{0};
};

} // namespace sim
