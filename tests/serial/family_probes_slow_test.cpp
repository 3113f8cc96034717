// The PLD, Qianli and MBM port probes against simulated instruments on
// pseudo-terminals, opened the way the probe thread opens a serial port: each
// finds its own meter within its budget and claims no port that speaks another
// family, noise or nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "links/serial/serial_thread.h"
#include "platform/serial_port.h"
#include "tests/serial/output_capture.h"
#include "model/steady_clock.h"
#include "tests/support/stop_bound.h"
#include "tests/support/test_env.h"
#include "sim/mbm_meter_sim.h"
#include "sim/noise_sim.h"
#include "sim/pld_meter_sim.h"
#include "sim/qianli_meter_sim.h"
#include "sim/raw_port.h"
#include "sim/repeat_sim.h"
#include "sim/sim_registry.h"

namespace {

using serialtest::msSince;
using serialtest::waitFor;
using sim::Instrument;

constexpr int kBudgetMs = 400;
// A budget that a meter's answer or an unplug never needs: a probe that returns
// before it ran out did not wait it out.
constexpr int kPatientBudgetMs = 20000;
// A probe that finds nothing ends at its budget, at most one wait past it: well
// before a second budget would have passed.
constexpr int kOverrunToleranceMs = kBudgetMs;
constexpr int kQianliRequestsMs = 200; // hello, 80 ms, information, 120 ms, streaming on
// A meter sends what its probe needs at least once in two of its periods.
constexpr int kAnswerPeriods = 2;
constexpr int kUnplugAfterMs = 150;

using Probe = bool (*)(int fd, int budgetMs);

struct Bench {
    sim::SimPort port;
    std::unique_ptr<sim::RawPort> line;

    ::testing::AssertionResult start(std::unique_ptr<Instrument> model, sim::Faults faults = {}) {
        if (!port.start(std::move(model), faults)) return ::testing::AssertionFailure() << port.error();
        line = std::make_unique<sim::RawPort>(port.path());
        if (!line->isOpen()) return ::testing::AssertionFailure() << line->error();
        return ::testing::AssertionSuccess();
    }
    int fd() const { return line->fd(); }
};

sim::Faults silent() {
    sim::Faults f;
    f.silent = true;
    return f;
}

// Every registered simulator that is not of the probe's family, noise and a
// silent port: the probe must say no to each at its budget (plus the Qianli
// probe's requests).
void expectClaimsNoOtherPort(Probe probe, const std::string& ownFamilyPrefix, int extraMs = 0) {
    struct Row {
        std::string name;
        std::function<std::unique_ptr<Instrument>()> make;
        sim::Faults faults;
    };
    std::vector<Row> rows;
    for (const auto& entry : sim::simInstruments()) {
        if (std::string(entry.name).rfind(ownFamilyPrefix, 0) == 0) continue;
        rows.push_back({entry.name, entry.make, {}});
    }
    rows.push_back({"noise", [] { return std::make_unique<sim::NoiseSim>(16, 20); }, {}});
    rows.push_back(
        {"silent", [] { return std::make_unique<sim::RepeatSim>(std::string("\n"), 100); }, silent()});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        ASSERT_TRUE(bench.start(row.make(), row.faults));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(probe(bench.fd(), kBudgetMs));
        EXPECT_LE(msSince(start), kBudgetMs + extraMs + testenv::scaledMs(kOverrunToleranceMs));
    }
}

// Pulls the plug from another thread while the probe listens.
void expectUnplugEndsProbe(Probe probe, std::unique_ptr<Instrument> model) {
    Bench bench;
    ASSERT_TRUE(bench.start(std::move(model), silent()));
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kUnplugAfterMs + kQianliRequestsMs));
        bench.port.hangUp();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe(bench.fd(), kPatientBudgetMs));
    EXPECT_LT(msSince(start), kPatientBudgetMs) << "the unplug did not end the probe";
    unplug.join();
}

// A probe that has its answer returns at once: the sweep, and a window that
// closes during it, wait for the probe. answerMs: by then the meter has answered.
::testing::AssertionResult returnedOnTheAnswer(int64_t startNs, int answerMs) {
    return stopbound::endedInTime(startNs, answerMs) << " (the probe held on after the answer)";
}

} // namespace

TEST(PldProbe, FindsTheMeterAtItsSpeedAndRestoresThePort) {
    for (const int markerEvery : {0, 1}) {
        SCOPED_TRACE(markerEvery ? "marker lines only" : "reading lines only");
        Bench bench;
        constexpr int kPeriodMs = 50;
        ASSERT_TRUE(bench.start(std::make_unique<sim::PldMeterSim>(markerEvery, kPeriodMs)));
        ASSERT_EQ(serialSpeedOf(bench.fd()), 115200);
        const int64_t startNs = steadyNowNs();
        EXPECT_TRUE(SerialThread::probePldMeterUnixFd(bench.fd(), kPatientBudgetMs));
        EXPECT_TRUE(returnedOnTheAnswer(startNs, kAnswerPeriods * kPeriodMs));
        EXPECT_EQ(serialSpeedOf(bench.fd()), 115200);
        EXPECT_TRUE(bench.port.received().empty()); // the probe only listens
    }
    // Back at its speed after a port that did not answer, too.
    Bench bench;
    ASSERT_TRUE(bench.start(std::make_unique<sim::PldMeterSim>(), silent()));
    EXPECT_FALSE(SerialThread::probePldMeterUnixFd(bench.fd(), kBudgetMs));
    EXPECT_EQ(serialSpeedOf(bench.fd()), 115200);
}

TEST(PldProbe, LooksAtTheShapeOfALineOnly) {
    const struct {
        const char* line;
        bool found;
    } rows[] = {
        {"0A1B2C3D\r\n", true}, // not a plausible reading, but the shape of one
        {"0a1b2c3d99\n", true}, {"G0000000\r\n", false},
        {"0A1B2C3\r\n", false}, {"xxPLDUCM5Mxx", true}, // the marker anywhere, no line end needed
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        Bench bench;
        ASSERT_TRUE(bench.start(std::make_unique<sim::RepeatSim>(row.line, 50)));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SerialThread::probePldMeterUnixFd(bench.fd(), kBudgetMs), row.found);
        if (!row.found) {
            EXPECT_GE(msSince(start), kBudgetMs); // keeps listening to the end
        }
    }
}

TEST(PldProbe, ClaimsNoOtherPort) {
    expectClaimsNoOtherPort(SerialThread::probePldMeterUnixFd, "pld");
    expectUnplugEndsProbe(SerialThread::probePldMeterUnixFd, std::make_unique<sim::PldMeterSim>());
}

TEST(QianliProbe, FindsTheMeterAndLeavesItStopped) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers hello and information" : "only streams");
        sim::QianliMeterSim::Options options;
        options.answerHello = answers;
        options.answerInformation = answers;
        Bench bench;
        ASSERT_TRUE(bench.start(std::make_unique<sim::QianliMeterSim>(options)));
        const int64_t startNs = steadyNowNs();
        EXPECT_TRUE(SerialThread::probeQianliMeterUnixFd(bench.fd(), kPatientBudgetMs));
        EXPECT_TRUE(returnedOnTheAnswer(startNs, kQianliRequestsMs + kAnswerPeriods * options.periodMs));
        // The stop packet reaches the meter although the probe clears the port
        // right after it: the meter must not stream on into a closed port.
        bool stopped = false;
        EXPECT_TRUE(waitFor([&] {
            bench.port.withModel<sim::QianliMeterSim>(
                [&](sim::QianliMeterSim& m) { stopped = m.stopRequests() == 1 && !m.streaming(); });
            return stopped;
        }));
    }
}

TEST(QianliProbe, SilentPortGetsTheFourRequestsOnly) {
    Bench bench;
    ASSERT_TRUE(bench.start(std::make_unique<sim::QianliMeterSim>(), silent()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SerialThread::probeQianliMeterUnixFd(bench.fd(), kBudgetMs));
    EXPECT_GE(msSince(start), kQianliRequestsMs + kBudgetMs);
    const std::string expected = std::string("\xDA\x01\x00\x01\x01\x00\x00\x00\x00"
                                             "\xDA\x01\x00\x01\x04\x00\x00\x00\x00"
                                             "\xDA\x01\x00\x04\x05\x00\x00\x00\x00"
                                             "\xDA\x01\x00\x04\x05\x00\x00\x01\x01",
                                             36);
    EXPECT_TRUE(waitFor([&] { return bench.port.receivedText() == expected; }));
}

TEST(QianliProbe, IgnoresAPacketWithAWrongCheckByte) {
    // A hello reply whose XOR byte is off by one, over and over.
    const sim::Bytes badHello = {0xDA, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x73, 0x41, 0x33};
    Bench bench;
    ASSERT_TRUE(bench.start(std::make_unique<sim::RepeatSim>(badHello, 20)));
    EXPECT_FALSE(SerialThread::probeQianliMeterUnixFd(bench.fd(), kBudgetMs));
}

TEST(QianliProbe, ClaimsNoOtherPort) {
    expectClaimsNoOtherPort(SerialThread::probeQianliMeterUnixFd, "qianli", kQianliRequestsMs);
    expectUnplugEndsProbe(SerialThread::probeQianliMeterUnixFd, std::make_unique<sim::QianliMeterSim>());
}

TEST(MbmProbe, FindsTheMeterByAddressOrByVoltageAndCurrent) {
    for (const bool address : {true, false}) {
        SCOPED_TRACE(address ? "with address line" : "voltage and current lines");
        Bench bench;
        ASSERT_TRUE(bench.start(std::make_unique<sim::MbmMeterSim>(address)));
        const int64_t startNs = steadyNowNs();
        EXPECT_TRUE(SerialThread::probeMbmMeterUnixFd(bench.fd(), kPatientBudgetMs));
        EXPECT_TRUE(returnedOnTheAnswer(startNs, kAnswerPeriods * sim::MbmMeterSim::kDefaultPeriodMs));
        EXPECT_TRUE(bench.port.received().empty());
    }
}

TEST(MbmProbe, NeedsMoreThanVoltageLinesAndABudget) {
    Bench bench;
    ASSERT_TRUE(bench.start(std::make_unique<sim::RepeatSim>("Spannung: 5.0 V\r\nLeistung: 1 W\r\n", 20)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SerialThread::probeMbmMeterUnixFd(bench.fd(), kBudgetMs));
    EXPECT_GE(msSince(start), kBudgetMs);

    // No budget: no listening at all, not even to the lines that are waiting.
    // The meter names itself every 5 ms, so any wait would have found it.
    Bench meter;
    ASSERT_TRUE(meter.start(std::make_unique<sim::MbmMeterSim>(true, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(250)); // lines are waiting
    EXPECT_FALSE(SerialThread::probeMbmMeterUnixFd(meter.fd(), 0));
}

TEST(MbmProbe, ClaimsNoOtherPort) {
    expectClaimsNoOtherPort(SerialThread::probeMbmMeterUnixFd, "mbm");
    expectUnplugEndsProbe(SerialThread::probeMbmMeterUnixFd, std::make_unique<sim::MbmMeterSim>());
}
