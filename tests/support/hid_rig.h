// A fake sysfs tree in the test's HOME with the program's hidraw layer pointed
// at it, and simulated HID devices plugged into it: each serves its node as a
// socket, so the links open, read and lose them through the real layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "model/measurement_queue.h"
#include "model/steady_clock.h"
#include "platform/fd_wait.h"
#include "platform/hid_device.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_sim_port.h"
#include "tests/support/queue_drain.h"
#include "tests/support/test_env.h"

namespace hidtest {

// Link time runs this much faster than real time in the link tests, less under
// the sanitizers (MERVANE_TEST_TIME_SCALE), whose runs are slower.
inline int linkSpeedUp() {
    const int scale = testenv::scaledMs(1);
    return std::max(1, 20 / scale);
}

// What a link did with a device it opened, seen on the link's side of the
// socket: when each of its waits for input reports (Device::pump) began, and
// each output report it wrote with the time the write began.
class DeviceLog {
  public:
    struct Output {
        int64_t ns;
        std::vector<uint8_t> report; // the report number first
    };
    void waitBegins() {
        std::lock_guard<std::mutex> lock(mutex_);
        waits_.push_back(steadyNowNs());
    }
    void wrote(int64_t ns, uint8_t reportId, const uint8_t* data, size_t len) {
        Output o{ns, {reportId}};
        o.report.insert(o.report.end(), data, data + len);
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_.push_back(std::move(o));
    }
    // The waits that began at or after ns.
    int waitsBegunSince(int64_t ns) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(waits_.begin(), waits_.end(), [&](int64_t w) { return w >= ns; }));
    }
    std::vector<Output> outputs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outputs_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<int64_t> waits_;
    std::vector<Output> outputs_;
};

// A device of the real layer whose waits and writes go into a DeviceLog.
class LoggedDevice : public hid::Device {
  public:
    LoggedDevice(std::unique_ptr<hid::Device> real, DeviceLog& log) : real_(std::move(real)), log_(log) {}
    bool writeOutput(uint8_t reportId, const uint8_t* data, size_t len, int* err) override {
        log_.wrote(steadyNowNs(), reportId, data, len);
        return real_->writeOutput(reportId, data, len, err);
    }
    bool setFeature(const uint8_t* withId, size_t len, int* err) override {
        return real_->setFeature(withId, len, err);
    }
    bool pump(std::chrono::milliseconds slice, bool firstOnly, const hid::ReportHandler& onReport) override {
        log_.waitBegins();
        return real_->pump(slice, firstOnly, onReport);
    }
    const hid::HidDeviceInfo& info() const override { return real_->info(); }

  private:
    std::unique_ptr<hid::Device> real_;
    DeviceLog& log_;
};

// Opens through the real layer, except for the nodes told to fail the way
// another user's node would (Permission); counts the opens tried, and the
// searches (listings of the HID devices) with the time of the last one; logs
// what the link does with the devices it opened.
class OpenFailures : public hid::Backend {
  public:
    explicit OpenFailures(hid::Backend& real) : real_(real) {}
    std::vector<hid::UsbDeviceInfo> usbDevices() override { return real_.usbDevices(); }
    std::vector<hid::HidDeviceInfo> hidDevices() override {
        lastSearchNs.store(steadyNowNs());
        ++searches;
        return real_.hidDevices();
    }
    std::unique_ptr<hid::Device> open(const hid::HidDeviceInfo& d, hid::OpenError* e, int* err) override {
        ++opens;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!refused_.empty() && d.node == refused_) {
                *e = hid::OpenError::Permission;
                *err = EACCES;
                return nullptr;
            }
        }
        std::unique_ptr<hid::Device> device = real_.open(d, e, err);
        if (!device) return nullptr;
        return std::make_unique<LoggedDevice>(std::move(device), log);
    }
    // The node whose opens fail for want of permission; empty: none.
    void refuse(const std::string& node) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_ = node;
    }
    std::atomic<int> opens{0};
    std::atomic<int> searches{0};
    std::atomic<int64_t> lastSearchNs{0};
    DeviceLog log; // of every device opened

  private:
    hid::Backend& real_;
    std::mutex mutex_;
    std::string refused_;
};

class HidRig {
  public:
    HidRig()
        : sysfs(folder()), real(hid::makeHidrawBackend(sysfs.sysRoot(), sysfs.devRoot())), failures(*real) {
        hid::setBackendForTesting(&failures);
    }
    ~HidRig() {
        hid::setBackendForTesting(nullptr);
        ports.clear(); // before the tree goes
    }

    struct Plugged {
        std::string usbName;
        std::string node;
        std::unique_ptr<sim::HidSimPort> port;
    };

    // A device with one HID function whose node the model serves.
    Plugged& plug(const sim::SimUsbDevice& usb, std::unique_ptr<sim::HidInstrument> model,
                  const sim::SimHidFunction& function = {}) {
        auto p = std::make_unique<Plugged>();
        p->usbName = sysfs.addUsbDevice(usb);
        p->node = sysfs.addHidFunction(p->usbName, usb, function);
        p->port = std::make_unique<sim::HidSimPort>();
        EXPECT_TRUE(p->port->start(p->node, std::move(model))) << p->port->error();
        ports.push_back(std::move(p));
        return *ports.back();
    }
    // Gone from sysfs and its connection closed, as a pulled cable.
    void unplug(Plugged& p) {
        p.port->unplug();
        sysfs.removeUsbDevice(p.usbName);
    }
    // Back in the same USB port.
    void replug(Plugged& p, const sim::SimUsbDevice& usb, const sim::SimHidFunction& function = {}) {
        p.usbName = sysfs.addUsbDevice(usb);
        p.node = sysfs.addHidFunction(p.usbName, usb, function);
        EXPECT_TRUE(p.port->replug(p.node)) << p.port->error();
    }

    sim::FakeSysfs sysfs;
    std::unique_ptr<hid::Backend> real;
    OpenFailures failures;
    std::vector<std::unique_ptr<Plugged>> ports;

  private:
    static std::string folder() {
        static int counter = 0;
        return testenv::home() + "/hid-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
};

// A link of one of the HID kinds with its state, queue and shared flag, on a
// rig of its own; its clock runs linkSpeedUp() times faster.
template <class Link> struct LinkRig {
    LinkRig() { link.setSpeedUpForTesting(linkSpeedUp()); }
    ~LinkRig() { link.stop(); }

    std::vector<MeasurementData> drain() { return drainQueue(queue); }
    // Connected, and its identity published: the link writes that just after
    // its status, the shared connected flag last.
    bool connected() const {
        return link.status.load() == LinkStatus::Connected && !state.getPortName().empty() &&
               state.connected.load();
    }

    HidRig hid;
    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> transportConnected{false};
    Link link{state, queue};
};

} // namespace hidtest
