// Serial link cases that wait out real protocol time: a whole identification
// that finds nothing, a late answer, and the five seconds of silence (or of
// replies that cannot be read) after which an instrument counts as lost.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "base/error_log.h"
#include "tests/serial/serial_thread_access.h"
#include "sim/scpi_dmm_sim.h"
#include "sim/scpi_psu_sim.h"
#include "tests/support/test_env.h"

namespace {

using serialtest::countLines;
using serialtest::LinkRig;
using serialtest::OutputCapture;
using serialtest::waitFor;
using sim::ScpiDmmModel;
using sim::ScpiDmmSim;

// The SCPI tries take about 2 s, then every serial family waits out its own
// budget in turn (about 17 s more).
constexpr int kWholeIdentificationMs = 2 * testenv::kEventuallyMs;
constexpr int kNoDataTimeoutMs = 5000;
// The link looks at the silence on every pass of its loop (about every 10 ms);
// a look this late would mean a pass that did not run for a whole second.
constexpr int kLookLateMs = 1000;

TEST(SerialIdentifySlow, SilentPortRunsOutTheIdentificationAndIsReleased) {
    const std::string logPath = testenv::home() + "/identify.log";
    ASSERT_TRUE(openErrorLog(logPath));
    OutputCapture capture;
    LinkRig rig;
    sim::Faults silent;
    silent.silent = true;
    ASSERT_TRUE(rig.serve(sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4), silent));
    rig.state.mode.store(MeterMode::Capacitance);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(waitFor([&] { return !rig.link.running.load(); }, kWholeIdentificationMs));
    rig.link.stop();
    closeErrorLog();

    const std::string path = rig.port.path();
    const std::string noDevice = "No OWON *IDN?, 2UUL - POWERMAC JSON, MBM (INA260 text), Qianli iBridge A3, PLD "
                                 "USB-C, AVHzY C3, or Riden Modbus on " +
                                 path;
    EXPECT_EQ(countLines(capture.err(), noDevice), 1) << capture.err();
    std::ifstream log(logPath);
    std::stringstream logText;
    logText << log.rdbuf();
    EXPECT_EQ(logText.str(), noDevice + "\n");

    EXPECT_EQ(countLines(capture.out(), "Serial thread exited"), 0);
    EXPECT_FALSE(rig.state.connected.load());
    EXPECT_TRUE(rig.state.getDeviceId().empty());
    EXPECT_TRUE(rig.state.getPortName().empty());
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
    EXPECT_EQ(rig.state.mode.load(), MeterMode::Capacitance);
    EXPECT_EQ(countLines(rig.port.receivedText(), "*IDN?"), 5);
    EXPECT_TRUE(serialtest::canLockPort(path));
}

TEST(SerialIdentifySlow, AnswerOnTheFourthTryIsStillScpi) {
    OutputCapture capture;
    LinkRig rig;
    auto config = sim::scpiDmmPreset(ScpiDmmModel::OwonXdm1041V4);
    config.idnAnswerFromTry = 4;
    ASSERT_TRUE(rig.serve(std::make_unique<ScpiDmmSim>(config)));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitIdentified(kWholeIdentificationMs));
    EXPECT_EQ(rig.state.getDeviceId(), config.identity);
    EXPECT_TRUE(waitFor([&] {
        MeasurementData d;
        return rig.queue.tryDequeue(d);
    }));
    int queries = 0;
    rig.port.withModel<ScpiDmmSim>([&](ScpiDmmSim& m) { queries = m.idnQueries(); });
    EXPECT_EQ(queries, 4);
    EXPECT_EQ(countLines(capture.err(), "Identified: " + config.identity), 1);
}

TEST(SerialIdentifySlow, MeterSilentForFiveSecondsIsLost) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.connect(sim::makeScpiDmm(ScpiDmmModel::SiglentSdm3055)));
    sim::Faults silent;
    silent.silent = true;
    rig.port.setFaults(silent);
    rig.port.clearReceived();
    ASSERT_TRUE(waitFor([&] { return !rig.link.running.load(); }));
    ASSERT_TRUE(waitFor([&] { return capture.out().find("Serial thread exited") != std::string::npos; }));

    const std::string err = capture.err();
    const size_t at = err.find("No data for ");
    ASSERT_NE(at, std::string::npos) << err;
    const long ms = std::stol(err.substr(at + 12));
    EXPECT_GE(ms, kNoDataTimeoutMs);
    EXPECT_LT(ms, kNoDataTimeoutMs + testenv::scaledMs(kLookLateMs));
    EXPECT_EQ(countLines(err, " ms - assuming disconnect"), 1);
    // A lost meter gets no release command; the queries kept going out, not
    // one at a time as if each waited for its answer (a second each: five).
    const std::string sent = rig.port.receivedText();
    EXPECT_EQ(sent.find("SYST:LOC"), std::string::npos);
    EXPECT_GT(countLines(sent, "MEAS?"), 20);
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
    EXPECT_TRUE(serialtest::canLockPort(rig.port.path()));
}

// Replies that cannot be read (noise on the line, an instrument answering at
// another speed after a power cycle, error strings) are no data: an instrument
// that sends nothing else is lost like a silent one, with the same message,
// and what it measured is forgotten.
TEST(SerialIdentifySlow, InstrumentAnsweringOnlyUnreadableTextIsLost) {
    const struct {
        const char* name;
        std::function<std::unique_ptr<sim::Instrument>()> make;
        bool supply;
    } cases[] = {
        {"supply", [] { return sim::makeScpiPsu(sim::ScpiPsuModel::SiglentSpd3303); }, true},
        {"supply with meter", [] { return sim::makeScpiPsu(sim::ScpiPsuModel::OwonSpm6103); }, true},
        {"multimeter", [] { return sim::makeScpiDmm(ScpiDmmModel::SiglentSdm3055); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputCapture capture;
        LinkRig rig;
        ASSERT_TRUE(rig.connect(c.make()));
        ASSERT_TRUE(waitFor([&] {
            MeasurementData d;
            return c.supply ? rig.state.valuesStoredNs.load() != MeterState::kNothingStored : rig.queue.tryDequeue(d);
        }));
        sim::Faults unreadable;
        unreadable.unreadable = "ERR?%\r\n";
        rig.port.setFaults(unreadable);
        ASSERT_TRUE(waitFor([&] { return !rig.link.running.load(); }));
        ASSERT_TRUE(waitFor([&] { return capture.out().find("Serial thread exited") != std::string::npos; }));

        const std::string err = capture.err();
        const size_t at = err.find("No data for ");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_GE(std::stol(err.substr(at + 12)), kNoDataTimeoutMs);
        EXPECT_EQ(countLines(err, " ms - assuming disconnect"), 1);
        EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
        EXPECT_EQ(rig.state.valuesStoredNs.load(), MeterState::kNothingStored);
        EXPECT_EQ(rig.state.meterValueStoredNs.load(), MeterState::kNothingStored);
        EXPECT_TRUE(serialtest::canLockPort(rig.port.path()));
    }
}

} // namespace
