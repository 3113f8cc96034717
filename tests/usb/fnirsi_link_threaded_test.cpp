// The FNIRSI link against a simulated FNB58 behind the real hidraw layer: the
// identity it publishes, every sample in the queue, the power-meter values in
// MeterState, an unplug and the meter found again, the shared connected flag,
// and a node the user may not open. The link's clock runs faster than real
// time (hidtest::linkSpeedUp), so its seconds pass in milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "links/usb/fnirsi_hid_thread.h"
#include "model/link_hold.h"
#include "tests/serial/output_capture.h"
#include "sim/fnirsi_meter_sim.h"
#include "tests/support/hid_rig.h"
#include "tests/support/loop_hold.h"

namespace {

using hidtest::HidRig;
using serialtest::countLines;
using serialtest::OutputCapture;
using serialtest::waitFor;

const sim::SimUsbDevice kFnb58{0x2E3C, 0x5558, "FNB58"};

struct FnirsiRig : hidtest::LinkRig<FnirsiHIDThread> {
    HidRig::Plugged& plug(double reportsPerSecond = 200) {
        return hid.plug(kFnb58, std::make_unique<sim::FnirsiMeterSim>(reportsPerSecond));
    }
};

TEST(FnirsiLink, ConnectsAsTheMeterAndQueuesEverySample) {
    OutputCapture capture;
    FnirsiRig rig;
    auto& meter = rig.plug();
    rig.link.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.connected(); }));
    EXPECT_TRUE(rig.transportConnected.load());
    EXPECT_TRUE(rig.state.connected.load());
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::FnirsiUsbMeter);
    EXPECT_EQ(rig.state.getDeviceId(), "FNIRSI,FNB58,,0");
    EXPECT_EQ(rig.state.getPortName(), "HID");

    std::vector<MeasurementData> readings;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& d : rig.drain())
            readings.push_back(d);
        return readings.size() >= 40;
    }));
    // The samples in their order: each report's voltages step up to the last.
    constexpr double kStep = sim::FnirsiMeterSim::kSampleStepVolts;
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_TRUE(readings[i].valid);
        EXPECT_EQ(readings[i].mode, MeterMode::VoltsDc);
        EXPECT_NEAR(readings[i].value, 5.1234 - kStep * static_cast<double>(3 - i % 4), 1e-9) << i;
    }
    // The readouts show the last sample of a report, never an earlier one.
    ASSERT_TRUE(waitFor([&] { return rig.state.voltage.load() > 5.0; }));
    EXPECT_NEAR(rig.state.voltage.load(), 5.1234, 1e-9);
    EXPECT_NEAR(rig.state.lastValue.load(), 5.1234, 1e-9);
    EXPECT_NEAR(rig.state.current.load(), 1.2345, 1e-9);
    EXPECT_NEAR(rig.state.power.load(), 5.1234 * 1.2345, 1e-9);
    EXPECT_NEAR(rig.state.dataPlusVoltage.load(), 0.6, 1e-9);
    EXPECT_NEAR(rig.state.dataMinusVoltage.load(), 0.59, 1e-9);
    EXPECT_NEAR(rig.state.temperature.load(), 25.3, 1e-9);
    EXPECT_EQ(rig.state.mode.load(), MeterMode::VoltsDc);
    EXPECT_GE(rig.state.sampleCount.load(), 40u);

    // The start commands, then keep-alives.
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        meter.port->withModel<sim::FnirsiMeterSim>([&](sim::FnirsiMeterSim& m) { n = m.keepAlives(); });
        return n >= 2;
    }));
    const auto outputs = meter.port->outputs();
    ASSERT_GE(outputs.size(), 4u);
    const auto start1 = fnirsiOutputReport(FnirsiCommand::Start1);
    sim::Report expected{0x00}; // report number 0, then the 64 bytes
    expected.insert(expected.end(), start1.begin(), start1.end());
    EXPECT_EQ(outputs[0], expected);
    EXPECT_EQ(outputs[1][2], 0x82);
    EXPECT_EQ(outputs[2][2], 0x83);
    EXPECT_EQ(outputs[2][64], 0x9E);

    rig.link.stop();
    EXPECT_FALSE(rig.link.running.load());
    EXPECT_EQ(rig.link.status.load(), LinkStatus::Idle);
    EXPECT_FALSE(rig.transportConnected.load());
    EXPECT_FALSE(rig.state.connected.load());
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
    EXPECT_EQ(rig.state.getDeviceId(), "");
    EXPECT_EQ(rig.state.getPortName(), "");
    EXPECT_EQ(rig.state.voltage.load(), 0.0);
    EXPECT_EQ(rig.state.temperature.load(), 0.0);
    const std::string out = capture.out();
    EXPECT_NE(out.find("[FNIRSI] Thread started\n[FNIRSI] Found HID vid=0x2e3c pid=0x5558 (FNB58)\n"
                       "[FNIRSI] Connected to FNB58\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[FNIRSI] Disconnected\n[FNIRSI] Thread exited\n"), std::string::npos) << out;
}

void withMeter(HidRig::Plugged& meter, const std::function<void(sim::FnirsiMeterSim&)>& f) {
    meter.port->withModel<sim::FnirsiMeterSim>(f);
}

// The output reports with this command that the meter got.
int sent(const HidRig::Plugged& meter, FnirsiCommand command) {
    int n = 0;
    for (const sim::Report& r : meter.port->outputs())
        n += (r.size() > 2 && r[2] == static_cast<uint8_t>(command)) ? 1 : 0;
    return n;
}

bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }

constexpr const char* kSilenceLine = "[FNIRSI] No data from FNB58 for 2 s - starting it again";
constexpr const char* kBackLine = "[FNIRSI] Data from FNB58 again";

// A meter that stays plugged in but sends nothing: the link sends the start
// commands again after 2 s and every 2 s while it lasts, keeps its keep-alives
// going, says so once, stays connected, and reads the meter when it sends
// again by itself.
TEST(FnirsiLink, ASilentMeterIsStartedAgainUntilItSendsAndThenRead) {
    OutputCapture capture;
    FnirsiRig rig;
    auto& meter = rig.plug();
    rig.link.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.connected() && rig.state.powerValuesValid.load(); }));

    const int starts = sent(meter, FnirsiCommand::Start2);
    const int silencesBefore = countLines(capture.out(), kSilenceLine);
    int keepAlives = 0;
    withMeter(meter, [&](sim::FnirsiMeterSim& m) {
        m.setPaused(true);
        keepAlives = m.keepAlives();
    });
    ASSERT_TRUE(waitFor([&] { return sent(meter, FnirsiCommand::Start2) >= starts + 4; }));
    EXPECT_EQ(sent(meter, FnirsiCommand::Start1), sent(meter, FnirsiCommand::Start2));
    withMeter(meter, [&](sim::FnirsiMeterSim& m) { EXPECT_GE(m.keepAlives(), keepAlives + 2); });
    EXPECT_TRUE(rig.connected());
    // Said once for the silence, not at each of its restarts; a second line
    // only when a busy machine held the reports up just before the pause.
    const int silences = countLines(capture.out(), kSilenceLine) - silencesBefore;
    EXPECT_GE(silences, 1) << capture.out();
    EXPECT_LE(silences, 2) << capture.out();

    const int backBefore = countLines(capture.out(), kBackLine);
    withMeter(meter, [](sim::FnirsiMeterSim& m) {
        m.setVolts(9.87);
        m.setAmps(0.25);
        m.setPaused(false);
    });
    ASSERT_TRUE(waitFor([&] { return near(rig.state.voltage.load(), 9.87) && near(rig.state.current.load(), 0.25); }));
    ASSERT_TRUE(waitFor([&] { return countLines(capture.out(), kBackLine) >= backBefore + 1; })) << capture.out();
    EXPECT_TRUE(rig.connected());
    EXPECT_EQ(meter.port->connections(), 1);
    EXPECT_EQ(countLines(capture.out(), "[FNIRSI] Disconnected"), 0) << capture.out();
    EXPECT_EQ(capture.err().find("Write failed"), std::string::npos) << capture.err();
}

// A meter whose keep-alives did not reach it for a while (the window was held
// up) stops, and from then on streams only after the start commands: the link
// starts it again and reads its new values.
TEST(FnirsiLink, AMeterThatStoppedForWantOfKeepAlivesIsStartedAgain) {
    OutputCapture capture;
    FnirsiRig rig;
    auto& meter = rig.plug();
    // The meter's patience runs as much faster as the link's clock.
    withMeter(meter, [](sim::FnirsiMeterSim& m) {
        m.setKeepAliveTimeoutNs(sim::FnirsiMeterSim::kKeepAliveTimeoutNs / hidtest::linkSpeedUp());
    });
    rig.link.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.connected() && near(rig.state.voltage.load(), 5.1234); }));

    withMeter(meter, [](sim::FnirsiMeterSim& m) { m.setKeepAlivesLost(true); });
    ASSERT_TRUE(waitFor([&] {
        bool streaming = true;
        withMeter(meter, [&](sim::FnirsiMeterSim& m) { streaming = m.streaming(); });
        return !streaming;
    }));
    // The keep-alives reach it again, which alone does not wake it.
    withMeter(meter, [](sim::FnirsiMeterSim& m) {
        m.setVolts(7.65);
        m.setAmps(0.5);
        m.setKeepAlivesLost(false);
    });
    ASSERT_TRUE(waitFor([&] { return near(rig.state.voltage.load(), 7.65) && near(rig.state.current.load(), 0.5); }))
        << capture.out();
    EXPECT_NEAR(rig.state.power.load(), 7.65 * 0.5, 1e-9);
    withMeter(meter, [](sim::FnirsiMeterSim& m) { EXPECT_GE(m.streamStarts(), 2); });
    EXPECT_TRUE(rig.connected());
    EXPECT_EQ(meter.port->connections(), 1);
    EXPECT_GE(countLines(capture.out(), kSilenceLine), 1) << capture.out();
    EXPECT_GE(countLines(capture.out(), kBackLine), 1) << capture.out();
}

// The program held up (stopped as by Ctrl+Z, or starved) while the meter
// streamed on: the reports that waited in the node meanwhile were measured at
// times nobody knows. None of them reaches the queue (so none is shown or
// recorded as live); the link says once how many it dropped, takes the hold
// for no silence of the meter, and reads the meter as it streams on.
TEST(FnirsiLink, ReportsThatWaitedThroughAHoldOfTheProgramAreDroppedNotTakenForLive) {
    // The fourth sample's volts; the other three step down from it.
    constexpr double kWhileHeld = 3.0, kAfter = 8.0;
    constexpr double kStep = sim::FnirsiMeterSim::kSampleStepVolts;
    OutputCapture capture;
    FnirsiRig rig;
    auto& meter = rig.plug();
    // The meter streams through the hold; the link's clock runs slower than in
    // the other tests, so that no busy moment of the meter's thread passes for
    // a silence of two seconds.
    withMeter(meter, [](sim::FnirsiMeterSim& m) { m.setKeepAliveTimeoutNs(int64_t{3600} * 1'000'000'000); });
    // Once the node's queue is full, what the meter sends is lost at once, as
    // the kernel drops the reports of a hidraw reader that does not read: no
    // report made during the hold is left to come after it.
    meter.port->setDeliveryWait(std::chrono::milliseconds(0));
    const int speedUp = std::max(1, hidtest::linkSpeedUp() / 5);
    rig.link.setSpeedUpForTesting(speedUp);
    linktest::LoopHold hold; // after the rig: lets the thread go before the rig stops it
    rig.link.setLoopTurnHookForTesting(hold.hook());
    rig.link.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.connected() && !rig.drain().empty(); }));
    const int silencesBefore = countLines(capture.out(), kSilenceLine);

    hold.arm();
    ASSERT_TRUE(hold.waitHeld());
    rig.drain(); // what the link read before the hold
    uint64_t deliveredAtHold = 0, waited = 0;
    withMeter(meter, [&](sim::FnirsiMeterSim& m) {
        m.setVolts(kWhileHeld);
        deliveredAtHold = m.reportsDelivered();
    });
    ASSERT_TRUE(waitFor([&] {
        withMeter(meter, [&](sim::FnirsiMeterSim& m) { waited = m.reportsDelivered() - deliveredAtHold; });
        return waited >= 10;
    }));
    // Held longer than the staleness limit and the restart delay, in the link's time.
    sleepMs(static_cast<int>((staleLimitMs(DeviceType::FnirsiUsbMeter) + kLinkHeldMarginMs) / speedUp));
    withMeter(meter, [&](sim::FnirsiMeterSim& m) {
        m.setVolts(kAfter);
        waited = m.reportsDelivered() - deliveredAtHold;
    });
    hold.release();

    std::vector<MeasurementData> readings;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& d : rig.drain())
            readings.push_back(d);
        return readings.size() >= 8;
    })) << capture.out();
    for (const MeasurementData& d : readings)
        EXPECT_GE(d.value, kAfter - 3 * kStep - 1e-9) << "a reading that waited through the hold";
    const auto counts = linktest::heldDropCounts(capture.out(), "reports");
    ASSERT_EQ(counts.size(), 1u) << capture.out();
    EXPECT_GE(counts[0], waited) << capture.out();
    EXPECT_NE(capture.out().find("[FNIRSI] Held up for "), std::string::npos) << capture.out();
    EXPECT_EQ(countLines(capture.out(), kSilenceLine), silencesBefore) << capture.out();
    EXPECT_TRUE(rig.connected());
    EXPECT_EQ(meter.port->connections(), 1);
}

TEST(FnirsiLink, AnUnplugMidStreamIsNoticedAndTheMeterIsFoundAgain) {
    OutputCapture capture;
    FnirsiRig rig;
    auto& meter = rig.plug();
    rig.link.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.connected() && !rig.drain().empty(); }));
    ASSERT_TRUE(waitFor([&] { return rig.state.powerValuesValid.load(); })); // the readouts' values came

    rig.hid.unplug(meter);
    ASSERT_TRUE(waitFor([&] { return !rig.connected(); }));
    ASSERT_TRUE(waitFor([&] { return !rig.state.connected.load(); }));
    EXPECT_FALSE(rig.transportConnected.load());
    EXPECT_EQ(rig.state.getDeviceId(), "");
    EXPECT_FALSE(rig.state.powerValuesValid.load());
    EXPECT_TRUE(rig.link.running.load()); // it looks again after its back-off

    rig.hid.replug(meter, kFnb58);
    ASSERT_TRUE(waitFor([&] { return rig.connected(); }));
    rig.drain();
    ASSERT_TRUE(waitFor([&] { return !rig.drain().empty(); }));
    EXPECT_EQ(meter.port->connections(), 2);
    EXPECT_EQ(rig.state.getDeviceId(), "FNIRSI,FNB58,,0");
    const std::string out = capture.out();
    EXPECT_EQ(countLines(out, "[FNIRSI] Device removed"), 1) << out;
    EXPECT_EQ(countLines(out, "[FNIRSI] Connected to FNB58"), 2) << out;
}

// A meter whose node has hung up with nothing left to read, as a pulled hidraw
// node does once its queue is empty (a socket node always hangs up with data):
// every open gives the read end of a pipe whose writer has gone.
class HungUpNodes : public hid::Backend {
  public:
    std::vector<hid::UsbDeviceInfo> usbDevices() override { return {{0x2E3C, 0x5558, "FNB58"}}; }
    std::vector<hid::HidDeviceInfo> hidDevices() override {
        hid::HidDeviceInfo info;
        info.node = "/dev/hidraw7";
        info.vendorId = 0x2E3C;
        info.productId = 0x5558;
        return {info};
    }
    std::unique_ptr<hid::Device> open(const hid::HidDeviceInfo& info, hid::OpenError* e, int* err) override {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            *e = hid::OpenError::Other;
            *err = errno;
            return nullptr;
        }
        ::close(fds[1]);
        return hid::deviceOnDescriptorForTesting(fds[0], info);
    }
};

TEST(FnirsiLink, AHangUpWithoutDataIsARemoval) {
    OutputCapture capture;
    HungUpNodes nodes;
    hid::setBackendForTesting(&nodes);
    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> transportConnected{false};
    {
        FnirsiHIDThread link(state, queue);
        link.setSpeedUpForTesting(hidtest::linkSpeedUp());
        link.start(transportConnected);
        EXPECT_TRUE(waitFor([&] { return countLines(capture.out(), "[FNIRSI] Disconnected") >= 1; }));
        link.stop();
    }
    hid::setBackendForTesting(nullptr);
    const std::string out = capture.out();
    EXPECT_NE(out.find("[FNIRSI] Connected to FNB58\n[FNIRSI] Device removed\n[FNIRSI] Disconnected\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(capture.err().find("Write failed"), std::string::npos) << "removal, not a failed keep-alive";
}

// A second window on the same meter finds it in use, says so once and waits:
// it never connects to a meter that the first window reads.
TEST(FnirsiLink, ASecondWindowFindsTheMeterInUseUntilTheFirstLetsGo) {
    OutputCapture capture;
    FnirsiRig rig;
    auto& meter = rig.plug();
    rig.link.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.connected(); }));

    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> transportConnected{false};
    FnirsiHIDThread second(state, queue);
    second.setSpeedUpForTesting(hidtest::linkSpeedUp());
    const int opensBefore = rig.hid.failures.opens.load();
    second.start(transportConnected);
    // Three tries, each after a back-off.
    ASSERT_TRUE(waitFor([&] { return rig.hid.failures.opens.load() >= opensBefore + 3; }));
    EXPECT_NE(second.status.load(), LinkStatus::Connected);
    EXPECT_FALSE(state.connected.load());
    EXPECT_EQ(meter.port->connections(), 1);
    EXPECT_TRUE(rig.connected());
    const std::string message =
        "[FNIRSI] FNB58 on " + meter.node + " is in use by another program; trying again later";
    EXPECT_EQ(countLines(capture.out(), message), 1) << capture.out();
    EXPECT_EQ(countLines(capture.out(), "[FNIRSI] Device removed"), 0) << capture.out();

    rig.link.stop();
    EXPECT_TRUE(waitFor(
        [&] { return second.status.load() == LinkStatus::Connected && meter.port->connections() == 2; }));
    second.stop();
}

TEST(FnirsiLink, StaysIdleWhileAnotherLinkHoldsTheInstrument) {
    OutputCapture capture;
    FnirsiRig rig;
    auto& meter = rig.plug();
    rig.transportConnected.store(true);
    rig.link.start(rig.transportConnected);
    // Three of its one-second waits go by without a look at the meter.
    sleepMs(3 * 1000 / hidtest::linkSpeedUp() + 20);
    EXPECT_EQ(rig.link.status.load(), LinkStatus::Idle);
    EXPECT_EQ(meter.port->connections(), 0);
    EXPECT_EQ(rig.hid.failures.opens.load(), 0);

    rig.transportConnected.store(false);
    ASSERT_TRUE(waitFor([&] { return rig.connected(); }));
    EXPECT_TRUE(rig.transportConnected.load());
}

TEST(FnirsiLink, ANodeTheUserMayNotOpenIsReportedOnceWithTheRuleThatGrantsIt) {
    OutputCapture capture;
    FnirsiRig rig;
    auto& meter = rig.plug();
    rig.hid.failures.refuse(meter.node);
    rig.link.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.hid.failures.opens.load() >= 3; }));
    EXPECT_NE(rig.link.status.load(), LinkStatus::Connected);
    const std::string err = capture.err();
    EXPECT_EQ(countLines(err, "[FNIRSI] Failed to open FNB58 (HID \xE2\x80\x94 no permission on " +
                                  meter.node + "; the udev rule 60-mervane-hid.rules grants access)"),
              1)
        << err;

    rig.hid.failures.refuse(""); // the rule is installed
    ASSERT_TRUE(waitFor([&] { return rig.connected(); }));
}

} // namespace
