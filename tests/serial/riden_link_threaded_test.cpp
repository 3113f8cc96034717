// The Modbus supply's command drain against the simulated supply: queued texts
// become acknowledged register writes followed by the keypad unlock, a refused
// write still counts as answered, and a stop during the drain ends it without
// calling the supply's silence a missing acknowledgement. The link's own
// operations run on the test thread; the supply on its port's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/steady_clock.h"
#include "tests/serial/serial_thread_access.h"
#include "tests/support/stop_bound.h"
#include "sim/riden_supply_sim.h"

namespace {

using serialtest::countLines;
using serialtest::FamilyRig;
using serialtest::OutputCapture;
using serialtest::waitFor;
using Sim = sim::RidenSupplySim;
using WriteList = std::vector<std::pair<uint16_t, uint16_t>>;

WriteList writesSeen(FamilyRig& rig) {
    WriteList writes;
    rig.port.withModel<Sim>([&](Sim& s) {
        for (const auto& w : s.writes())
            writes.emplace_back(w.reg, w.value);
    });
    return writes;
}

// The port opened and the supply identified, as the link has it before polling.
void identified(FamilyRig& rig, std::unique_ptr<Sim> supply) {
    ASSERT_TRUE(rig.open(std::move(supply))) << rig.port.error();
    ASSERT_TRUE(SerialThreadTest::ridenTryIdentify(rig.link));
    ASSERT_EQ(rig.state.getDeviceId(), "Riden,RD6006,00012345,1.36");
}

TEST(RidenLink, DrainWritesEachCommandThenUnlocksTheKeypad) {
    OutputCapture capture;
    FamilyRig rig;
    identified(rig, std::make_unique<Sim>());
    rig.link.sendCommand("OUTP ON\r\n");
    rig.link.sendCommand("MEAS?\n"); // a query means nothing to the supply
    rig.link.sendCommand("VOLT 3.30\r\n");
    rig.link.sendCommand("CURR 0.200\r\n"); // an RD6006 counts milliamperes
    SerialThreadTest::ridenDrainCommands(rig.link);
    const WriteList expected = {{Sim::kOutputRegister, 1},
                                {Sim::kVoltageSetRegister, 330},
                                {Sim::kCurrentSetRegister, 200},
                                {Sim::kKeypadLockRegister, 0}};
    EXPECT_EQ(writesSeen(rig), expected);
    EXPECT_EQ(SerialThreadTest::commandTail(rig.link), 4u);
    uint16_t keypad = 1;
    rig.port.withModel<Sim>([&](Sim& s) { keypad = s.registerValue(Sim::kKeypadLockRegister); });
    EXPECT_EQ(keypad, 0);
    EXPECT_EQ(capture.err().find("ack missing"), std::string::npos) << capture.err();
}

// A Modbus exception is the supply's answer too: it is no missing
// acknowledgement, and the keypad unlock follows as after any answered write.
TEST(RidenLink, RefusedWriteCountsAsAnswered) {
    OutputCapture capture;
    FamilyRig rig;
    auto supply = std::make_unique<Sim>();
    supply->refuse(Sim::kVoltageSetRegister);
    identified(rig, std::move(supply));
    rig.link.sendCommand("VOLT 3.30\r\n");
    SerialThreadTest::ridenDrainCommands(rig.link);
    EXPECT_EQ(writesSeen(rig), (WriteList{{Sim::kKeypadLockRegister, 0}}));
    size_t exceptions = 0;
    uint16_t setpoint = 0;
    rig.port.withModel<Sim>([&](Sim& s) {
        exceptions = s.exceptionsSent();
        setpoint = s.registerValue(Sim::kVoltageSetRegister);
    });
    EXPECT_EQ(exceptions, 1u);
    EXPECT_EQ(setpoint, 500); // unchanged
    EXPECT_EQ(capture.err().find("ack missing"), std::string::npos) << capture.err();
}

// A supply that asks the link to stop as a register write of one kind reaches
// it: the stop comes while the link waits for that write's answer. It notes
// when it stopped the link.
class StoppingSupply : public Sim {
  public:
    StoppingSupply(std::atomic<bool>& running, uint16_t stopAt, std::atomic<int64_t>& stoppedNs)
        : running_(running), stopAt_(stopAt), stoppedNs_(stoppedNs) {}

  protected:
    void onRegisterWritten(uint16_t reg, uint16_t value) override {
        Sim::onRegisterWritten(reg, value);
        if (reg != stopAt_) return;
        stoppedNs_.store(steadyNowNs());
        running_.store(false);
    }

  private:
    std::atomic<bool>& running_;
    uint16_t stopAt_;
    std::atomic<int64_t>& stoppedNs_;
};

// The supply stops the link when it takes the first write of the drain. On a
// machine so busy that it takes that write only after the link has given up
// waiting for its answer, the stop came after the wait, not during it: that
// run shows nothing, and the case is run again.
TEST(RidenLink, StopDuringTheDrainEndsItWithoutMissingAcknowledgements) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        OutputCapture capture;
        FamilyRig rig;
        std::atomic<int64_t> stoppedNs{0};
        identified(rig,
                   std::make_unique<StoppingSupply>(rig.link.running, Sim::kVoltageSetRegister, stoppedNs));
        if (HasFatalFailure()) return;
        sim::Faults silent;
        silent.silent = true; // takes every write, answers none
        rig.port.setFaults(silent);

        // Running on, an unanswered write is a missing acknowledgement.
        rig.link.sendCommand("OUTP ON\r\n");
        SerialThreadTest::ridenDrainCommands(rig.link);
        EXPECT_EQ(countLines(capture.err(), "Riden Modbus: OUTP write ack missing or invalid"), 1)
            << capture.err();

        // A stop while the first of three waits for its answer.
        rig.link.sendCommand("VOLT 3.30\r\n");
        rig.link.sendCommand("CURR 0.200\r\n");
        rig.link.sendCommand("OUTP OFF\r\n");
        SerialThreadTest::ridenDrainCommands(rig.link);
        const bool waitOverBeforeTheStop =
            rig.link.running.load() || countLines(capture.err(), "Riden Modbus: VOLT write ack missing") > 0;
        if (waitOverBeforeTheStop && attempt < kAttempts) continue;
        ASSERT_FALSE(rig.link.running.load()) << "the first write never reached the supply";
        EXPECT_TRUE(stopbound::endedInTime(stoppedNs.load())) << "the drain went on after the stop";
        // Time for anything written after the stop to reach the supply.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const WriteList expected = {{Sim::kOutputRegister, 1}, {Sim::kVoltageSetRegister, 330}};
        EXPECT_EQ(writesSeen(rig), expected);
        EXPECT_EQ(countLines(capture.err(), "ack missing"), 1) << capture.err();
        return;
    }
}

} // namespace
