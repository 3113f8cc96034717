// The serial link end to end against simulated SCPI instruments on
// pseudo-terminals: identification, multimeter and supply polling, commands,
// unplugging, and stop in every phase.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/error_log.h"
#include "links/serial/family_common.h"
#include "model/steady_clock.h"
#include "platform/fd_read.h"
#include "sim/scpi_dmm_sim.h"
#include "sim/scpi_psu_sim.h"
#include "tests/serial/serial_thread_access.h"
#include "tests/support/stop_bound.h"
#include "tests/support/test_env.h"

namespace {

using serialtest::LinkRig;
using serialtest::OutputCapture;
using serialtest::waitFor;
using sim::ScpiDmmModel;
using sim::ScpiDmmSim;
using sim::ScpiPsuModel;
using sim::ScpiPsuSim;

// Takes the model's preset and replaces its function alone, so the identity the link reads stays
// the model's own. It returns the concrete type rather than the base class, which lets a test call
// setCounting() before the rig takes ownership.
std::unique_ptr<ScpiDmmSim> dmm(ScpiDmmModel model, const std::string& function = "VOLT") {
    auto config = sim::scpiDmmPreset(model);
    config.function = function;
    return std::make_unique<ScpiDmmSim>(config);
}

// Collects readings until there are at least count of them or the time runs out. The result of
// waitFor is dropped on purpose: after a timeout the caller gets fewer readings than it asked for,
// so it must check the size before relying on it.
std::vector<MeasurementData> dequeueAtLeast(MeasurementQueue& queue, size_t count,
                                            int timeoutMs = testenv::kEventuallyMs) {
    std::vector<MeasurementData> got;
    waitFor(
        [&] {
            MeasurementData d;
            while (queue.tryDequeue(d)) got.push_back(d);
            // The size is looked at only after the queue has been emptied, so a burst comes back
            // whole: with count 3 and five readings queued, five are returned.
            return got.size() >= count;
        },
        timeoutMs);
    return got;
}

// One instrument and what the link must make of it. The instrument is given as a factory because
// the rig takes ownership of what it serves, so each pass of the loop builds its own. logName is
// the type as worded in the "Device:" line of the output.
struct IdentityCase {
    const char* name;
    std::function<std::unique_ptr<sim::Instrument>()> make;
    std::string identity;
    DeviceType type;
    const char* logName;
};

TEST(SerialLink, IdentifiesEverySimulatedScpiInstrument) {
    const IdentityCase cases[] = {
        {"OWON V3", [] { return sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V3); },
         sim::scpiDmmPreset(ScpiDmmModel::OwonXdm1041V3).identity, DeviceType::Multimeter, "Multimeter"},
        {"OWON V4", [] { return sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4); },
         sim::scpiDmmPreset(ScpiDmmModel::OwonXdm1041V4).identity, DeviceType::Multimeter, "Multimeter"},
        {"Siglent SDM", [] { return sim::makeScpiDmm(ScpiDmmModel::SiglentSdm3055); },
         sim::scpiDmmPreset(ScpiDmmModel::SiglentSdm3055).identity, DeviceType::SiglentDmm, "Siglent DMM"},
        {"UNI-T UT880", [] { return sim::makeScpiDmm(ScpiDmmModel::UnitUt8805); },
         sim::scpiDmmPreset(ScpiDmmModel::UnitUt8805).identity, DeviceType::UnitUt880, "UNI-T UT880 SCPI"},
        {"Labloot", [] { return sim::makeScpiDmm(ScpiDmmModel::LablootLb1041); },
         sim::scpiDmmPreset(ScpiDmmModel::LablootLb1041).identity, DeviceType::Multimeter, "Multimeter"},
        {"Siglent SPD", [] { return sim::makeScpiPsu(ScpiPsuModel::SiglentSpd3303); },
         sim::scpiPsuIdentity(ScpiPsuModel::SiglentSpd3303), DeviceType::Psu, "PSU"},
        {"OWON SPM", [] { return sim::makeScpiPsu(ScpiPsuModel::OwonSpm6103); },
         sim::scpiPsuIdentity(ScpiPsuModel::OwonSpm6103), DeviceType::PsuPlusMeter, "PSU+Meter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capture and rig are new for each case, so the line counts below belong to one
        // instrument. The capture is declared first and therefore outlives the rig, whose teardown
        // may still print.
        OutputCapture capture;
        LinkRig rig;
        ASSERT_TRUE(rig.serve(c.make()));
        ASSERT_TRUE(rig.start());
        // The port counts as connected as soon as start() succeeds, before the instrument has been
        // identified.
        EXPECT_TRUE(rig.state.connected.load());
        ASSERT_TRUE(rig.waitIdentified());
        EXPECT_EQ(rig.state.getDeviceId(), c.identity);
        EXPECT_EQ(rig.state.deviceType.load(), c.type);
        EXPECT_EQ(rig.state.getPortName(), rig.port.path());
        // Polling has begun: for a meter readings, for a supply its status.
        if (deviceTypeIsPsu(c.type)) {
            // A supply puts nothing in the queue, so the sample count is the sign that its first
            // status reply was read.
            EXPECT_TRUE(waitFor([&] { return rig.state.sampleCount.load() > 0; }));
        } else {
            EXPECT_FALSE(dequeueAtLeast(rig.queue, 1).empty());
        }
        // Stopping first ends the polling, so the output and the bytes heard no longer grow while
        // they are examined.
        rig.link.stop();
        const std::string out = capture.out();
        EXPECT_EQ(serialtest::countLines(out, "Device: " + c.identity + " (type: " + c.logName + ")"), 1) << out;
        EXPECT_EQ(serialtest::countLines(capture.err(), "Identified: " + c.identity), 1);
        EXPECT_EQ(serialtest::countLines(out, "Opened serial port: " + rig.port.path() + " @ 115200 baud"), 1);
        // Only the OWON kind of multimeter is switched to its fast rate.
        const std::string sent = rig.port.receivedText();
        // Both sides are booleans, so presence and absence are checked by the same line: the
        // command is expected for the two OWON meters and the Labloot, whose type is Multimeter as
        // well, and must be missing for the other four instruments.
        EXPECT_EQ(sent.find("RATE F\n") != std::string::npos, c.type == DeviceType::Multimeter) << sent;
        // rfind with position 0 can match only at the very start, so this holds only if the
        // identity query is the first thing the link sends.
        EXPECT_EQ(sent.rfind("*IDN?\n", 0), 0u);
    }
}

TEST(SerialLink, UnknownIdentityIsRejectedOnCleanLinesAndNothingIsIdentified) {
    const std::string logPath = testenv::home() + "/rejected-identity.log";
    ASSERT_TRUE(openErrorLog(logPath));
    OutputCapture capture;
    LinkRig rig;
    auto config = sim::scpiDmmPreset(ScpiDmmModel::OwonXdm1041V4);
    // The identity carries a raw escape byte. In the output and in the log file it must appear as
    // a question mark, so "DMM-1\x1b[1m" is expected as "DMM-1?[1m".
    config.identity = "ACME Instruments,DMM-1\x1b[1m,42,1.0";
    ASSERT_TRUE(rig.serve(std::make_unique<ScpiDmmSim>(config)));
    ASSERT_TRUE(rig.start());
    // After the SCPI tries every serial family waits out its budget in turn.
    ASSERT_TRUE(waitFor([&] { return !rig.link.running.load(); }, 2 * testenv::kEventuallyMs));
    rig.link.stop();
    closeErrorLog();

    const std::string rejected = "Rejected *IDN? reply: \"ACME Instruments,DMM-1?[1m,42,1.0\"";
    // Only the tail of the message is compared, which is enough to recognise it and ties it to
    // this port.
    const std::string noDevice = "AVHzY C3, or Riden Modbus on " + rig.port.path();
    const std::string err = capture.err();
    // The meter gives the same unusable answer to each of the five identity queries, and each
    // answer is reported, on the error output here and in the log file below.
    EXPECT_EQ(serialtest::countLines(err, rejected), 5) << err;
    EXPECT_EQ(serialtest::countLines(err, noDevice), 1);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    std::ifstream log(logPath);
    std::stringstream logText;
    logText << log.rdbuf();
    EXPECT_EQ(serialtest::countLines(logText.str(), rejected), 5);
    EXPECT_EQ(serialtest::countLines(logText.str(), noDevice), 1);
    EXPECT_TRUE(rig.state.getDeviceId().empty());
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
}

// The counting meter answers 1, 2, 3 and so on, so a reading's value tells its place in the
// sequence. A lost, repeated or swapped reading shows up as a wrong value at its index.
TEST(SerialLink, MultimeterReadingsArriveInOrderWithProducerTimeAndTheFunction) {
    OutputCapture capture;
    LinkRig rig;
    auto meter = dmm(ScpiDmmModel::OwonXdm1041V4, "VOLT:AC");
    meter->setCounting(true);
    ASSERT_TRUE(rig.serve(std::move(meter)));
    // Taken before the link starts, this is a lower bound for the first timestamp; the clock read
    // after the loop is the upper bound for the last one.
    const int64_t startNs = steadyNowNs();
    ASSERT_TRUE(rig.start());
    const auto got = dequeueAtLeast(rig.queue, 40);
    ASSERT_GE(got.size(), 40u);
    int64_t lastNs = startNs;
    for (size_t i = 0; i < got.size(); ++i) {
        // Exact comparison is fine here, because small whole numbers are represented exactly in a
        // double.
        EXPECT_EQ(got[i].value, static_cast<double>(i + 1));
        EXPECT_TRUE(got[i].valid);
        // This includes the very first reading: the function has to be known before any value is
        // queued, or that value would carry another mode.
        EXPECT_EQ(got[i].mode, MeterMode::VoltsAc);
        EXPECT_GE(got[i].timestampNs, lastNs);
        lastNs = got[i].timestampNs;
    }
    EXPECT_LE(lastNs, steadyNowNs());
    EXPECT_EQ(rig.state.mode.load(), MeterMode::VoltsAc);
    // The link is still polling, so the count may already be ahead of what was taken from the
    // queue.
    EXPECT_GE(rig.state.sampleCount.load(), got.size());
    EXPECT_DOUBLE_EQ(rig.state.lastValue.load(), static_cast<double>(rig.state.sampleCount.load()));
}

TEST(SerialLink, FunctionReplySetsTheModeWithTheInstrumentsOwnWords) {
    struct Case {
        ScpiDmmModel model;
        const char* function; // as set on the front panel
        MeterMode mode;
    };
    // The first two rows belong together: the older OWON model swaps its words for diode and
    // continuity, so both settings must come out as the front panel has them. The third row checks
    // that the newer model's DIOD is not swapped as well.
    const Case cases[] = {
        {ScpiDmmModel::OwonXdm1041V3, "CONT", MeterMode::Continuity}, // says DIOD, means continuity
        {ScpiDmmModel::OwonXdm1041V3, "DIOD", MeterMode::Diode},
        {ScpiDmmModel::OwonXdm1041V4, "DIOD", MeterMode::Diode},
        {ScpiDmmModel::SiglentSdm3055, "RES", MeterMode::Ohms},
        {ScpiDmmModel::UnitUt8805, "CURR:AC", MeterMode::AmpsAc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        OutputCapture capture;
        LinkRig rig;
        ASSERT_TRUE(rig.serve(dmm(c.model, c.function)));
        ASSERT_TRUE(rig.start());
        const auto got = dequeueAtLeast(rig.queue, 3);
        ASSERT_GE(got.size(), 3u);
        // The last of the readings is compared, and then the shared state, so the mode must have
        // reached both places.
        EXPECT_EQ(got.back().mode, c.mode);
        EXPECT_EQ(rig.state.mode.load(), c.mode);
    }
}

TEST(SerialLink, SupplyPollingFillsStatusSetPointsAndRegulation) {
    OutputCapture capture;
    LinkRig rig;
    auto psu = std::make_unique<ScpiPsuSim>(sim::scpiPsuIdentity(ScpiPsuModel::SiglentSpd3303), false);
    psu->state().outputOn = true; // 12 V into 8 ohm: 1.5 A, just within the limit
    ASSERT_TRUE(rig.serve(std::move(psu)));
    ASSERT_TRUE(rig.start());
    auto& s = rig.state;
    // Status and set points come from separate replies, so both are awaited before any value is
    // compared. The set points count as valid only once voltage and current have both been
    // answered.
    ASSERT_TRUE(waitFor([&] { return s.setpointsValid.load() && s.voltage.load() == 12.0; }));
    EXPECT_DOUBLE_EQ(s.current.load(), 1.5);
    EXPECT_DOUBLE_EQ(s.power.load(), 18.0);
    EXPECT_DOUBLE_EQ(s.voltageSetpoint.load(), 12.0);
    EXPECT_DOUBLE_EQ(s.currentSetpoint.load(), 1.5);
    EXPECT_TRUE(s.outputOn.load());
    EXPECT_EQ(s.regulation.load(), static_cast<int32_t>(PsuRegulation::ConstantVoltage));

    // The rig owns the model by now, so the load and the trip flag are changed through withModel
    // while the link goes on polling.
    rig.port.withModel<ScpiPsuSim>([](ScpiPsuSim& p) {
        p.state().loadOhms = 4.0; // now the current limit holds: constant current
        p.state().ovp = true;
    });
    ASSERT_TRUE(waitFor([&] { return s.regulation.load() == static_cast<int32_t>(PsuRegulation::ConstantCurrent); }));
    // 12 V into 4 ohm would draw 3 A. The limit of 1.5 A holds instead, and the output falls to
    // 1.5 A x 4 ohm = 6 V.
    EXPECT_DOUBLE_EQ(s.voltage.load(), 6.0);
    EXPECT_TRUE(s.ovpTripped.load());
    EXPECT_FALSE(s.meterValueValid.load());

    // The regulation change can show on the very next status reply; wait for
    // two whole cycles of queries before looking at their order.
    std::vector<std::string> lines;
    // Seven lines are the identity query plus two cycles of three queries. The record is copied
    // afresh on each look, so the checks below work on a list that no longer changes.
    ASSERT_TRUE(waitFor([&] {
        rig.port.withModel<ScpiPsuSim>([&](ScpiPsuSim& p) { lines = p.lines(); });
        return lines.size() >= 7u;
    }));
    EXPECT_EQ(lines[0], "*IDN?");
    // The loop condition admits whole cycles only. With eight lines it checks those starting at 1
    // and 4 and skips the one starting at 7, whose other two queries have not been heard yet.
    for (size_t i = 1; i + 2 < lines.size(); i += 3) {
        // The link writes this query as "MEASure:ALL:INFO?"; the model's record holds it in
        // capitals.
        EXPECT_EQ(lines[i], "MEASURE:ALL:INFO?") << i;
        EXPECT_EQ(lines[i + 1], "VOLT?") << i;
        EXPECT_EQ(lines[i + 2], "CURR?") << i;
    }
    MeasurementData none;
    EXPECT_FALSE(rig.queue.tryDequeue(none)); // a supply writes the state only
}

TEST(SerialLink, SupplyWithMeterReadsItsMeterEverySecondCycle) {
    OutputCapture capture;
    LinkRig rig;
    auto psu = std::make_unique<ScpiPsuSim>(sim::scpiPsuIdentity(ScpiPsuModel::OwonSpm6103), true);
    psu->state().meterFunction = "RES";
    psu->state().meterValue = 470.0;
    ASSERT_TRUE(rig.serve(std::move(psu)));
    ASSERT_TRUE(rig.start());
    // A valid meter value means the meter query of the second cycle has been answered, so the
    // eight lines compared below must already be in the record.
    ASSERT_TRUE(waitFor([&] { return rig.state.meterValueValid.load(); }));
    EXPECT_DOUBLE_EQ(rig.state.meterValue.load(), 470.0);
    EXPECT_EQ(rig.state.mode.load(), MeterMode::Ohms);
    std::vector<std::string> lines;
    rig.port.withModel<ScpiPsuSim>([&](ScpiPsuSim& p) { lines = p.lines(); });
    // The first cycle goes by without a meter query; the second ends with one.
    const std::vector<std::string> firstTwoCycles = {"*IDN?", "MEASURE:ALL:INFO?", "VOLT?", "CURR?",
                                                     "MEASURE:ALL:INFO?", "VOLT?", "CURR?", ":CONFIGURE:ALL?"};
    // This guards the iterator arithmetic below, which would run past the end of a shorter list.
    ASSERT_GE(lines.size(), firstTwoCycles.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), firstTwoCycles);
}

TEST(SerialLink, QueuedCommandsReachTheSupplyBetweenPolls) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(sim::makeScpiPsu(ScpiPsuModel::SiglentSpd3303)));
    ASSERT_TRUE(rig.start());
    // Valid set points mean one full cycle is over, so the link is past its identification and
    // takes commands from the ring.
    ASSERT_TRUE(waitFor([&] { return rig.state.setpointsValid.load(); }));
    EXPECT_FALSE(rig.state.outputOn.load());
    rig.link.sendCommand("VOLT 5.00\r\n");
    rig.link.sendCommand("CURR 0.25\r\n");
    rig.link.sendCommand("OUTP ON\r\n");
    // Success is judged by what the supply reports in later polls, so each command must have been
    // sent, understood and read back.
    ASSERT_TRUE(waitFor([&] {
        return rig.state.outputOn.load() && rig.state.voltageSetpoint.load() == 5.0 &&
               rig.state.currentSetpoint.load() == 0.25;
    }));
    // 5 V into 8 ohm wants 0.625 A: the 0.25 A limit holds the output at 2 V.
    EXPECT_TRUE(waitFor([&] { return rig.state.voltage.load() == 2.0; }));
    EXPECT_EQ(rig.state.regulation.load(), static_cast<int32_t>(PsuRegulation::ConstantCurrent));
    // Whole command lines, in the order queued, never inside a query line. A
    // poll may come between two of them: the link writes what is queued when
    // it looks, and on a busy machine the commands may not all be queued then.
    const std::string heard = rig.port.receivedText();
    size_t at = 0;
    for (const char* command : {"VOLT 5.00\r\n", "CURR 0.25\r\n", "OUTP ON\r\n"}) {
        // The line feed in front proves that the command began on a new line, and the one at its
        // end that nothing was put inside it. Searching on from the previous match also checks the
        // order.
        at = heard.find("\n" + std::string(command), at);
        ASSERT_NE(at, std::string::npos) << command << " not a whole line after the one before it in: " << heard;
        // This steps past the line feed that was matched in front of the command, but not past the
        // one at its end, which the next search needs as its own leading line feed.
        ++at;
    }
}

// A command queued while the link writes the ones before it must go out too,
// without waiting for yet another command.
TEST(SerialLink, CommandQueuedDuringADrainIsNeverLeftBehind) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.connect(sim::makeScpiPsu(ScpiPsuModel::SiglentSpd3303)));
    // The burst length repeats every 6 rounds and the pause every 7, so all 42 pairings have come
    // up after 42 rounds. 150 rounds go through each of them at least three times.
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; ++round) {
        // Bursts run from 2 to 7 commands. The ring holds 15 and each round waits for its last
        // command, so it cannot overflow, which the final check confirms.
        const int burst = 2 + round % 6;
        for (int i = 0; i < burst; ++i) {
            // Round and index make each text unique, for example "VOLT 12.3", so a match cannot
            // come from an earlier round.
            const std::string command = "VOLT " + std::to_string(round) + "." + std::to_string(i) + "\r\n";
            rig.link.sendCommand(command.c_str());
            // The pause of 0 to 30 microseconds moves the next command to different points of the
            // link's write. It is spun rather than slept, since a sleep could last far longer than
            // that.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5 * (round % 7));
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        const std::string last = "VOLT " + std::to_string(round) + "." + std::to_string(burst - 1);
        // Nothing more is queued until the last command is heard. If it were left in the ring, no
        // later command would push it out and the wait would fail.
        ASSERT_TRUE(waitFor([&] {
            bool seen = false;
            rig.port.withModel<ScpiPsuSim>([&](ScpiPsuSim& p) {
                // The search runs from the newest line back, because the command sits near the end
                // with perhaps a few polls after it.
                for (auto it = p.lines().rbegin(); it != p.lines().rend() && !seen; ++it)
                    seen = *it == last;
            });
            return seen;
        })) << "round "
            << round;
    }
    EXPECT_EQ(serialtest::countLines(capture.err(), "Command queue full!"), 0);
}

TEST(SerialLink, CommandsLeftFromAnEarlierRunNeverReachTheNextInstrument) {
    OutputCapture capture;
    LinkRig rig;
    sim::Faults silent;
    silent.silent = true;
    ASSERT_TRUE(rig.serve(sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4), silent));
    ASSERT_TRUE(rig.start()); // identifying: the ring is not drained
    // The link counts as running while it identifies, so these commands are accepted into the ring
    // and are still there when it stops.
    rig.link.sendCommand("CONF:VOLT:AC\n");
    rig.link.sendCommand("VOLT 9.99\r\n");
    rig.link.stop();

    ASSERT_TRUE(rig.serve(sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4)));
    ASSERT_TRUE(rig.start());
    // Five readings mean several passes through polling, where waiting commands are written, so
    // leftovers would have gone out by now.
    ASSERT_GE(dequeueAtLeast(rig.queue, 5).size(), 5u);
    const std::string sent = rig.port.receivedText();
    EXPECT_EQ(sent.find("CONF:VOLT:AC"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("VOLT 9.99"), std::string::npos) << sent;
    rig.link.sendCommand("CONF:RES\n"); // the ring itself still works
    EXPECT_TRUE(waitFor([&] { return rig.state.mode.load() == MeterMode::Ohms; }));
}

TEST(SerialLink, StopHandsTheMeterBackAndResetsTheState) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(dmm(ScpiDmmModel::OwonXdm1041V4, "FREQ")));
    ASSERT_TRUE(rig.start());
    // By the third reading the function reply has been handled, so the frequency mode is in the
    // state before the stop.
    ASSERT_GE(dequeueAtLeast(rig.queue, 3).size(), 3u);
    rig.link.stop();
    EXPECT_FALSE(rig.link.running.load());
    EXPECT_FALSE(rig.state.connected.load());
    EXPECT_TRUE(rig.state.getDeviceId().empty());
    EXPECT_TRUE(rig.state.getPortName().empty());
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
    EXPECT_EQ(rig.state.mode.load(), MeterMode::Frequency); // kept
    EXPECT_TRUE(serialtest::canLockPort(rig.port.path()));
    // The command that returns the meter to local control is written as the link ends, and the
    // model may read it only after stop() has returned, so this has to be awaited.
    EXPECT_TRUE(waitFor([&] {
        bool local = false;
        rig.port.withModel<ScpiDmmSim>([&](ScpiDmmSim& m) { local = m.local(); });
        return local;
    }));
    EXPECT_EQ(serialtest::countLines(capture.out(), "Serial thread exited and cleaned up"), 1);
    rig.link.stop(); // twice is harmless
}

TEST(SerialLink, UnplugEndsTheLinkReleasesThePortAndANewStartWorks) {
    OutputCapture capture;
    LinkRig rig;
    auto psu = std::make_unique<ScpiPsuSim>(sim::scpiPsuIdentity(ScpiPsuModel::SiglentSpd3303), false);
    psu->state().outputOn = true;
    ASSERT_TRUE(rig.serve(std::move(psu)));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(waitFor([&] { return rig.state.setpointsValid.load(); }));
    EXPECT_TRUE(rig.state.powerValuesValid.load()); // its status came before its set points
    // A plain supply does not set the mode, so a value stored by hand shows whether the reset
    // after the unplug leaves it alone.
    rig.state.mode.store(MeterMode::AmpsDc);
    const std::string path = rig.port.path();

    rig.port.hangUp();
    ASSERT_TRUE(waitFor([&] { return !rig.link.running.load(); }));
    // A cleared running flag does not show that the clean-up is finished. The exit line does, and
    // the state is compared only after it.
    EXPECT_TRUE(waitFor([&] { return capture.out().find("Serial thread exited") != std::string::npos; }));
    // The link notices the unplug on whichever comes first: its read (a receive
    // error) or the write of its next query (which counts no receive error).
    const int readErrors = serialtest::countLines(capture.err(), "Serial read error - device disconnected");
    const int writeErrors = serialtest::countLines(capture.err(), "Failed to write command: ");
    EXPECT_EQ(readErrors + writeErrors, 1) << capture.err();
    EXPECT_EQ(rig.state.rxErrorCount.load(), readErrors == 1 ? 1u : 0u);
    auto& s = rig.state;
    EXPECT_FALSE(s.connected.load());
    EXPECT_TRUE(s.getDeviceId().empty());
    EXPECT_TRUE(s.getPortName().empty());
    EXPECT_EQ(s.deviceType.load(), DeviceType::Unknown);
    EXPECT_FALSE(s.powerValuesValid.load());
    EXPECT_EQ(s.voltage.load(), 0.0);
    EXPECT_EQ(s.current.load(), 0.0);
    EXPECT_EQ(s.power.load(), 0.0);
    EXPECT_EQ(s.voltageSetpoint.load(), 0.0);
    EXPECT_EQ(s.currentSetpoint.load(), 0.0);
    EXPECT_FALSE(s.setpointsValid.load());
    EXPECT_FALSE(s.outputOn.load());
    EXPECT_EQ(s.regulation.load(), static_cast<int32_t>(PsuRegulation::Unknown));
    EXPECT_EQ(s.mode.load(), MeterMode::AmpsDc);
    EXPECT_GT(s.sampleCount.load(), 0u);
    EXPECT_FALSE(serialtest::processHoldsPath(path));

    ASSERT_TRUE(rig.serve(sim::makeScpiDmm(ScpiDmmModel::SiglentSdm3055)));
    ASSERT_TRUE(rig.start());
    // The first run ended by itself and nobody called stop(), so its finished thread was still
    // waiting to be joined. The new start has to do that before it creates another.
    EXPECT_EQ(serialtest::countLines(capture.out(), "  Joining previous thread..."), 1);
    ASSERT_TRUE(rig.waitIdentified());
    // The port served a supply before, so the type must come from the new identification and not
    // from the earlier run.
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::SiglentDmm);
    EXPECT_GE(dequeueAtLeast(rig.queue, 2).size(), 2u);
}

// Stopped in each phase, the link ends and frees the port; stopped during the
// identification, it tries no family after it. The phases are reached by what
// the meter has heard, not by time.
TEST(SerialLink, StopInEveryPhaseEndsTheLinkAndTriesNothingMore) {
    // A phase is described by how the meter misbehaves and by a condition that tells when the link
    // has got there.
    struct StopCase {
        const char* phase;
        bool silent;
        int replyDelayMs;
        std::function<bool(LinkRig&)> reached;
    };
    // The returned lambda copies the pointer and the count, so it stays usable after heard() has
    // returned; the text itself is a string literal and lives on.
    const auto heard = [](const char* line, int times) {
        return [=](LinkRig& rig) { return serialtest::countLines(rig.port.receivedText(), line) >= times; };
    };
    // A late meter holds its port while it answers: it is watched through the link.
    const auto identified = [](LinkRig& rig) { return rig.state.deviceType.load() != DeviceType::Unknown; };
    const StopCase cases[] = {
        {"first identification try", true, 0, heard("*IDN?", 1)},
        {"second try", true, 0, heard("*IDN?", 2)},
        {"fourth try", true, 0, heard("*IDN?", 4)},
        {"last try", true, 0, heard("*IDN?", 5)},
        {"polling", false, 0, heard("MEAS?", 3)},
        {"polling a late meter", false, 300, identified},
    };
    // The first family probe that writes (the Qianli meter's hello) comes
    // seconds after the last identification try.
    const std::string familyProbe("\xDA\x01\x00\x01\x01", 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        OutputCapture capture;
        LinkRig rig;
        sim::Faults faults;
        faults.silent = c.silent;
        faults.replyDelayMs = c.replyDelayMs;
        ASSERT_TRUE(rig.serve(sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4), faults));
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(waitFor([&] { return c.reached(rig); }));
        // If the link had already ended by itself, the timed stop below would prove nothing.
        ASSERT_TRUE(rig.link.running.load());
        EXPECT_TRUE(stopbound::stopsInTime([&] { rig.link.stop(); }));
        EXPECT_FALSE(rig.link.running.load());
        EXPECT_TRUE(serialtest::canLockPort(rig.port.path()));
        if (c.silent) {
            sleepMs(100); // what the link wrote before it ended reaches the meter
            // The probe contains a zero byte, so the string was built with its length given; from
            // the bare literal it would end after two bytes and match too easily.
            EXPECT_EQ(rig.port.receivedText().find(familyProbe), std::string::npos);
            EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
        }
    }
}

// The waits that every identification try, family try and poll goes through
// end at a stop, whatever is left of them: a wait that ran on to its end, or
// that sat out a slice more after the stop, would hold the window that stops
// the link.
TEST(SerialLink, AStopCutsTheLinksWaitsShort) {
    // Thirty seconds lets a wait that ignores the stop stand out clearly from one that ends
    // because of it.
    constexpr int kLongWaitMs = 30000;
    constexpr int kSliceMs = 20;
    constexpr int kStopInSlice = 3;
    OutputCapture capture;
    // This rig opens the port without starting the link's thread, so the test sets the running
    // flag itself and calls the waits directly.
    serialtest::FamilyRig rig;
    sim::Faults silent;
    silent.silent = true;
    ASSERT_TRUE(rig.open(sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4), silent)) << rig.port.error();
    // The link's own read and sleep, stopped from another thread as the window stops the link.
    const struct {
        const char* name;
        std::function<void()> wait;
    } waits[] = {
        {"read",
         [&] {
             uint8_t buffer[64];
             // A read cut short by the stop returns 0, like one in which nothing arrived, and not
             // an error. The sleep below reports the stop by returning false.
             EXPECT_EQ(SerialThreadTest::readDataWhileRunning(rig.link, buffer, sizeof buffer, kLongWaitMs),
                       0);
         }},
        {"sleep", [&] { EXPECT_FALSE(SerialThreadTest::sleepWhileRunning(rig.link, kLongWaitMs)); }},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.name);
        // The flag must be set before the waiter starts, or the wait would end at once and the
        // stop would go untested.
        rig.link.running.store(true);
        std::thread waiter(w.wait);
        // This gives the other thread time to get into its wait before the flag is cleared.
        sleepMs(50);
        // The time is taken before the flag is cleared, so the measured span covers the whole
        // reaction of the wait.
        const int64_t stopNs = steadyNowNs();
        rig.link.running.store(false);
        waiter.join();
        EXPECT_TRUE(stopbound::endedInTime(stopNs));
    }

    // The families' listening, stopped during one of its reads: no read begins after it.
    SCOPED_TRACE("listen");
    rig.link.running.store(true);
    int slices = 0;
    int slicesAfterStop = 0;
    int64_t stopNs = 0;
    // The budget is 30 s in slices of 20 ms. The stop is made from inside the read callback, so no
    // second thread is needed and it falls in the third slice each time.
    const ListenEnd end = listenFor(
        rig.link.running, kLongWaitMs, kSliceMs, ReadErrors::End,
        [&](int waitMs) {
            // A stop time other than zero means the stop has been made, so any call that gets here
            // afterwards is a read that should not have begun.
            if (stopNs != 0) ++slicesAfterStop;
            uint8_t buffer[64];
            const long n = readWithin(SerialThreadTest::fd(rig.link), buffer, sizeof buffer, waitMs);
            if (++slices == kStopInSlice) {
                stopNs = steadyNowNs();
                rig.link.running.store(false);
            }
            return n;
        },
        [](size_t) { return false; });
    ASSERT_NE(stopNs, 0) << "the listening ended before the stop";
    EXPECT_TRUE(stopbound::endedInTime(stopNs));
    EXPECT_EQ(end, ListenEnd::Stopped);
    EXPECT_EQ(slicesAfterStop, 0);
}

TEST(SerialLink, StartWhileRunningIsRefused) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.connect(sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4)));
    // The refused start must leave the running link as it was: still running, with its port name
    // and its readings.
    EXPECT_FALSE(rig.link.start(rig.port.path(), 115200));
    EXPECT_EQ(serialtest::countLines(capture.out(), "  Thread already running, returning false"), 1);
    EXPECT_TRUE(rig.link.running.load());
    EXPECT_EQ(rig.state.getPortName(), rig.port.path());
    EXPECT_GE(dequeueAtLeast(rig.queue, 2).size(), 2u);
}

TEST(SerialLink, PortLockedByAnotherDescriptorMakesStartFail) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4)));
    // An flock lock belongs to the open file description, so this second open conflicts with the
    // link's own although both are in one process. O_NOCTTY keeps the pseudo-terminal from
    // becoming the controlling terminal.
    const int holder = ::open(rig.port.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(rig.start());
    EXPECT_FALSE(rig.link.running.load());
    EXPECT_FALSE(rig.state.connected.load());
    EXPECT_TRUE(rig.state.getPortName().empty());
    const std::string out = capture.out();
    EXPECT_EQ(serialtest::countLines(out, "Port " + rig.port.path() + " already in use by another instance"), 1);
    EXPECT_EQ(serialtest::countLines(out, "  Failed to open port"), 1);
    ::close(holder);
    // This has to come before the successful start, because a running link holds the lock itself.
    EXPECT_TRUE(serialtest::canLockPort(rig.port.path()));
    EXPECT_TRUE(rig.start());
}

// A window retries a port that another window holds every half second: the
// failure is told once, and again only after something changed.
TEST(SerialLink, ARetriedFailureIsToldOnceUntilThePortChanges) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4)));
    const std::string inUse = "Port " + rig.port.path() + " already in use by another instance";
    // The capture spans the whole test, so these are running totals: the in-use line goes from 1
    // to 2 to 3, one more each time the failure becomes news again.
    const auto told = [&](const std::string& line) { return serialtest::countLines(capture.out(), line); };
    const auto retry = [&](int times) {
        for (int i = 0; i < times; ++i)
            EXPECT_FALSE(rig.start());
    };
    int holder = ::open(rig.port.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    retry(5);
    EXPECT_EQ(told(inUse), 1);
    EXPECT_EQ(told("start() called for port: " + rig.port.path()), 1);
    EXPECT_EQ(told("  Failed to open port"), 1);

    // Forgetting the reported failures makes the next one count as new: three more retries add a
    // single line.
    rig.link.forgetReportedOpenFailures(); // the port chosen anew
    retry(3);
    EXPECT_EQ(told(inUse), 2);

    // It opens, is given up, and is taken by the other window again.
    ::close(holder);
    // A successful open also ends the silence, so the same failure is told again when the port is
    // next found locked.
    ASSERT_TRUE(rig.start());
    rig.link.stop();
    holder = ::open(rig.port.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    retry(3);
    EXPECT_EQ(told(inUse), 3);
    ::close(holder);

    // Another failure on the same port is news; the other ports keep their own.
    EXPECT_FALSE(rig.link.start(rig.port.path(), 4800));
    EXPECT_FALSE(rig.link.start(rig.port.path(), 4800));
    EXPECT_FALSE(rig.link.start("/dev/mervane-no-such-port", 115200));
    EXPECT_FALSE(rig.link.start("/dev/mervane-no-such-port", 115200));
    // Each of the two other failures was provoked twice in a row and must be told once.
    EXPECT_EQ(serialtest::countLines(capture.err(), "Unsupported baud rate: 4800"), 1);
    EXPECT_EQ(serialtest::countLines(capture.err(), "Failed to open serial port: /dev/mervane-no-such-port"),
              1);
    // The in-use total is still 3, so failures of another kind did not bring that line back.
    EXPECT_EQ(told(inUse), 3);
}

TEST(SerialLink, StartFailsOnAMissingPortAndAnUnsupportedSpeed) {
    OutputCapture capture;
    LinkRig rig;
    EXPECT_FALSE(rig.link.start("/dev/mervane-no-such-port", 115200));
    ASSERT_TRUE(rig.serve(sim::makeScpiDmm(ScpiDmmModel::OwonXdm1041V4)));
    EXPECT_FALSE(rig.link.start(rig.port.path(), 4800));
    EXPECT_FALSE(rig.link.running.load());
    const std::string err = capture.err();
    EXPECT_EQ(serialtest::countLines(err, "Failed to open serial port: /dev/mervane-no-such-port"), 1) << err;
    // The second line gives the system's own reason for the failed open, here that the path does
    // not exist.
    EXPECT_EQ(serialtest::countLines(err, "  open /dev/mervane-no-such-port: No such file or directory"), 1);
    EXPECT_EQ(serialtest::countLines(err, "Unsupported baud rate: 4800"), 1);
    // The start refused for its speed must not leave the existing port locked.
    EXPECT_TRUE(serialtest::canLockPort(rig.port.path()));
}

} // namespace
