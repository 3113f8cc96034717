// The link's SCPI line handler and command ring, driven without the link
// thread: bytes go straight into the receive buffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "base/error_log.h"
#include "model/steady_clock.h"
#include "tests/serial/serial_thread_access.h"
#include "tests/support/test_env.h"

namespace {

using serialtest::OutputCapture;

struct Lines : ::testing::Test {
    MeterState state;
    MeasurementQueue queue;
    SerialThread link{state, queue};

    void feed(const std::string& bytes) { SerialThreadTest::feed(link, bytes); }
    std::vector<double> readings() {
        std::vector<double> values;
        MeasurementData d;
        while (queue.tryDequeue(d)) values.push_back(d.value);
        return values;
    }
    // An identified supply: its lines are replies, not identities.
    void psu(DeviceType type) {
        state.deviceType.store(type);
        state.setDeviceId("test supply");
        SerialThreadTest::setIdentified(link, true);
    }
};

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(Lines, NumberBeforeTheIdentityIsAReadingAndNotARejectedIdentity) {
    OutputCapture capture;
    feed("1.2345E+00\r\n");
    MeasurementData d;
    ASSERT_TRUE(queue.tryDequeue(d));
    EXPECT_DOUBLE_EQ(d.value, 1.2345);
    EXPECT_TRUE(d.valid);
    EXPECT_GT(d.timestampNs, 0);
    EXPECT_EQ(state.sampleCount.load(), 1u);
    EXPECT_DOUBLE_EQ(state.lastValue.load(), 1.2345);
    EXPECT_EQ(capture.err().find("Rejected"), std::string::npos);
    EXPECT_TRUE(state.getDeviceId().empty());
}

TEST_F(Lines, RejectedIdentityIsLoggedCutAndWithoutControlBytes) {
    const std::string logPath = testenv::home() + "/rejected.log";
    ASSERT_TRUE(openErrorLog(logPath));
    std::string reply = "ACME,DMM\x1b[2J\x07,";
    reply += std::string(200 - reply.size(), 'x');
    std::string err;
    {
        OutputCapture capture;
        feed(reply + "   \r\n");
        err = capture.err();
    }
    closeErrorLog();
    const std::string expected = "Rejected *IDN? reply: \"" + printableLine(reply.substr(0, 120)) + "\"\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(fileText(logPath), expected);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_TRUE(state.getDeviceId().empty());
    EXPECT_EQ(state.deviceType.load(), DeviceType::Unknown);
}

TEST_F(Lines, OldOwonFirmwareSwapsDiodeAndContinuity) {
    OutputCapture capture;
    feed("OWON,XDM1041,2137123,V3.7.2,2\r\n");
    EXPECT_EQ(state.getDeviceId(), "OWON,XDM1041,2137123,V3.7.2,2");
    EXPECT_EQ(state.deviceType.load(), DeviceType::Multimeter);
    EXPECT_EQ(capture.out(), "Device: OWON,XDM1041,2137123,V3.7.2,2 (type: Multimeter)\n");
    EXPECT_TRUE(SerialThreadTest::swapDiodeContinuity(link));
    feed("\"DIOD\"\r\n0.0123\r\n");
    EXPECT_EQ(state.mode.load(), MeterMode::Continuity);
    MeasurementData d;
    ASSERT_TRUE(queue.tryDequeue(d));
    EXPECT_EQ(d.mode, MeterMode::Continuity);
}

TEST_F(Lines, OverlongLineCountsOneErrorAndTheRestStartsANewLine) {
    feed(std::string(256, '9') + "7.5\n");
    EXPECT_EQ(state.rxErrorCount.load(), 1u);
    EXPECT_EQ(readings(), std::vector<double>{7.5});
    // A line split across reads is joined.
    feed("3.");
    feed("25\n");
    EXPECT_EQ(readings(), std::vector<double>{3.25});
}

TEST_F(Lines, PlainSupplyCyclesStatusVoltageCurrent) {
    psu(DeviceType::Psu);
    feed("12.000 1.500 18.000 0 1 0 1 1\r\n");
    EXPECT_DOUBLE_EQ(state.voltage.load(), 12.0);
    EXPECT_DOUBLE_EQ(state.current.load(), 1.5);
    EXPECT_DOUBLE_EQ(state.power.load(), 18.0);
    EXPECT_FALSE(state.ovpTripped.load());
    EXPECT_TRUE(state.ocpTripped.load());
    EXPECT_EQ(state.regulation.load(), 1);
    EXPECT_TRUE(state.outputOn.load());
    EXPECT_EQ(state.sampleCount.load(), 1u);
    EXPECT_EQ(SerialThreadTest::psuQueryState(link), 1);
    feed("12.5\r\n");
    EXPECT_DOUBLE_EQ(state.voltageSetpoint.load(), 12.5);
    EXPECT_FALSE(state.setpointsValid.load());
    feed("2.25\r\n");
    EXPECT_DOUBLE_EQ(state.currentSetpoint.load(), 2.25);
    EXPECT_TRUE(state.setpointsValid.load());
    EXPECT_EQ(SerialThreadTest::psuQueryState(link), 0);
    EXPECT_TRUE(readings().empty());
}

TEST_F(Lines, SupplyWithMeterAsksForTheMeterEverySecondCycle) {
    psu(DeviceType::PsuPlusMeter);
    const char* cycle = "5.000 0.100 0.500 0 0 0 1 1\n5.000\n0.200\n";
    feed(cycle);
    EXPECT_EQ(SerialThreadTest::psuQueryState(link), 0); // first cycle: no meter query
    feed(cycle);
    EXPECT_EQ(SerialThreadTest::psuQueryState(link), 3);
    feed("VOLT:DC,1.2345E+00V\n");
    EXPECT_EQ(state.mode.load(), MeterMode::VoltsDc);
    EXPECT_DOUBLE_EQ(state.meterValue.load(), 1.2345);
    EXPECT_TRUE(state.meterValueValid.load());
    EXPECT_EQ(SerialThreadTest::psuQueryState(link), 0);
    EXPECT_EQ(SerialThreadTest::psuCycleCount(link), 2u);

    // A meter value beyond any number answers the query but shows nothing.
    for (const char* reply : {"VOLT:DC,1e999V\n", "VOLT infinity\n", "VOLT nan(1)\n"}) {
        SCOPED_TRACE(reply);
        feed(cycle);
        feed(cycle);
        ASSERT_EQ(SerialThreadTest::psuQueryState(link), 3);
        feed(reply);
        EXPECT_DOUBLE_EQ(state.meterValue.load(), 1.2345);
        EXPECT_EQ(SerialThreadTest::psuQueryState(link), 0);
    }
    EXPECT_TRUE(readings().empty());
}

TEST_F(Lines, UnreadableVoltageReplyKeepsTheSetPointsUnconfirmed) {
    psu(DeviceType::Psu);
    feed("1 1 1 0 0 0 1 1\n");
    state.voltageSetpoint.store(3.3);
    feed("ERROR\n0.5\n");
    EXPECT_DOUBLE_EQ(state.voltageSetpoint.load(), 3.3);
    EXPECT_DOUBLE_EQ(state.currentSetpoint.load(), 0.5);
    EXPECT_FALSE(state.setpointsValid.load());
}

TEST_F(Lines, OutputStateFromTheEighthTokenOrElseFromRegulation) {
    struct Case {
        const char* reply;
        bool outputOn;
    };
    const Case cases[] = {
        {"1 1 1 0 0 0 2\n", true},    // seven tokens, constant current: on
        {"1 1 1 0 0 0 0\n", false},   // seven tokens, standby: off
        {"1 1 1 0 0 0 1 0\n", false}, // eighth token 0: off whatever the regulation
        {"1 1 1 0 0 0 0 1\n", true},
    };
    psu(DeviceType::Psu);
    for (const auto& c : cases) {
        state.outputOn.store(!c.outputOn);
        feed(c.reply);
        feed("1\n1\n"); // the set points, back to the status query
        EXPECT_EQ(state.outputOn.load(), c.outputOn) << c.reply;
    }
}

// A stray line while the status is asked for (a late identity, a number) is
// read as a measurement line and is no answer: the status query stays
// outstanding, so it is not asked again while its reply is on the way.
TEST_F(Lines, StrayLineLeavesTheStatusQueryOutstanding) {
    psu(DeviceType::Psu);
    SerialThreadTest::setPsuQueryOutstanding(link, true);
    feed("Siglent Technologies,SPD3303X-E,SPD3XIDD4R1234,1.01.01.02.05,V3.0\r\n5.0\n");
    EXPECT_EQ(SerialThreadTest::psuQueryState(link), 0);
    EXPECT_TRUE(SerialThreadTest::psuQueryOutstanding(link));
    EXPECT_EQ(readings(), std::vector<double>{5.0});
    EXPECT_EQ(state.sampleCount.load(), 1u); // the reading only
    feed("0.000 0.000 0.000 0 0 0 0 0\r\n");
    EXPECT_EQ(SerialThreadTest::psuQueryState(link), 1);
    EXPECT_FALSE(SerialThreadTest::psuQueryOutstanding(link));
    feed("12.000\r\n1.500\r\n");
    EXPECT_DOUBLE_EQ(state.voltageSetpoint.load(), 12.0);
    EXPECT_DOUBLE_EQ(state.currentSetpoint.load(), 1.5);
    EXPECT_TRUE(state.setpointsValid.load());
}

// One supply query is outstanding at a time; after a second without its reply
// it is asked again, and what came of the lost reply is dropped.
TEST_F(Lines, UnansweredQueryIsAskedAgainAfterASecond) {
    psu(DeviceType::Psu);
    int wire[2];
    ASSERT_EQ(::pipe2(wire, O_CLOEXEC | O_NONBLOCK), 0);
    SerialThreadTest::setFd(link, wire[1]);
    auto sent = [&] {
        char buf[256];
        const ssize_t n = ::read(wire[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    ASSERT_TRUE(SerialThreadTest::writeScpiQueries(link));
    EXPECT_EQ(sent(), "MEASure:ALL:INFO?\r\n");
    ASSERT_TRUE(SerialThreadTest::writeScpiQueries(link));
    EXPECT_EQ(sent(), ""); // still waiting for the reply

    feed("12.000 1.5"); // the start of a reply whose end was lost
    SerialThreadTest::setPsuQuerySentNs(link, steadyNowNs() - 1'100'000'000);
    ASSERT_TRUE(SerialThreadTest::writeScpiQueries(link));
    EXPECT_EQ(sent(), "MEASure:ALL:INFO?\r\n");
    EXPECT_TRUE(SerialThreadTest::psuQueryOutstanding(link));
    state.voltage.store(5.0);
    feed("0.000 0.000 0.000 0 0 0 0 0\r\n");
    EXPECT_DOUBLE_EQ(state.voltage.load(), 0.0);
    EXPECT_DOUBLE_EQ(state.current.load(), 0.0);
    EXPECT_EQ(SerialThreadTest::psuQueryState(link), 1);

    SerialThreadTest::setFd(link, -1);
    ::close(wire[0]);
    ::close(wire[1]);
}

// "nan" and "inf" read as numbers, but an instrument that sends them has
// nothing to show: no reading, no status, no set point.
TEST_F(Lines, NonNumbersAreNeitherReadingsNorSupplyValues) {
    for (const char* line : {"+nan\r\n", "-NaN\r\n", "inf\r\n", "-infinity\r\n", "1e999\r\n"}) {
        SCOPED_TRACE(line);
        feed(line);
        EXPECT_TRUE(readings().empty());
        EXPECT_EQ(state.sampleCount.load(), 0u);
    }
    feed("+2.5E+00\r\n"); // the next number is a reading again
    EXPECT_EQ(readings(), std::vector<double>{2.5});

    // A status reply with a non-number answers the status query (the cycle goes
    // on) but stores nothing, and none of it becomes a reading.
    psu(DeviceType::Psu);
    state.sampleCount.store(0);
    state.voltage.store(5.0);
    state.outputOn.store(false);
    for (const char* status :
         {"nan nan nan 0 0 0 1 1\n", "5.0 inf 1.0 0 0 0 1 1\n", "5.0 1.0 -nan 0 0 0 1\n"}) {
        SCOPED_TRACE(status);
        SerialThreadTest::setPsuQueryOutstanding(link, true);
        feed(status);
        EXPECT_DOUBLE_EQ(state.voltage.load(), 5.0);
        EXPECT_FALSE(state.outputOn.load());
        EXPECT_EQ(state.sampleCount.load(), 0u);
        EXPECT_EQ(SerialThreadTest::psuQueryState(link), 1);
        EXPECT_FALSE(SerialThreadTest::psuQueryOutstanding(link));
        feed("1\n1\n"); // the set points, back to the status query
    }
    EXPECT_TRUE(readings().empty());

    feed("12.000 1.500 18.000 0 0 0 1 1\n");
    state.voltageSetpoint.store(3.3);
    state.currentSetpoint.store(0.5);
    state.setpointsValid.store(false);
    feed("nan\ninf\n");
    EXPECT_DOUBLE_EQ(state.voltageSetpoint.load(), 3.3);
    EXPECT_DOUBLE_EQ(state.currentSetpoint.load(), 0.5);
    EXPECT_FALSE(state.setpointsValid.load());
    EXPECT_EQ(SerialThreadTest::psuQueryState(link), 0); // each reply still moved the cycle on
    feed("12.000 1.500 18.000 0 0 0 1 1\n12.000\n-inf\n");
    EXPECT_DOUBLE_EQ(state.voltageSetpoint.load(), 12.0);
    EXPECT_DOUBLE_EQ(state.currentSetpoint.load(), 0.5);
    EXPECT_FALSE(state.setpointsValid.load());
}

TEST_F(Lines, FailedCommandWriteNamesTheCommandOnOneCleanLine) {
    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    SerialThreadTest::setFd(link, readOnly);
    std::string err;
    {
        OutputCapture capture;
        EXPECT_FALSE(SerialThreadTest::writeCommand(link, "VOLT 1\x1b[2J\r\n"));
        err = capture.err();
    }
    SerialThreadTest::setFd(link, -1);
    ::close(readOnly);
    EXPECT_EQ(err, "Failed to write command: VOLT 1?[2J\n");
}

TEST_F(Lines, CommandRingKeeps15CutTo127AndDropsTheRest) {
    link.sendCommand("OUTP ON\r\n"); // not running: ignored
    EXPECT_EQ(SerialThreadTest::commandHead(link), 0u);
    link.running.store(true);
    const std::string longCommand(200, 'V');
    link.sendCommand(longCommand.c_str());
    EXPECT_EQ(SerialThreadTest::commandSlot(link, 0), longCommand.substr(0, 127));
    link.sendCommand(nullptr);
    std::string err;
    {
        OutputCapture capture;
        for (int i = 1; i < 15; ++i) link.sendCommand("CURR 1.00\r\n");
        EXPECT_TRUE(capture.err().empty());
        link.sendCommand("VOLT 5.00\r\n");
        err = capture.err();
    }
    EXPECT_EQ(err, "Command queue full!\n");
    EXPECT_EQ(SerialThreadTest::commandHead(link), 15u);
    link.running.store(false);
}

} // namespace
