// The USBTMC link thread against a simulated meter on a fake USB bus. Most
// tests run in virtual time (a 10 s time-out passes at once); the ones about
// what a stalled instrument must not hold up run on the steady clock, and show
// it by the order of events; the one time they bound is how long a stop takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "base/number_text.h"
#include "links/usb/usbtmc_thread.h"
#include "tests/serial/output_capture.h"
#include "sim/fake_usb_bus.h"
#include "sim/scpi_dmm_sim.h"
#include "tests/support/queue_drain.h"
#include "tests/support/stop_bound.h"

namespace {

using serialtest::countLines;
using serialtest::OutputCapture;
using serialtest::waitFor;
using sim::SimClock;
using sim::UsbtmcMeterSim;

constexpr const char* kSiglentIdentity = "Siglent Technologies,SDM3065X,SDM36GBQ6R0456,3.01.01.10";
// A command the meter will not take for this long: less than the write's own
// time-out, so the command still goes out once the stall ends.
constexpr int kCommandStallMs = 4000;
static_assert(kCommandStallMs < kUsbtmcWriteTimeoutMs);
// A stop ends the transfer slice (kUsbtmcTransferSliceMs) or wait slice under
// way and closes the instrument: about 100 ms, well within the common stop bound.

std::unique_ptr<UsbtmcMeterSim> meterWithIdentity(const std::string& identity) {
    sim::ScpiDmmConfig config;
    config.identity = identity;
    auto scpi = std::make_unique<sim::ScpiDmmSim>(config);
    scpi->setValue(4.2315);
    return std::make_unique<UsbtmcMeterSim>(std::move(scpi), 0xF4EC, 0x1206);
}

// One link on one simulated meter on a fake bus.
struct Rig {
    explicit Rig(SimClock::Kind kind,
                 std::unique_ptr<UsbtmcMeterSim> meter = sim::makeSiglentSdm3065xUsbtmc(),
                 const std::function<void(sim::FakeUsbDevice&)>& adjust = {})
        : clock(kind) {
        sim::FakeUsbDevice device = sim::fakeDeviceFor(std::move(meter));
        if (adjust) adjust(device);
        slot = fake.add(std::move(device));
        link = std::make_unique<UsbtmcThread>(state, queue, fake.bus(), clock.sleeper());
    }
    ~Rig() { link->stop(); }

    void start() { link->start(transportConnected); }
    bool connected(int timeoutMs = testenv::kEventuallyMs) {
        return waitFor([&] { return link->status.load() == LinkStatus::Connected && state.connected.load(); },
                       timeoutMs);
    }
    void withMeter(const std::function<void(UsbtmcMeterSim&)>& f) { fake.withMeter(slot, f); }
    void withScpi(const std::function<void(sim::ScpiDmmSim&)>& f) {
        withMeter([&](UsbtmcMeterSim& m) { f(m.model<sim::ScpiDmmSim>()); });
    }
    std::vector<std::string> texts() {
        std::vector<std::string> t;
        withMeter([&](UsbtmcMeterSim& m) { t = m.texts(); });
        return t;
    }
    size_t requests() {
        size_t n = 0;
        withMeter([&](UsbtmcMeterSim& m) { n = m.requests(); });
        return n;
    }
    // Waits until the meter has been asked for at least count more answers.
    bool moreRequests(size_t count, int timeoutMs = testenv::kEventuallyMs) {
        const size_t target = requests() + count;
        return waitFor([&] { return requests() >= target; }, timeoutMs);
    }
    std::vector<MeasurementData> drain() { return drainQueue(queue); }

    SimClock clock;
    sim::FakeUsbBus fake{clock};
    size_t slot = 0;
    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> transportConnected{false};
    std::unique_ptr<UsbtmcThread> link;
};

TEST(UsbtmcLink, ConnectsIdentifiesAndPolls) {
    OutputCapture capture;
    Rig rig(SimClock::Kind::Virtual);
    rig.start();
    ASSERT_TRUE(rig.connected()) << capture.err();
    EXPECT_TRUE(rig.transportConnected.load());
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::SiglentDmm);
    EXPECT_EQ(rig.state.getDeviceId(), kSiglentIdentity);
    EXPECT_EQ(rig.state.getPortName(), "USBTMC");
    ASSERT_TRUE(waitFor([&] { return rig.texts().size() >= 14; }));

    // "FUNC?" once at once and as the first poll, then before every fifth "READ?".
    const std::vector<std::string> texts = rig.texts();
    const std::vector<std::string> expected = {"*IDN?\n", "FUNC?\n", "FUNC?\n", "READ?\n", "READ?\n",
                                               "READ?\n", "READ?\n", "READ?\n", "FUNC?\n", "READ?\n"};
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 10), expected);
    const std::vector<MeasurementData> readings = rig.drain();
    ASSERT_FALSE(readings.empty());
    EXPECT_DOUBLE_EQ(readings.front().value, 4.2315);
    EXPECT_EQ(readings.front().mode, MeterMode::VoltsDc);
    EXPECT_TRUE(readings.front().valid);
    EXPECT_GE(rig.state.sampleCount.load(), readings.size());
    EXPECT_DOUBLE_EQ(rig.state.lastValue.load(), 4.2315);
    rig.withMeter([](UsbtmcMeterSim& m) { EXPECT_EQ(m.malformed(), 0u); });

    rig.link->stop();
    EXPECT_FALSE(rig.link->running.load());
    EXPECT_EQ(rig.link->status.load(), LinkStatus::Idle);
    EXPECT_FALSE(rig.state.connected.load());
    EXPECT_FALSE(rig.transportConnected.load());
    EXPECT_EQ(rig.state.getDeviceId(), kSiglentIdentity) << "the identity stays for the window";
    EXPECT_TRUE(rig.fake.journal().back() == "exit") << "the instrument and its session are closed";
    const std::string out = capture.out();
    EXPECT_NE(out.find("[USBTMC] Thread started\n"), std::string::npos);
    EXPECT_NE(out.find("[USBTMC] Thread exiting\n"), std::string::npos);
    const std::string err = capture.err();
    EXPECT_NE(err.find("[USBTMC] Opened SDM3065X, querying *IDN?...\n"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("[USBTMC] Connected: ") + kSiglentIdentity + "\n"), std::string::npos);
    EXPECT_NE(err.find("[USBTMC] Disconnected from SDM3065X\n"), std::string::npos);
}

TEST(UsbtmcLink, IdentificationRules) {
    struct Case {
        std::string identity;
        bool accepted;
        DeviceType type;
    };
    const Case cases[] = {
        {kSiglentIdentity, true, DeviceType::SiglentDmm},
        {"UNI-T Technologies,UT8805E,C210412345,V1.03", true, DeviceType::UnitUt880},
        {"OWON,XDM3051,2452011,V4.3.0", true, DeviceType::Multimeter},
        {"my ut880e", true, DeviceType::SiglentDmm},  // a known name, in any case
        {"ACME,X1234", true, DeviceType::SiglentDmm}, // the shape of an identification
        {"ACME,X123", false, DeviceType::Unknown},    // nine characters: one short of that
        {"ACME DMM-100 1.0", false, DeviceType::Unknown},
        {"ACME,\x01"
         "DMM-100",
         false, DeviceType::Unknown},
        // The link speaks only the meter protocol: words of the supply and power
        // meter rules, in a serial number or a model, make no supply of it.
        {"ACME,DMM7510,SP04123,1.0", true, DeviceType::SiglentDmm},
        {"OWON,SPM3103,2452011,V1.0", true, DeviceType::SiglentDmm},
        {"2UUL,X1234,1,0", true, DeviceType::SiglentDmm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        OutputCapture capture;
        Rig rig(SimClock::Kind::Virtual, meterWithIdentity(c.identity));
        rig.start();
        if (c.accepted) {
            ASSERT_TRUE(rig.connected()) << capture.err();
            EXPECT_EQ(rig.state.deviceType.load(), c.type);
            EXPECT_EQ(rig.state.getDeviceId(), c.identity);
            // Its readings reach the window.
            std::vector<MeasurementData> readings;
            ASSERT_TRUE(waitFor([&] {
                for (const MeasurementData& d : rig.drain())
                    readings.push_back(d);
                return !readings.empty();
            }));
            EXPECT_DOUBLE_EQ(readings.front().value, 4.2315);
            continue;
        }
        // Refused, it is asked again after a pause, and never connects.
        ASSERT_TRUE(waitFor([&] {
            int n = 0;
            rig.withScpi([&](sim::ScpiDmmSim& m) { n = m.idnQueries(); });
            return n >= 2;
        })) << capture.err();
        EXPECT_FALSE(rig.state.connected.load());
        EXPECT_FALSE(rig.transportConnected.load());
        EXPECT_NE(capture.err().find("[USBTMC] Unrecognized IDN: " + printableLine(c.identity) + "\n"),
                  std::string::npos)
            << capture.err();
    }
}

TEST(UsbtmcLink, UnansweredIdentificationIsRetried) {
    OutputCapture capture;
    sim::ScpiDmmConfig config;
    config.identity = kSiglentIdentity;
    config.idnAnswerFromTry = 3;
    Rig rig(SimClock::Kind::Virtual,
            std::make_unique<UsbtmcMeterSim>(std::make_unique<sim::ScpiDmmSim>(config), 0xF4EC, 0x1206));
    rig.start();
    ASSERT_TRUE(rig.connected()) << capture.err();
    EXPECT_EQ(countLines(capture.err(), "[USBTMC] *IDN? query failed"), 2);
}

TEST(UsbtmcLink, FivePollsInARowMustFailToEndTheConnectionAndAnUnpluggedMeterIsFoundAgain) {
    OutputCapture capture;
    Rig rig(SimClock::Kind::Virtual);
    rig.start();
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.moreRequests(3)) << "polling: past the first \"FUNC?\", whose failure does not count";

    rig.withMeter([](UsbtmcMeterSim& m) { m.loseAnswers(4); });
    ASSERT_TRUE(rig.moreRequests(8));
    EXPECT_TRUE(rig.state.connected.load());
    EXPECT_EQ(countLines(capture.err(), "failed (errors=4)"), 1);
    EXPECT_EQ(countLines(capture.err(), "failed (errors=5)"), 0);

    // Unplugged during the fifth loss, it cannot come back before the test has looked.
    rig.withMeter([](UsbtmcMeterSim& m) { m.loseAnswers(5); });
    ASSERT_TRUE(waitFor([&] { return countLines(capture.err(), "failed (errors=4)") == 2; }))
        << capture.err();
    rig.fake.setPlugged(rig.slot, false);
    ASSERT_TRUE(waitFor([&] { return !rig.state.connected.load(); })) << capture.err();
    EXPECT_FALSE(rig.transportConnected.load());
    EXPECT_EQ(countLines(capture.err(), "failed (errors=5)"), 1);
    EXPECT_EQ(countLines(capture.err(), "[USBTMC] Disconnected from SDM3065X"), 1);
    EXPECT_EQ(rig.state.getDeviceId(), kSiglentIdentity);
    EXPECT_EQ(rig.state.getPortName(), "USBTMC");
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::SiglentDmm);
    ASSERT_TRUE(waitFor([&] { return rig.link->status.load() == LinkStatus::Idle; }));
    // Plugged in again, it is found by the next search.
    rig.fake.setPlugged(rig.slot, true);
    EXPECT_TRUE(rig.connected()) << capture.err();
}

// A meter that names its function but never answers "READ?" is let go: a good
// "FUNC?" between the failures does not make them any less in a row.
TEST(UsbtmcLink, FiveReadFailuresInARowEndTheConnectionThoughFuncAnswers) {
    OutputCapture capture;
    sim::ScpiDmmConfig config;
    config.identity = kSiglentIdentity;
    config.answersRead = false;
    Rig rig(SimClock::Kind::Virtual,
            std::make_unique<UsbtmcMeterSim>(std::make_unique<sim::ScpiDmmSim>(config), 0xF4EC, 0x1206));
    rig.start();
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(waitFor([&] {
        return countLines(capture.err(), "[USBTMC] Disconnected from SDM3065X") >= 1;
    })) << capture.err();
    const std::string err = capture.err();
    for (int k = 1; k <= 5; ++k)
        EXPECT_GE(countLines(err, cFormat("[USBTMC] READ? failed (errors=%d)", k)), 1) << k << "\n" << err;
    EXPECT_EQ(countLines(err, "FUNC? failed"), 0) << err;
    EXPECT_TRUE(rig.drain().empty());
}

// "nan" and "inf" read as numbers, but a meter that sends them has nothing to
// show: no reading, no last value, nothing for the graph or a CSV row.
TEST(UsbtmcLink, NotANumberIsNoReading) {
    OutputCapture capture;
    Rig rig(SimClock::Kind::Virtual);
    rig.withScpi([](sim::ScpiDmmSim& m) {
        m.setSequence({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), 2.5});
    });
    rig.start();
    ASSERT_TRUE(rig.connected());
    // Two rounds of the sequence reach the queue: three non-numbers answered
    // before each reading.
    std::vector<MeasurementData> readings;
    ASSERT_TRUE(waitFor([&] {
        for (const MeasurementData& d : rig.drain())
            readings.push_back(d);
        return readings.size() >= 2;
    }));
    rig.link->stop();
    for (const MeasurementData& d : rig.drain())
        readings.push_back(d);
    uint64_t answered = 0;
    rig.withScpi([&](sim::ScpiDmmSim& m) { answered = m.readingsAnswered(); });
    EXPECT_GE(answered, 8u);
    for (const MeasurementData& d : readings)
        EXPECT_EQ(d.value, 2.5);
    EXPECT_EQ(rig.state.sampleCount.load(), readings.size());
    EXPECT_EQ(rig.state.lastValue.load(), 2.5);
}

TEST(UsbtmcLink, CommandsGoOutOldestFirstWithTheirLineFeed) {
    OutputCapture capture;
    Rig rig(SimClock::Kind::Virtual);
    // Queued before any connection: sent right after the first "FUNC?".
    rig.link->sendCommand("CONF:FREQ\n");
    rig.link->sendCommand("CONF:RES AUTO");
    rig.start();
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(waitFor([&] { return rig.texts().size() >= 6; }));
    std::vector<std::string> texts = rig.texts();
    const std::vector<std::string> expected = {"*IDN?\n",         "FUNC?\n", "CONF:FREQ\n",
                                               "CONF:RES AUTO\n", "FUNC?\n", "READ?\n"};
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 6), expected);
    ASSERT_TRUE(waitFor([&] { return rig.state.mode.load() == MeterMode::Ohms; }));

    // While connected: the poll after a command asks for the function again.
    rig.link->sendCommand("CONF:CAP AUTO\n");
    ASSERT_TRUE(waitFor([&] { return rig.state.mode.load() == MeterMode::Capacitance; }));
    texts = rig.texts();
    const auto at = std::find(texts.begin(), texts.end(), "CONF:CAP AUTO\n");
    ASSERT_NE(at, texts.end());
    ASSERT_NE(at + 1, texts.end());
    EXPECT_EQ(*(at + 1), "FUNC?\n");
    EXPECT_NE(capture.err().find("[USBTMC] Sending command: CONF:RES AUTO\n"), std::string::npos);
}

TEST(UsbtmcLink, ALateAnswerIsSkippedAndTheLinkCatchesUp) {
    OutputCapture capture;
    Rig rig(SimClock::Kind::Virtual);
    rig.start();
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.moreRequests(3));

    // One answer comes after its read gave up; from then on every read would
    // get the answer of the query before it.
    rig.withMeter([](UsbtmcMeterSim& m) { m.delayAnswers(1, 11000); });
    ASSERT_TRUE(waitFor([&] { return countLines(capture.err(), "failed (errors=1)") == 1; }))
        << capture.err();
    rig.withScpi([](sim::ScpiDmmSim& m) {
        m.setFunction("RES");
        m.setCounting(true);
    });
    ASSERT_TRUE(waitFor([&] { return rig.state.mode.load() == MeterMode::Ohms; })) << capture.err();
    EXPECT_NE(capture.err().find("[USBTMC] Skipped a late reply"), std::string::npos);

    // Each reading is the answer to its own "READ?": counting on from the last.
    rig.drain();
    ASSERT_TRUE(rig.moreRequests(12));
    const std::vector<MeasurementData> readings = rig.drain();
    ASSERT_GE(readings.size(), 3u);
    for (size_t i = 1; i < readings.size(); ++i) {
        EXPECT_DOUBLE_EQ(readings[i].value, readings[i - 1].value + 1.0) << i;
        EXPECT_EQ(readings[i].mode, MeterMode::Ohms);
    }
    uint64_t answered = 0;
    rig.withScpi([&](sim::ScpiDmmSim& m) { answered = m.readingsAnswered(); });
    EXPECT_LE(rig.state.lastValue.load(), static_cast<double>(answered));
    EXPECT_TRUE(rig.state.connected.load());
}

TEST(UsbtmcLink, StaysIdleWhileAnotherLinkHoldsAnInstrument) {
    OutputCapture capture;
    Rig rig(SimClock::Kind::Virtual);
    rig.transportConnected = true;
    rig.start();
    ASSERT_TRUE(waitFor([&] { return rig.clock.nowNs() > 5'000'000'000; }));
    EXPECT_EQ(rig.link->status.load(), LinkStatus::Idle);
    EXPECT_TRUE(rig.fake.journal().empty()) << "the bus was searched";
    rig.transportConnected = false;
    EXPECT_TRUE(rig.connected());
}

// Another link found its instrument while this one searched: what this one
// opened meanwhile is let go at once, before a word is sent to it.
TEST(UsbtmcLink, AnInstrumentOpenedAfterAnotherLinkConnectedIsLetGo) {
    OutputCapture capture;
    std::atomic<std::atomic<bool>*> otherLinkFlag{nullptr};
    Rig rig(SimClock::Kind::Virtual, sim::makeSiglentSdm3065xUsbtmc(), [&](sim::FakeUsbDevice& device) {
        device.onOpen = [&] {
            if (std::atomic<bool>* flag = otherLinkFlag.exchange(nullptr)) flag->store(true);
        };
    });
    otherLinkFlag = &rig.transportConnected;
    rig.start();
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> journal = rig.fake.journal();
        return std::find(journal.begin(), journal.end(), "close /dev/bus/usb/001/002") != journal.end();
    })) << capture.err();
    const int64_t closedAtNs = rig.clock.nowNs();
    ASSERT_TRUE(waitFor([&] { return rig.clock.nowNs() > closedAtNs + 3'000'000'000; }));
    EXPECT_TRUE(rig.texts().empty()) << "the instrument was spoken to";
    EXPECT_EQ(rig.link->status.load(), LinkStatus::Idle);
    EXPECT_FALSE(rig.state.connected.load());
    EXPECT_TRUE(rig.transportConnected.load()) << "the other link's flag is not this link's to lower";

    rig.transportConnected = false;
    EXPECT_TRUE(rig.connected()) << capture.err();
}

// [SECTION] On the steady clock: what a stalled instrument must not hold up

TEST(UsbtmcLink, SendCommandNeverWaitsForAnInstrumentThatStallsACommand) {
    OutputCapture capture;
    Rig rig(SimClock::Kind::Real);
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.withMeter([](UsbtmcMeterSim& m) { m.refuseOutCarrying("CONF:RES", kCommandStallMs); });
    rig.link->sendCommand("CONF:RES AUTO\n");
    ASSERT_TRUE(waitFor([&] {
        int64_t stalledUntilNs = 0;
        rig.withMeter([&](UsbtmcMeterSim& m) { stalledUntilNs = m.outRefusedUntilNs(); });
        return stalledUntilNs != 0;
    }));

    // The click that comes while the first command is stuck on the bus: queued
    // while the meter still refuses the first one.
    rig.link->sendCommand("CONF:FREQ\n");
    std::vector<std::string> texts = rig.texts();
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "CONF:RES AUTO\n"), texts.end())
        << "sendCommand returned only after the stalled command went out";

    ASSERT_TRUE(waitFor([&] { return rig.state.mode.load() == MeterMode::Frequency; })) << capture.err();
    texts = rig.texts();
    const auto res = std::find(texts.begin(), texts.end(), "CONF:RES AUTO\n");
    const auto freq = std::find(texts.begin(), texts.end(), "CONF:FREQ\n");
    ASSERT_NE(res, texts.end());
    ASSERT_NE(freq, texts.end());
    EXPECT_LT(res, freq);
}

// A transfer that the meter stalls gives up by itself only after its time-out,
// that many slices of kUsbtmcTransferSliceMs that time out in turn; a stop ends
// it after fewer, and returns promptly: a stop that paused seconds before it
// acted would time out no more slices, but keep the window waiting.
TEST(UsbtmcLink, StopCutsAStalledTransferShort) {
    struct Case {
        const char* name;
        std::function<void(UsbtmcMeterSim&)> stall;
        // Whether the link is in the stalled transfer; requestsAtStall is the
        // meter's count of requests when the stall was set, under the same lock.
        std::function<bool(Rig&, size_t requestsAtStall)> stalled;
        int timeoutSlices;
    };
    const Case cases[] = {
        {"an answer that never comes (10 s read)", [](UsbtmcMeterSim& m) { m.loseAnswers(1000); },
         [](Rig& rig, size_t requestsAtStall) { return waitFor([&] { return rig.requests() > requestsAtStall; }); },
         kUsbtmcReadTimeoutMs / kUsbtmcTransferSliceMs},
        {"a query the meter will not take (5 s write)",
         [](UsbtmcMeterSim& m) { m.refuseOutCarrying("READ?", 60000); },
         [](Rig& rig, size_t) {
             return waitFor([&] {
                 bool refusing = false;
                 rig.withMeter([&](UsbtmcMeterSim& m) { refusing = m.refusingOut(rig.clock.nowNs()); });
                 return refusing;
             });
         },
         kUsbtmcWriteTimeoutMs / kUsbtmcTransferSliceMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputCapture capture;
        Rig rig(SimClock::Kind::Real);
        rig.start();
        ASSERT_TRUE(rig.connected());
        const size_t timedOutBefore = rig.fake.timedOutTransfers();
        // The count is taken with the stall: a request lost between the two
        // would start the read that the test then waits out in full.
        size_t requestsAtStall = 0;
        rig.withMeter([&](UsbtmcMeterSim& m) {
            requestsAtStall = m.requests();
            c.stall(m);
        });
        ASSERT_TRUE(c.stalled(rig, requestsAtStall));
        EXPECT_TRUE(stopbound::stopsInTime([&] { rig.link->stop(); }));
        EXPECT_LT(rig.fake.timedOutTransfers() - timedOutBefore, static_cast<size_t>(c.timeoutSlices))
            << "the stop waited for the stalled transfer's time-out";
        EXPECT_FALSE(rig.state.connected.load());
        EXPECT_FALSE(rig.transportConnected.load());
        EXPECT_EQ(rig.link->status.load(), LinkStatus::Idle);
        EXPECT_EQ(countLines(capture.err(), "failed (errors="), 0) << "a stop is no failed poll";
    }
}

} // namespace
