// The simulated HID port with a program that does not read: a report its full
// queue never takes is given up and said to be lost, the wait for room holds no
// lock of the port and ends with a stop, and the simulated FNIRSI meter counts
// only the reports the program was given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "links/usb/fnirsi_hid_thread.h"
#include "model/steady_clock.h"
#include "platform/fd_wait.h"
#include "sim/fnirsi_meter_sim.h"
#include "tests/support/hid_rig.h"
#include "tests/support/stop_bound.h"

namespace {

using namespace std::chrono_literals;

const sim::SimUsbDevice kFloodedMeter{0x2E3C, 0x5558, "FNB58"};

// Answers an output report with input reports until one is not delivered.
class Flood : public sim::HidInstrument {
  public:
    void onOutput(const uint8_t*, size_t, sim::HidSimPort& port) override {
        flooding = true;
        const sim::Report report(64, 0x5A);
        while (port.input(report))
            ++delivered;
        flooding = false;
        gaveUp = true;
    }
    bool flooding = false;
    bool gaveUp = false;
    uint64_t delivered = 0;
};

// The rig's only device, opened through the real hidraw layer.
std::unique_ptr<hid::Device> openTheDevice() {
    hid::OpenError error = hid::OpenError::Other;
    int err = 0;
    auto device = hid::backend().open(hid::backend().hidDevices().at(0), &error, &err);
    EXPECT_TRUE(device) << "open failed: " << err;
    return device;
}

// Reads what the unplugged device still holds, to its hang-up; counts the
// reports that satisfy take.
template <typename Take> uint64_t readToTheEnd(hid::Device& device, Take&& take) {
    uint64_t count = 0;
    const auto collect = [&](const uint8_t* r, size_t n) { count += take(r, n) ? 1 : 0; };
    EXPECT_TRUE(testenv::waitUntil([&] { return !device.pump(50ms, false, collect); }, testenv::kEventuallyMs, 0))
        << "the unplugged device did not hang up";
    return count;
}

const uint8_t kPoke[] = {0x01};

TEST(HidSimPort, AReportTheProgramLeavesUnreadIsNotDelivered) {
    hidtest::HidRig rig;
    auto& plugged = rig.plug(kFloodedMeter, std::make_unique<Flood>());
    auto device = openTheDevice();
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->writeOutput(0, kPoke, sizeof kPoke, nullptr));

    // Nothing is read: the queue fills and the port gives the next report up.
    uint64_t delivered = 0;
    ASSERT_TRUE(testenv::waitUntil(
        [&] {
            bool gaveUp = false;
            plugged.port->withModel<Flood>([&](Flood& f) {
                gaveUp = f.gaveUp;
                delivered = f.delivered;
            });
            return gaveUp;
        },
        testenv::kEventuallyMs));
    EXPECT_GT(delivered, 0u);

    // The program finds exactly the reports the port said it delivered.
    rig.unplug(plugged);
    EXPECT_EQ(readToTheEnd(*device, [](const uint8_t*, size_t) { return true; }), delivered);
}

TEST(HidSimPort, AReportWaitingForRoomHoldsNoLockAndAStopEndsTheWait) {
    hidtest::HidRig rig;
    auto& plugged = rig.plug(kFloodedMeter, std::make_unique<Flood>());
    plugged.port->setDeliveryWait(1h); // only a stop or a closed connection ends it
    auto device = openTheDevice();
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->writeOutput(0, kPoke, sizeof kPoke, nullptr));

    // Another call on the port goes through while the model sits in input():
    // it sees the model mid-flood, which it could not while the port's lock
    // was held through the callback.
    std::atomic<bool> sawTheWait{false}, done{false};
    std::thread other([&] {
        while (!done.load() && !sawTheWait.load()) {
            plugged.port->withModel<Flood>([&](Flood& f) { sawTheWait.store(f.flooding); });
            sleepMs(1);
        }
    });
    EXPECT_TRUE(testenv::waitUntil([&] { return sawTheWait.load(); }, testenv::kEventuallyMs))
        << "the port's lock was held while a report waited for room";

    // A stop does not wait for the program to read. Should it, the closed
    // connection ends the wait, so that the test ends.
    std::atomic<int64_t> stopTookNs{-1};
    std::thread stopper([&] {
        const int64_t startNs = steadyNowNs();
        plugged.port->stop();
        stopTookNs.store(steadyNowNs() - startNs);
    });
    const bool stoppedInTime = testenv::waitUntil([&] { return stopTookNs.load() >= 0; },
                                                  testenv::scaledMs(stopbound::kStopMs));
    if (!stoppedInTime) device.reset();
    stopper.join();
    done.store(true);
    other.join();
    EXPECT_TRUE(stoppedInTime) << "the stop waited for a report the program never read";

    bool gaveUp = false;
    plugged.port->withModel<Flood>([&](Flood& f) { gaveUp = f.gaveUp; });
    EXPECT_TRUE(gaveUp) << "the report cut short by the stop was not said to be lost";
}

TEST(FnirsiMeterSim, CountsOnlyTheReportsTheProgramWasGiven) {
    hidtest::HidRig rig;
    auto& plugged = rig.plug(kFloodedMeter, std::make_unique<sim::FnirsiMeterSim>(
                                                sim::FnirsiMeterSim::kMeterReportsPerSecond * 50));
    plugged.port->setDeliveryWait(10ms); // losses are what this needs, not how long they take
    auto device = openTheDevice();
    ASSERT_TRUE(device);
    for (FnirsiCommand command : {FnirsiCommand::Start1, FnirsiCommand::Start2}) {
        const auto report = fnirsiOutputReport(command);
        ASSERT_TRUE(device->writeOutput(0, report.data(), report.size(), nullptr));
    }

    // Nothing is read: the queue fills and reports are lost.
    ASSERT_TRUE(testenv::waitUntil(
        [&] {
            uint64_t lost = 0;
            plugged.port->withModel<sim::FnirsiMeterSim>([&](sim::FnirsiMeterSim& m) { lost = m.reportsLost(); });
            return lost > 0;
        },
        testenv::kEventuallyMs));

    rig.unplug(plugged);
    const uint64_t dataReports =
        readToTheEnd(*device, [](const uint8_t* r, size_t n) { return n >= 2 && r[0] == 0xAA && r[1] == 0x04; });
    uint64_t delivered = 0;
    plugged.port->withModel<sim::FnirsiMeterSim>([&](sim::FnirsiMeterSim& m) { delivered = m.samplesDelivered(); });
    EXPECT_GT(dataReports, 0u);
    EXPECT_EQ(dataReports * kFnirsiSamplesPerReport, delivered);
}

} // namespace
