// Each serial instrument family found by the link from a cold start on its
// simulated instrument, read into MeterState, and lost when it is unplugged.
// These follow the real identification order and timing: every SCPI try and
// every earlier family's try runs out first (up to about 19 s for the Modbus
// supply), so each family is one test and they run in parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "links/serial/avhzy.h"
#include "links/serial/mbm_meter.h"
#include "links/serial/pld_meter.h"
#include "links/serial/qianli_meter.h"
#include "links/serial/uul_meter.h"
#include "tests/serial/output_capture.h"
#include "tests/serial/serial_thread_access.h"
#include "sim/avhzy_meter_sim.h"
#include "sim/mbm_meter_sim.h"
#include "sim/pld_meter_sim.h"
#include "sim/qianli_meter_sim.h"
#include "sim/riden_supply_sim.h"
#include "sim/uul_meter_sim.h"

namespace {

using serialtest::LinkRig;
using serialtest::msSince;
using serialtest::OutputCapture;
using serialtest::waitFor;

constexpr int kIdentifyTimeoutMs = 2 * testenv::kEventuallyMs; // the last family is tried after about 19 s
constexpr int kValueTimeoutMs = testenv::kEventuallyMs;
// Lost after five seconds without data, plus the family's longest poll.
constexpr int kLostAtLeastMs = 4500;
constexpr int kLostTimeoutMs = testenv::kEventuallyMs;

bool near(double a, double b, double tolerance = 1e-3) {
    return std::fabs(a - b) <= tolerance;
}

// The state holds these readings (to the meter's resolution).
::testing::AssertionResult readsAs(const MeterState& s, double volts, double amps, double tolerance = 1e-3) {
    const bool ok = waitFor(
        [&] {
            return near(s.voltage.load(), volts, tolerance) && near(s.current.load(), amps, tolerance) &&
                   near(s.power.load(), volts * amps, tolerance * 10);
        },
        kValueTimeoutMs);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "state reads " << s.voltage.load() << " V, " << s.current.load() << " A, " << s.power.load()
           << " W; wanted " << volts << " V, " << amps << " A";
}

void expectIdentified(LinkRig& rig, const OutputCapture& capture, DeviceType type,
                      const std::string& identity, const std::string& deviceLine) {
    // Some families publish the type before the identity: wait for both.
    ASSERT_TRUE(waitFor(
        [&] {
            return rig.state.deviceType.load() != DeviceType::Unknown && !rig.state.getDeviceId().empty();
        },
        kIdentifyTimeoutMs))
        << "not identified";
    EXPECT_EQ(rig.state.deviceType.load(), type);
    EXPECT_EQ(rig.state.getDeviceId(), identity);
    EXPECT_TRUE(rig.state.connected.load());
    EXPECT_TRUE(waitFor([&] { return capture.err().find("Identified: " + identity) != std::string::npos; }));
    EXPECT_EQ(serialtest::countLines(capture.out(), "Device: " + identity + " " + deviceLine), 1)
        << capture.out();
}

// Unplugged mid-stream: the link notices by the five-second rule, clears the
// state and closes the port; a new start on the re-plugged instrument works.
void expectLostAndRecovered(LinkRig& rig, const OutputCapture& capture,
                            std::unique_ptr<sim::Instrument> replug) {
    const uint64_t samples = rig.state.sampleCount.load();
    ASSERT_TRUE(waitFor([&] { return rig.state.sampleCount.load() > samples + 2; })) << "not streaming";
    EXPECT_TRUE(rig.state.powerValuesValid.load()); // marked before each count
    EXPECT_NE(rig.state.valuesStoredNs.load(), MeterState::kNothingStored); // and stamped
    const auto unplugged = std::chrono::steady_clock::now();
    rig.port.hangUp();
    ASSERT_TRUE(waitFor([&] { return !rig.link.running.load(); }, kLostTimeoutMs)) << "loss not noticed";
    EXPECT_GE(msSince(unplugged), kLostAtLeastMs);
    // The link clears the state after it stops running; its last line ends that.
    ASSERT_TRUE(waitFor([&] { return serialtest::countLines(capture.out(), "Serial thread exited") == 1; }));
    EXPECT_FALSE(rig.state.connected.load());
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
    EXPECT_TRUE(rig.state.getDeviceId().empty());
    EXPECT_FALSE(rig.state.powerValuesValid.load());
    EXPECT_EQ(rig.state.valuesStoredNs.load(), MeterState::kNothingStored);
    EXPECT_EQ(rig.state.voltage.load(), 0.0);
    EXPECT_NE(capture.err().find("ms - assuming disconnect"), std::string::npos);

    sim::SimPort again;
    ASSERT_TRUE(again.start(std::move(replug))) << again.error();
    EXPECT_TRUE(rig.link.start(again.path(), 115200));
    EXPECT_TRUE(waitFor([&] { return again.receivedText().find("*IDN?\n") != std::string::npos; }));
    rig.link.stop();
}

// A Qianli meter with its default serial, identified from a cold start and streaming.
void connectQianli(LinkRig& rig, const OutputCapture& capture) {
    ASSERT_TRUE(rig.serve(std::make_unique<sim::QianliMeterSim>()));
    ASSERT_TRUE(rig.start());
    expectIdentified(rig, capture, DeviceType::QianliIBridgeA3, "QIANLI,iBridge A3,QL0042,0",
                     "(Qianli iBridge A3)");
    EXPECT_TRUE(readsAs(rig.state, 9.012, 1.5));
}

std::string portSerial(const LinkRig& rig) {
    return avhzy_fallback_serial_from_port(rig.port.path());
}

} // namespace

TEST(FamilyLinks, UulPowerMac) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(std::make_unique<sim::UulMeterSim>()));
    ASSERT_TRUE(rig.start());
    expectIdentified(rig, capture, DeviceType::UulPowerMac, uul_make_device_id(rig.port.path()),
                     "(2UUL - POWERMAC JSON)");
    EXPECT_EQ(rig.state.getDeviceId(), "2UUL,2UUL - POWERMAC," + portSerial(rig) + ",0");
    EXPECT_TRUE(readsAs(rig.state, 5.12, 0.25));
    rig.port.withModel<sim::UulMeterSim>([](sim::UulMeterSim& m) {
        m.setVoltage(20.1);
        m.setCurrent(3.25);
    });
    EXPECT_TRUE(readsAs(rig.state, 20.1, 3.25));
    // A queued command never reaches a meter that only listens.
    rig.port.clearReceived();
    rig.link.sendCommand("VOLT 5.00\r\n");
    EXPECT_TRUE(waitFor([&] { return SerialThreadTest::commandTail(rig.link) == 1; }));
    EXPECT_TRUE(rig.port.received().empty());
    expectLostAndRecovered(rig, capture, std::make_unique<sim::UulMeterSim>());
}

TEST(FamilyLinks, MbmMeter) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(std::make_unique<sim::MbmMeterSim>()));
    ASSERT_TRUE(rig.start());
    expectIdentified(rig, capture, DeviceType::MbmMeter, "MBM,Main Board Medic," + portSerial(rig) + ",0",
                     "(MBM Meter \xE2\x80\x94 INA260 text)");
    EXPECT_TRUE(readsAs(rig.state, 12.003, 0.25));
    rig.port.withModel<sim::MbmMeterSim>([](sim::MbmMeterSim& m) { m.setCurrent(-0.01); });
    // A negative current reads as none (the meter's own power line follows it).
    EXPECT_TRUE(waitFor([&] { return rig.state.current.load() == 0.0; }, kValueTimeoutMs));
    expectLostAndRecovered(rig, capture, std::make_unique<sim::MbmMeterSim>());
}

TEST(FamilyLinks, QianliMeterFollowsItsSerialAndIsLost) {
    OutputCapture capture;
    LinkRig rig;
    sim::QianliMeterSim::Options options;
    options.serial = ""; // not known yet when the link asks
    options.informationEvery = 10;
    ASSERT_TRUE(rig.serve(std::make_unique<sim::QianliMeterSim>(options)));
    ASSERT_TRUE(rig.start());
    expectIdentified(rig, capture, DeviceType::QianliIBridgeA3, "QIANLI,iBridge A3," + portSerial(rig) + ",0",
                     "(Qianli iBridge A3)");
    EXPECT_TRUE(readsAs(rig.state, 9.012, 1.5));
    rig.port.withModel<sim::QianliMeterSim>([](sim::QianliMeterSim& m) { m.setSerial("QL7777"); });
    EXPECT_TRUE(
        waitFor([&] { return rig.state.getDeviceId() == "QIANLI,iBridge A3,QL7777,0"; }, kValueTimeoutMs));
    expectLostAndRecovered(rig, capture, std::make_unique<sim::QianliMeterSim>());
}

// A Qianli silent long enough to be lost, then streaming again while the link
// tries the families once more: its packets reach the AVHzY step, and the
// CT-2 text protocol must not take them for a reply.
TEST(FamilyLinks, QianliStreamingAgainIsNeverTakenForACt2) {
    using Meter = sim::QianliMeterSim;
    OutputCapture capture;
    LinkRig rig;
    ASSERT_NO_FATAL_FAILURE(connectQianli(rig, capture));
    sim::Faults silent;
    silent.silent = true;
    rig.port.setFaults(silent);
    ASSERT_TRUE(waitFor([&] { return !rig.link.running.load(); }, kLostTimeoutMs)) << "loss not noticed";
    ASSERT_TRUE(waitFor([&] { return serialtest::countLines(capture.out(), "Serial thread exited") == 1; }));

    // Tried again while still silent; the meter streams again once the AVHzY
    // step has begun (its first handshake request is on the wire).
    rig.port.clearReceived();
    ASSERT_TRUE(rig.start());
    const sim::Bytes handshake = {0xA5, 0x04, 0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00};
    ASSERT_TRUE(waitFor(
        [&] {
            const sim::Bytes wire = rig.port.received();
            return std::search(wire.begin(), wire.end(), handshake.begin(), handshake.end()) != wire.end();
        },
        kIdentifyTimeoutMs))
        << "the AVHzY step never began";
    bool streaming = false;
    size_t sentBefore = 0;
    rig.port.withModel<Meter>([&](Meter& m) {
        streaming = m.streaming();
        sentBefore = m.measurementsSent();
    });
    ASSERT_TRUE(streaming); // the Qianli step asked for it while the meter was silent
    rig.port.setFaults({});

    // The families run out and the link gives up; it is never named a CT-2.
    const std::string ct2 = avhzy_make_ct2_device_id(rig.port.path());
    bool namedCt2 = false;
    EXPECT_TRUE(waitFor(
        [&] {
            namedCt2 = namedCt2 || rig.state.getDeviceId() == ct2;
            return namedCt2 || !rig.link.running.load();
        },
        kIdentifyTimeoutMs));
    EXPECT_FALSE(namedCt2);
    EXPECT_EQ(serialtest::countLines(capture.out(), "Device: " + ct2), 0) << capture.out();
    // It streamed on: packets came after the handshake began (waited for, as
    // a busy machine may have held the meter up for any part of the steps).
    EXPECT_TRUE(waitFor([&] {
        size_t sent = 0;
        rig.port.withModel<Meter>([&](Meter& m) {
            streaming = m.streaming();
            sent = m.measurementsSent();
        });
        return streaming && sent > sentBefore;
    }));
}

TEST(FamilyLinks, QianliMeterGetsItsStopPacket) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_NO_FATAL_FAILURE(connectQianli(rig, capture));
    rig.link.stop();
    bool stopped = false;
    EXPECT_TRUE(waitFor([&] {
        rig.port.withModel<sim::QianliMeterSim>(
            [&](sim::QianliMeterSim& m) { stopped = m.stopRequests() == 1; });
        return stopped;
    }));
    const std::string wire = rig.port.receivedText();
    EXPECT_EQ(wire.substr(wire.size() - 9), std::string("\xDA\x01\x00\x04\x05\x00\x00\x01\x01", 9));
}

TEST(FamilyLinks, PldMeterAt9600Baud) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(std::make_unique<sim::PldMeterSim>(7)));
    ASSERT_TRUE(rig.start());
    expectIdentified(rig, capture, DeviceType::PldUsbCMeter, pld_make_device_id(rig.port.path()),
                     "(type: PLD USB-C Meter)");
    EXPECT_EQ(rig.port.lineSpeed(), 9600);
    EXPECT_TRUE(readsAs(rig.state, 20.0, 2.5));
    rig.port.withModel<sim::PldMeterSim>([](sim::PldMeterSim& m) { m.setCurrent(-1.0); });
    EXPECT_TRUE(readsAs(rig.state, 20.0, 1.0)); // reverse flow reads as its magnitude
    expectLostAndRecovered(rig, capture, std::make_unique<sim::PldMeterSim>());
}

TEST(FamilyLinks, AvhzyC3StreamingWithItsSerial) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(
        rig.serve(std::make_unique<sim::AvhzyMeterSim>(sim::AvhzyMeterSim::Mode::Streaming, "C3A001")));
    ASSERT_TRUE(rig.start());
    expectIdentified(rig, capture, DeviceType::UsbPowerMeter, "AVHzY,C3,C3A001,0",
                     "(USB power meter, binary protocol)");
    EXPECT_TRUE(readsAs(rig.state, 5.08, 1.25, 1e-5));
    // The meter falls silent after a while; the link asks it to stream again.
    size_t requests = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            rig.port.withModel<sim::AvhzyMeterSim>(
                [&](sim::AvhzyMeterSim& m) { requests = m.streamRequests(); });
            return requests >= 3;
        },
        3 * sim::AvhzyMeterSim::kStreamWindowMs + 2000));
    rig.port.withModel<sim::AvhzyMeterSim>([](sim::AvhzyMeterSim& m) { m.setVoltage(9.0); });
    EXPECT_TRUE(readsAs(rig.state, 9.0, 1.25, 1e-5));
    expectLostAndRecovered(rig, capture, std::make_unique<sim::AvhzyMeterSim>());
}

TEST(FamilyLinks, AvhzyC3Polled) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(std::make_unique<sim::AvhzyMeterSim>(sim::AvhzyMeterSim::Mode::Polled)));
    ASSERT_TRUE(rig.start());
    // No identity frame: the port serial stands in.
    expectIdentified(rig, capture, DeviceType::UsbPowerMeter, avhzy_make_device_id("", rig.port.path()),
                     "(USB power meter, binary protocol)");
    rig.port.withModel<sim::AvhzyMeterSim>([](sim::AvhzyMeterSim& m) { m.setCurrent(2.5); });
    EXPECT_TRUE(readsAs(rig.state, 5.08, 2.5, 1e-5));
    expectLostAndRecovered(rig, capture, std::make_unique<sim::AvhzyMeterSim>());
}

TEST(FamilyLinks, AvhzyCt2NeverStoresANonNumber) {
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(std::make_unique<sim::AvhzyMeterSim>(sim::AvhzyMeterSim::Mode::Ct2)));
    ASSERT_TRUE(rig.start());
    expectIdentified(rig, capture, DeviceType::UsbPowerMeter, avhzy_make_ct2_device_id(rig.port.path()),
                     "(USB power meter, CT-2 ASCII)");
    EXPECT_TRUE(readsAs(rig.state, 5.08, 1.25, 1e-5));
    size_t asked = 0;
    rig.port.withModel<sim::AvhzyMeterSim>([&](sim::AvhzyMeterSim& m) {
        m.setVoltage(std::numeric_limits<double>::quiet_NaN());
        asked = m.textRequests();
    });
    // Several more replies, none of them stored.
    EXPECT_TRUE(waitFor([&] {
        size_t now = 0;
        rig.port.withModel<sim::AvhzyMeterSim>([&](sim::AvhzyMeterSim& m) { now = m.textRequests(); });
        return now >= asked + 5;
    }));
    EXPECT_TRUE(near(rig.state.voltage.load(), 5.08, 1e-5));
    EXPECT_TRUE(std::isfinite(rig.state.power.load()));
    rig.port.withModel<sim::AvhzyMeterSim>([](sim::AvhzyMeterSim& m) { m.setVoltage(4.5); });
    EXPECT_TRUE(readsAs(rig.state, 4.5, 1.25, 1e-5));
    expectLostAndRecovered(rig, capture, std::make_unique<sim::AvhzyMeterSim>());
}

TEST(FamilyLinks, RidenSupplyFollowsQueuedCommands) {
    using Sim = sim::RidenSupplySim;
    OutputCapture capture;
    LinkRig rig;
    ASSERT_TRUE(rig.serve(std::make_unique<Sim>()));
    ASSERT_TRUE(rig.start());
    expectIdentified(rig, capture, DeviceType::Psu, "Riden,RD6006,00012345,1.36", "(type: Riden Modbus PSU)");
    MeterState& s = rig.state;
    ASSERT_TRUE(waitFor([&] { return s.setpointsValid.load(); }, kValueTimeoutMs));
    EXPECT_TRUE(near(s.voltageSetpoint.load(), 5.0));
    EXPECT_TRUE(near(s.currentSetpoint.load(), 1.0));
    EXPECT_FALSE(s.outputOn.load());
    EXPECT_EQ(s.regulation.load(), static_cast<int32_t>(PsuRegulation::ConstantVoltage));
    std::vector<Sim::RegisterWrite> writes;
    rig.port.withModel<Sim>([&](Sim& m) { writes = m.writes(); });
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().reg, Sim::kKeypadLockRegister); // unlocked once identified
    EXPECT_EQ(capture.err().find("initial keypad unlock"), std::string::npos);

    // The control column's texts become register writes; 3.3 V into 10 ohm
    // wants 0.33 A, so the 0.2 A limit puts the supply into constant current.
    rig.link.sendCommand("MEAS?\n");
    rig.link.sendCommand("OUTP ON\r\n");
    rig.link.sendCommand("VOLT 3.30\r\n");
    rig.link.sendCommand("CURR 0.200\r\n");
    EXPECT_TRUE(waitFor([&] {
        return s.outputOn.load() && near(s.voltageSetpoint.load(), 3.3) &&
               near(s.currentSetpoint.load(), 0.2) &&
               s.regulation.load() == static_cast<int32_t>(PsuRegulation::ConstantCurrent);
    }));
    EXPECT_TRUE(readsAs(s, 2.0, 0.2));
    uint16_t keypad = 1;
    rig.port.withModel<Sim>([&](Sim& m) {
        writes = m.writes();
        keypad = m.registerValue(Sim::kKeypadLockRegister);
    });
    std::vector<std::pair<uint16_t, uint16_t>> commandWrites;
    for (const auto& w : writes) {
        if (w.reg != Sim::kKeypadLockRegister) commandWrites.emplace_back(w.reg, w.value);
    }
    const std::vector<std::pair<uint16_t, uint16_t>> expected = {
        {Sim::kOutputRegister, 1}, {Sim::kVoltageSetRegister, 330}, {Sim::kCurrentSetRegister, 200}};
    EXPECT_EQ(commandWrites, expected);
    EXPECT_EQ(writes.back().reg, Sim::kKeypadLockRegister); // the keypad is kept usable
    EXPECT_TRUE(waitFor([&] {
        rig.port.withModel<Sim>([&](Sim& m) { keypad = m.registerValue(Sim::kKeypadLockRegister); });
        return keypad == 0;
    }));

    rig.port.withModel<Sim>([](Sim& m) { m.tripProtection(2); });
    EXPECT_TRUE(waitFor([&] { return s.ocpTripped.load() && !s.ovpTripped.load() && !s.outputOn.load(); }));
    rig.link.sendCommand("OUTP OFF\r\n");
    rig.link.sendCommand("OUTP ON\r\n");
    EXPECT_TRUE(waitFor([&] { return !s.ocpTripped.load() && s.outputOn.load(); }));
    expectLostAndRecovered(rig, capture, std::make_unique<Sim>());
}
