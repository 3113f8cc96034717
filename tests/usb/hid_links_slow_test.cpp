// The HID links on their real clock: a stop in every phase of a link's life
// ends it promptly, begins no wait after it and leaves nothing behind, a
// back-off is cut short, the FNIRSI link writes MeterState at most every 200 ms
// while every sample reaches the queue, and its first keep-alive goes out about
// a second after the start commands.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/unit_hid_thread.h"
#include "model/steady_clock.h"
#include "sim/fnirsi_meter_sim.h"
#include "sim/unit_bridge_sim.h"
#include "tests/serial/output_capture.h"
#include "tests/support/hid_rig.h"
#include "tests/support/stop_bound.h"

namespace {

using serialtest::msSince;
using serialtest::OutputCapture;
using serialtest::waitFor;

const sim::SimUsbDevice kFnb58{0x2E3C, 0x5558, "FNB58"};
const sim::SimUsbDevice kCp2110{0x10C4, 0xEA80, "CP2110"};
// A search that finds nothing is followed by this long a back-off.
constexpr int kBackOffMs = kBackOffSlices * kBackOffSliceMs;
// A stop ends the link's current wait slice (50 ms, 150 ms in the bridge's
// set-up) or sleep (100 ms) and its way out: up to about 150 ms, well within
// the common stop bound.

// Both links on one rig, on the real clock.
struct Rig {
    ~Rig() {
        fnirsi.stop();
        unit.stop();
    }
    sim::HidSimPort* bridge(std::unique_ptr<sim::UartMeter> meter) {
        return hid.plug(kCp2110, std::make_unique<sim::UnitBridgeSim>(false, std::move(meter))).port.get();
    }
    size_t sent(sim::HidSimPort* port) const { return port ? port->outputs().size() : 0; }

    hidtest::HidRig hid;
    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> transportConnected{false};
    FnirsiHIDThread fnirsi{state, queue};
    UnitHidThread unit{state, queue};
};

struct Phase {
    const char* name;
    bool fnirsi;
    // Sets the rig up, starts the link and returns once the phase is under way.
    std::function<bool(Rig&, UsbLink&)> reach;
    // A back-off after a search that found nothing: the stop must come before
    // the back-off could have ended, counted from that search.
    bool backOff = false;
};

void PrintTo(const Phase& phase, std::ostream* os) {
    *os << phase.name;
}

bool after(int ms) {
    sleepMs(ms);
    return true;
}

// The silent bridge has heard `requests` output reports, then `ms` more passed.
bool unitProbe(Rig& rig, UsbLink& link, size_t requests, int ms = 0) {
    sim::HidSimPort* port = rig.bridge(sim::makeSilentMeter());
    link.start(rig.transportConnected);
    return waitFor([&] { return rig.sent(port) >= requests; }) && after(ms);
}

// A search that found nothing has happened.
bool searched(Rig& rig, UsbLink& link) {
    link.start(rig.transportConnected);
    return waitFor([&] { return rig.hid.failures.searches.load() >= 1; });
}

const Phase kPhases[] = {
    {"FnirsiBackOffWithoutMeter", true, searched, true},
    {"FnirsiIdleWhileAnotherLinkHoldsTheFlag", true,
     [](Rig& r, UsbLink& l) {
         r.transportConnected.store(true);
         l.start(r.transportConnected);
         return after(400);
     }},
    {"FnirsiConnected", true,
     [](Rig& r, UsbLink& l) {
         r.hid.plug(kFnb58, std::make_unique<sim::FnirsiMeterSim>());
         l.start(r.transportConnected);
         // Past the start commands: the samples come in the connected loop.
         return waitFor([&] { return r.state.sampleCount.load() > 0; }) && after(300);
     }},
    {"UnitBackOffWithoutBridge", false, searched, true},
    {"UnitNameRequest", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 1); }},
    {"UnitMeasurementRequest", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 4); }},
    {"Ut171Probe", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 5); }},
    {"Ut181Probe", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 6); }},
    {"Ut8804Probe", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 7); }},
    {"Ut8802Listening", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 7, 900 + 300); }},
    {"UnitBackOffAfterNoAnswer", false,
     [](Rig& r, UsbLink& l) { return unitProbe(r, l, 7, 900 + 800 + 500); }},
    {"UnitPolling", false,
     [](Rig& r, UsbLink& l) {
         r.bridge(sim::makeUnitMeter(sim::UnitMeterModel::Ut61ePlus));
         l.start(r.transportConnected);
         return waitFor([&] { return l.status.load() == LinkStatus::Connected; }) && after(300);
     }},
};

class HidStop : public ::testing::TestWithParam<Phase> {};

TEST_P(HidStop, StopEndsTheLinkAndLeavesNothingBehind) {
    OutputCapture capture;
    Rig rig;
    UsbLink& link = GetParam().fnirsi ? static_cast<UsbLink&>(rig.fnirsi) : static_cast<UsbLink&>(rig.unit);
    ASSERT_TRUE(GetParam().reach(rig, link));
    ASSERT_TRUE(link.running.load());
    sim::HidSimPort* port = rig.hid.ports.empty() ? nullptr : rig.hid.ports.front()->port.get();
    const size_t sentBefore = rig.sent(port);
    const int connectionsBefore = port ? port->connections() : 0;

    const int64_t stopNs = steadyNowNs();
    EXPECT_TRUE(stopbound::stopsInTime([&] { link.stop(); }));
    // A wait of the link that had begun before the stop may end by itself;
    // none may begin after it (one whose check crossed the stop at most).
    EXPECT_LE(rig.hid.failures.log.waitsBegunSince(stopNs), 1) << "the link went on waiting after the stop";
    if (GetParam().backOff) {
        EXPECT_LT(steadyNowNs() - rig.hid.failures.lastSearchNs.load(), int64_t{kBackOffMs} * 1'000'000)
            << "the stop waited for the back-off to run out";
    }
    EXPECT_EQ(link.status.load(), LinkStatus::Idle);
    EXPECT_FALSE(rig.state.connected.load());
    EXPECT_EQ(rig.state.getDeviceId(), "");
    EXPECT_FALSE(g_unit_hid_session.load());
    // The flag is lowered by the link that raised it; this one never did.
    if (GetParam().name != std::string("FnirsiIdleWhileAnotherLinkHoldsTheFlag")) {
        EXPECT_FALSE(rig.transportConnected.load());
    } else {
        EXPECT_EQ(rig.hid.failures.searches.load(), 0) << "searched while another link held the instrument";
    }
    sleepMs(200); // what the link sent reaches the simulated device
    // Nothing after the stop: no request of a later probe, no poll (one that
    // crossed the stop at most), no new connection.
    EXPECT_LE(rig.sent(port), sentBefore + 1);
    if (port) {
        EXPECT_EQ(port->connections(), connectionsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, HidStop, ::testing::ValuesIn(kPhases),
                         [](const ::testing::TestParamInfo<Phase>& p) { return std::string(p.param.name); });

// The back-off every search pass ends in stops with the link: a stop cuts it
// short, whatever is left of it.
TEST(HidBackOff, AStopCutsItShort) {
    constexpr int kLongSlices = 300; // 30 s
    std::atomic<bool> running{true};
    LinkClock clock;
    const int64_t startNs = steadyNowNs();
    std::thread waiter([&] { backOff(running, kLongSlices, clock); });
    sleepMs(50);
    running.store(false);
    waiter.join();
    EXPECT_LT(steadyNowNs() - startNs, int64_t{kLongSlices} * kBackOffSliceMs * 1'000'000)
        << "the back-off ran to its end";
}

TEST(FnirsiTiming, StateAtMostEveryTwoHundredMillisecondsWhileEverySampleIsQueued) {
    OutputCapture capture;
    Rig rig;
    auto& meter =
        rig.hid.plug(kFnb58, std::make_unique<sim::FnirsiMeterSim>(25 * 50)); // 50 times its own rate
    meter.port->withModel<sim::FnirsiMeterSim>([](sim::FnirsiMeterSim& m) { m.setRamp(0.001); });
    rig.fnirsi.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.fnirsi.status.load() == LinkStatus::Connected; }));

    uint64_t queued = 0;
    int changes = 0;
    double last = rig.state.voltage.load();
    const auto start = std::chrono::steady_clock::now();
    while (msSince(start) < 1200) {
        MeasurementData d;
        while (rig.queue.tryDequeue(d))
            ++queued;
        const double v = rig.state.voltage.load();
        if (v != last) ++changes;
        last = v;
        sleepMs(1);
    }
    const int64_t elapsedMs = msSince(start);
    EXPECT_LE(changes, 1 + elapsedMs / 200);
    EXPECT_GE(changes, 1);
    // Every sample delivered to the link is in the queue: thousands, to a
    // handful of state writes. (The meter counts a report once the link's
    // socket has taken it, so the queue never holds more than it counted.)
    meter.port->withModel<sim::FnirsiMeterSim>([](sim::FnirsiMeterSim& m) { m.setPaused(true); });
    uint64_t delivered = 0;
    EXPECT_TRUE(waitFor([&] {
        MeasurementData d;
        while (rig.queue.tryDequeue(d))
            ++queued;
        meter.port->withModel<sim::FnirsiMeterSim>(
            [&](sim::FnirsiMeterSim& m) { delivered = m.samplesDelivered(); });
        return queued >= delivered;
    }));
    EXPECT_EQ(queued, delivered);
    EXPECT_GT(queued, static_cast<uint64_t>(10 * changes));

    // About a second after the second start command: not sooner, and well
    // before a second period would have ended. Both times are the link's own,
    // taken as it began to write each report: the simulated meter's thread may
    // take a report late and so shorten the gap it sees.
    int64_t startedNs = 0, keepAliveNs = 0;
    ASSERT_TRUE(waitFor([&] {
        startedNs = keepAliveNs = 0;
        for (const hidtest::DeviceLog::Output& o : rig.hid.failures.log.outputs()) {
            const auto command = o.report.size() > 2 ? static_cast<FnirsiCommand>(o.report[2]) : FnirsiCommand{};
            // The start commands that began the stream: those of a later
            // silence come after the keep-alive.
            if (command == FnirsiCommand::Start2 && keepAliveNs == 0) startedNs = o.ns;
            if (command == FnirsiCommand::KeepAlive && startedNs > 0 && keepAliveNs == 0) keepAliveNs = o.ns;
        }
        return keepAliveNs > 0;
    }));
    EXPECT_GE(keepAliveNs - startedNs, 900'000'000);
    EXPECT_LT(keepAliveNs - startedNs, int64_t{1000 + testenv::scaledMs(1000)} * 1'000'000);
}

} // namespace
