// The HID links on their real clock: stop() returns within 300 ms in every
// phase of a link's life, the FNIRSI link writes MeterState at most every
// 200 ms while every sample reaches the queue, and its first keep-alive goes
// out about a second after the start commands.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/unit_hid_thread.h"
#include "tests/serial/output_capture.h"
#include "sim/fnirsi_meter_sim.h"
#include "sim/unit_bridge_sim.h"
#include "tests/support/hid_rig.h"

namespace {

using serialtest::msSince;
using serialtest::OutputCapture;
using serialtest::waitFor;

constexpr int kStopPromptMs = 300;
constexpr int kReachTimeoutMs = 20000;
const sim::SimUsbDevice kFnb58{0x2E3C, 0x5558, "FNB58"};
const sim::SimUsbDevice kCp2110{0x10C4, 0xEA80, "CP2110"};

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
    // A silent bridge's phases: the requests it has heard by the stop, and ever.
    int requests = -1;
};

void PrintTo(const Phase& phase, std::ostream* os) {
    *os << phase.name;
}

bool after(int ms) {
    sleepMs(ms);
    return true;
}

// The silent bridge has heard `requests` output reports, then `ms` more passed.
bool unitProbe(Rig& rig, UsbLink& link, size_t requests, int ms = 50) {
    sim::HidSimPort* port = rig.bridge(sim::makeSilentMeter());
    link.start(rig.transportConnected);
    return waitFor([&] { return rig.sent(port) >= requests; }, kReachTimeoutMs) && after(ms);
}

const Phase kPhases[] = {
    {"FnirsiBackOffWithoutMeter", true,
     [](Rig& r, UsbLink& l) {
         l.start(r.transportConnected);
         return after(400);
     }},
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
         return waitFor([&] { return l.status.load() == LinkStatus::Connected; }) && after(300);
     }},
    {"UnitBackOffWithoutBridge", false,
     [](Rig& r, UsbLink& l) {
         l.start(r.transportConnected);
         return after(400);
     }},
    {"UnitNameRequest", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 1); }, 1},
    {"UnitMeasurementRequest", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 4); }, 4},
    {"Ut171Probe", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 5); }, 5},
    {"Ut181Probe", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 6); }, 6},
    {"Ut8804Probe", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 7); }, 7},
    {"Ut8802Listening", false, [](Rig& r, UsbLink& l) { return unitProbe(r, l, 7, 900 + 300); }, 7},
    {"UnitBackOffAfterNoAnswer", false,
     [](Rig& r, UsbLink& l) { return unitProbe(r, l, 7, 900 + 800 + 500); }, 7},
    {"UnitPolling", false,
     [](Rig& r, UsbLink& l) {
         r.bridge(sim::makeUnitMeter(sim::UnitMeterModel::Ut61ePlus));
         l.start(r.transportConnected);
         return waitFor([&] { return l.status.load() == LinkStatus::Connected; }, kReachTimeoutMs) &&
                after(300);
     }},
};

class HidStop : public ::testing::TestWithParam<Phase> {};

TEST_P(HidStop, StopReturnsPromptlyAndLeavesNothingBehind) {
    OutputCapture capture;
    Rig rig;
    UsbLink& link = GetParam().fnirsi ? static_cast<UsbLink&>(rig.fnirsi) : static_cast<UsbLink&>(rig.unit);
    ASSERT_TRUE(GetParam().reach(rig, link));
    ASSERT_TRUE(link.running.load());

    const auto start = std::chrono::steady_clock::now();
    link.stop();
    EXPECT_LT(msSince(start), kStopPromptMs);
    EXPECT_EQ(link.status.load(), LinkStatus::Idle);
    EXPECT_FALSE(rig.state.connected.load());
    EXPECT_EQ(rig.state.getDeviceId(), "");
    EXPECT_FALSE(g_unit_hid_session.load());
    // The flag is lowered by the link that raised it; this one never did.
    if (GetParam().name != std::string("FnirsiIdleWhileAnotherLinkHoldsTheFlag")) {
        EXPECT_FALSE(rig.transportConnected.load());
    }
    sim::HidSimPort* port = rig.hid.ports.empty() ? nullptr : rig.hid.ports.front()->port.get();
    const size_t sent = rig.sent(port);
    sleepMs(200); // what the link sent reaches the simulated device
    // Nothing after the stop: no request of a later probe, no poll.
    EXPECT_EQ(rig.sent(port), GetParam().requests >= 0 ? static_cast<size_t>(GetParam().requests) : sent);
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, HidStop, ::testing::ValuesIn(kPhases),
                         [](const ::testing::TestParamInfo<Phase>& p) { return std::string(p.param.name); });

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
    EXPECT_GT(queued, 1000u); // thousands of samples, a handful of state writes

    int64_t startedNs = 0, keepAliveNs = 0;
    meter.port->withModel<sim::FnirsiMeterSim>([&](sim::FnirsiMeterSim& m) {
        startedNs = m.startedNs();
        keepAliveNs = m.firstKeepAliveNs();
    });
    ASSERT_GT(keepAliveNs, 0);
    EXPECT_GE(keepAliveNs - startedNs, 900'000'000); // about a second after the second start command
    EXPECT_LE(keepAliveNs - startedNs, 1'500'000'000);
}

} // namespace
