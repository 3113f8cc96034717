// The serial link held up past its five-second no-data limit (the program was
// stopped as by Ctrl+Z, or the machine stalled) while its instrument went on
// answering: the link takes that for no silence of the instrument and stays
// connected, and what waited on the port meanwhile, whose time of measurement
// is not known, is dropped with one line that says how much. The hold is real
// time, so these are slow.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd_wait.h"
#include "sim/qianli_meter_sim.h"
#include "sim/scpi_dmm_sim.h"
#include "tests/serial/serial_thread_access.h"
#include "tests/support/loop_hold.h"
#include "tests/support/test_env.h"

namespace {

using serialtest::LinkRig;
using serialtest::OutputCapture;
using serialtest::waitFor;

// Past the link's no-data limit of five seconds.
constexpr int kHoldPastNoDataMs = 6000;

std::vector<MeasurementData> takeQueued(MeasurementQueue& queue) {
    std::vector<MeasurementData> got;
    MeasurementData d;
    while (queue.tryDequeue(d))
        got.push_back(d);
    return got;
}

void expectConnectedAfterOneDrop(LinkRig& rig, const OutputCapture& capture) {
    EXPECT_TRUE(rig.link.running.load());
    EXPECT_TRUE(rig.state.connected.load());
    EXPECT_NE(rig.state.deviceType.load(), DeviceType::Unknown);
    EXPECT_EQ(capture.err().find("assuming disconnect"), std::string::npos) << capture.err();
    EXPECT_EQ(serialtest::countLines(capture.out(), "Serial thread exited"), 0) << capture.out();
    EXPECT_EQ(linktest::heldDropCounts(capture.out(), "bytes").size(), 1u) << capture.out();
}

// A multimeter counting 1, 2, 3, ... (one more for each reading it answers).
// The link writes a query on every pass, so the replies to the last queries
// before the hold wait on the port through it; the meter answers nothing more
// while the link is held, so they are the readings from the last one the link
// read up to the last one the meter answered.
TEST(HeldSerialLink, AMultimeterStaysConnectedAndNoReplyThatWaitedIsQueued) {
    OutputCapture capture;
    LinkRig rig;
    linktest::LoopHold hold; // after the rig: lets the thread go before the rig stops it
    rig.link.setPollPassHookForTesting(hold.hook());
    auto config = sim::scpiDmmPreset(sim::ScpiDmmModel::OwonXdm1041V4);
    auto meter = std::make_unique<sim::ScpiDmmSim>(config);
    meter->setCounting(true);
    ASSERT_TRUE(rig.connect(std::move(meter)));
    ASSERT_TRUE(waitFor([&] { return !takeQueued(rig.queue).empty(); }));

    hold.arm();
    ASSERT_TRUE(hold.waitHeld());
    double lastRead = 0.0;
    for (const MeasurementData& d : takeQueued(rig.queue))
        lastRead = d.value;
    uint64_t answered = 0;
    const auto answeredNow = [&] {
        rig.port.withModel<sim::ScpiDmmSim>([&](sim::ScpiDmmSim& m) { answered = m.readingsAnswered(); });
        return answered;
    };
    ASSERT_TRUE(waitFor([&] { return static_cast<double>(answeredNow()) > lastRead; })) << "no reply waits";
    sleepMs(kHoldPastNoDataMs);
    answeredNow();
    hold.release();

    std::vector<MeasurementData> after;
    ASSERT_TRUE(waitFor([&] {
        for (const MeasurementData& d : takeQueued(rig.queue))
            after.push_back(d);
        return after.size() >= 5;
    })) << capture.out()
        << capture.err();
    for (const MeasurementData& d : after)
        EXPECT_GT(d.value, static_cast<double>(answered)) << "a reply that waited through the hold";
    expectConnectedAfterOneDrop(rig, capture);
    EXPECT_GE(linktest::heldDropCounts(capture.out(), "bytes").at(0), 1u) << capture.out();
}

// A Qianli meter streams by itself: its packets pile up on the port through
// the hold. The link stays connected and reads what the meter sends after it.
TEST(HeldSerialLink, AStreamingMeterStaysConnectedAndIsReadOnAfterTheHold) {
    using Meter = sim::QianliMeterSim;
    OutputCapture capture;
    LinkRig rig;
    linktest::LoopHold hold;
    rig.link.setPollPassHookForTesting(hold.hook());
    ASSERT_TRUE(rig.serve(std::make_unique<Meter>()));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(waitFor([&] { return rig.state.deviceType.load() == DeviceType::QianliIBridgeA3; },
                        2 * testenv::kEventuallyMs));
    ASSERT_TRUE(waitFor([&] { return rig.state.powerValuesValid.load(); }));

    hold.arm();
    ASSERT_TRUE(hold.waitHeld());
    rig.port.withModel<Meter>([](Meter& m) { m.setVoltage(3.3); });
    sleepMs(kHoldPastNoDataMs);
    rig.port.withModel<Meter>([](Meter& m) { m.setVoltage(12.5); });
    hold.release();

    ASSERT_TRUE(waitFor([&] { return std::abs(rig.state.voltage.load() - 12.5) < 1e-3; }))
        << capture.out() << capture.err();
    expectConnectedAfterOneDrop(rig, capture);
    EXPECT_GE(linktest::heldDropCounts(capture.out(), "bytes").at(0), 1u) << capture.out();
}

} // namespace
