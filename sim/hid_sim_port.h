// Simulated USB HID devices. A HidSimPort serves one device model on a Unix
// SOCK_SEQPACKET socket at a node path (in a FakeSysfs device folder), which
// the program's hidraw layer connects to as it would open /dev/hidrawN. The
// socket keeps report boundaries: every packet the program sends is one output
// or feature report (a kind byte, then the report number and its data) and
// every packet the model sends is one input report. One program at a time:
// the lock file beside the node tells a second program that the device is in
// use, as the lock of a real node would, and a connection that comes anyway is
// closed at once. Closing the connection (unplug) is a hang-up for the program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/socket_path.h"

namespace sim {

using Report = std::vector<uint8_t>;

class HidSimPort;

// A device model. Called on the port's worker thread only, under its lock; an
// input() call lets go of the lock while it waits for the program to make room,
// so withInstrument may change the model's state across that call.
class HidInstrument {
  public:
    virtual ~HidInstrument() = default;
    // A program connected (the device was opened); models start from rest.
    virtual void onOpen(HidSimPort& port) { (void)port; }
    // Output and feature reports, report number first.
    virtual void onOutput(const uint8_t* report, size_t length, HidSimPort& port) {
        (void)report;
        (void)length;
        (void)port;
    }
    virtual void onFeature(const uint8_t* report, size_t length, HidSimPort& port) {
        (void)report;
        (void)length;
        (void)port;
    }
    // About every half millisecond while a program is connected.
    virtual void onTick(HidSimPort& port, int64_t nowNs) {
        (void)port;
        (void)nowNs;
    }
};

class HidSimPort {
  public:
    HidSimPort() = default;
    ~HidSimPort();
    HidSimPort(const HidSimPort&) = delete;
    HidSimPort& operator=(const HidSimPort&) = delete;

    // Listens at nodePath and serves the model. The node and its lock file
    // are made and removed in the node's folder held open: folderFd when
    // given (a duplicate is kept), else the folder of nodePath opened now
    // (ListeningSocket). False with error() when the socket cannot be made,
    // something other than a stale socket is at nodePath (claimSocketPath),
    // or anything is at the lock file's name.
    bool start(const std::string& nodePath, std::unique_ptr<HidInstrument> instrument, int folderFd = -1);
    void stop();
    // The connection and the node go away: the program sees the device vanish.
    void unplug();
    // Listens again with the same model, at nodePath when given (a device
    // plugged in again gets a new node), else at the same path.
    bool replug(const std::string& nodePath = {});

    // One input report to the program (from the model's callbacks or
    // withInstrument). True once the program's socket has taken it. False when
    // no program is connected or its connection failed, when the port stops,
    // or when the program read nothing for deliveryWait while its queue was
    // full: the report is lost, as a report that a device's host never
    // collects. The wait holds no lock of the port.
    bool input(const uint8_t* report, size_t length);
    bool input(const Report& report) { return input(report.data(), report.size()); }
    // How long input waits for room in the program's queue (1 s unless set).
    void setDeliveryWait(std::chrono::milliseconds wait) { deliveryWaitMs_.store(wait.count()); }

    // What the program sent so far, report number first.
    std::vector<Report> outputs() const;
    std::vector<Report> features() const;
    void clearReceived();
    int connections() const { return connections_.load(); }
    // CPU time the worker thread has used so far (benchmarks take it out of
    // the process's total).
    int64_t workerCpuNs() const;
    bool connected() const { return client_.load() >= 0; }
    const std::string& error() const { return error_; }

    void withInstrument(const std::function<void(HidInstrument&)>& f);
    template <typename Model, typename F> void withModel(F&& f) {
        withInstrument([&](HidInstrument& i) { f(static_cast<Model&>(i)); });
    }

  private:
    bool plugIn(int folderFd);
    void run();
    void closeClient();

    std::string path_;
    std::string error_;
    ListeningSocket listener_;
    std::atomic<int> client_{-1};
    std::unique_ptr<HidInstrument> instrument_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_; // guards instrument_, outputs_, features_
    std::vector<Report> outputs_;
    std::vector<Report> features_;

    // Input reports the program's full queue holds up.
    void waitForRoom(int fd, int timeoutMs);
    std::atomic<int64_t> deliveryWaitMs_{1000};
};

} // namespace sim
