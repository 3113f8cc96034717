// The Modbus and JSON port probes against simulated instruments on
// pseudo-terminals, opened the way the probe thread opens a serial port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "model/riden_modbus.h"
#include "model/uul_json_meter.h"
#include "sim/noise_sim.h"
#include "sim/raw_port.h"
#include "sim/riden_supply_sim.h"
#include "sim/uul_meter_sim.h"
#include "tests/support/test_env.h"

namespace {

using sim::Faults;
using sim::Instrument;

constexpr int kBudgetMs = 400;
// One 100 ms wait past the budget plus generous room for a loaded machine
// (scaled with the sanitizer runs, which run several times slower).
constexpr int kOverrunToleranceMs = 400;
// A budget that an answer, a full buffer or an unplug never needs: a probe that
// returns before it ran out did not wait it out.
constexpr int kPatientBudgetMs = 20000;
constexpr int kSliceMs = 100;
// Past the probe's first 100 ms wait, so the plug is pulled while it is already listening, and far
// below kPatientBudgetMs, so an early return can be told from a time-out.
constexpr int kUnplugAfterMs = 150;

// Cuts the result down to whole milliseconds: 399.9 ms counts as 399 and would fail a check for at
// least 400. The steady clock is not moved by changes to the wall clock.
long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A simulated instrument on its pseudo-terminal, and the program's side of it.
struct Bench {
    // Declared before line so that it is destroyed after it: the program's side is closed first,
    // then the simulated instrument goes away.
    sim::SimPort port;
    std::unique_ptr<sim::RawPort> line;

    ::testing::AssertionResult start(std::unique_ptr<Instrument> model, Faults faults = {}) {
        if (!port.start(std::move(model), faults)) return ::testing::AssertionFailure() << port.error();
        line = std::make_unique<sim::RawPort>(port.path());
        if (!line->isOpen()) return ::testing::AssertionFailure() << line->error();
        return ::testing::AssertionSuccess();
    }
    // Needs a successful start(), since line is null before it; the tests therefore assert on
    // start() and stop there when it fails.
    int fd() const { return line->fd(); }
};

// Pulls the simulated instrument's plug after a delay, from its own thread.
class Unplug {
  public:
    // The thread keeps a reference to the port, so declare an Unplug after the Bench it acts on:
    // it is then destroyed first, and its join ends the thread while the port still exists.
    Unplug(sim::SimPort& port, int afterMs)
        : thread_([&port, afterMs] {
              std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
              port.hangUp();
          }) {}
    // Waits for the hang-up even when the probe has already returned. Without the join, destroying
    // the std::thread would end the whole test program.
    ~Unplug() { thread_.join(); }
    Unplug(const Unplug&) = delete;
    Unplug& operator=(const Unplug&) = delete;

  private:
    std::thread thread_;
};

using ModelFactory = std::function<std::unique_ptr<Instrument>()>;

// These builders make a new instrument per call, because SimPort takes ownership of the one it is
// started with.
std::unique_ptr<Instrument> supply() { return std::make_unique<sim::RidenSupplySim>(); }
std::unique_ptr<Instrument> meter() { return std::make_unique<sim::UulMeterSim>(); }
std::unique_ptr<Instrument> chatter() { return std::make_unique<sim::NoiseSim>(16, 20); }

struct AbsentRow {
    const char* name;
    ModelFactory model;
    Faults faults;
};

Faults silent() {
    Faults f;
    f.silent = true;
    return f;
}

Faults garbage() {
    Faults f;
    f.garbage = true;
    return f;
}

} // namespace

TEST(ModbusProbe, FindsTheSupplyAndReadsItsIdentity) {
    Bench bench;
    ASSERT_TRUE(bench.start(supply()));
    // 70000 does not fit one 16-bit register: it is 1 * 65536 + 4464, so the probe should see 1 in
    // the second register and 4464 in the third.
    bench.port.withModel<sim::RidenSupplySim>([](sim::RidenSupplySim& s) { s.setIdentity(60181, 70000, 142); });

    uint16_t registers[4] = {};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RidenModbus::tryProbeUnixFd(bench.fd(), registers, kPatientBudgetMs));
    EXPECT_LT(msSince(start), kPatientBudgetMs) << "found only when the budget ran out";
    EXPECT_EQ(registers[0], 60181);
    EXPECT_EQ(registers[1], 1);
    EXPECT_EQ(registers[2], 70000 - 65536);
    EXPECT_EQ(registers[3], 142);
    EXPECT_EQ(RidenModbus::makeDeviceIdString(registers), "Riden,RD6018,00070000,1.42");
    // The complete traffic is compared: slave 1, function 3, start 0, four registers, then the CRC
    // low byte first. A second request or a stray byte would fail here.
    EXPECT_EQ(bench.port.received(), (sim::Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x04, 0x44, 0x09}));
}

TEST(ModbusProbe, WaitsForALateReplyWithinItsBudget) {
    Bench bench;
    Faults late;
    // Longer than two waits of 100 ms, so a probe that gave up after its first empty wait would
    // miss the reply.
    late.replyDelayMs = 250;
    ASSERT_TRUE(bench.start(supply(), late));
    uint16_t registers[4] = {};
    ASSERT_TRUE(RidenModbus::tryProbeUnixFd(bench.fd(), registers, kPatientBudgetMs));
    EXPECT_EQ(registers[0], 60062);
}

TEST(ModbusProbe, NotFoundWithinItsBudget) {
    Faults dropAll;
    dropAll.dropEveryNth = 1;
    const AbsentRow rows[] = {
        {"silent supply", supply, silent()},
        {"supply answering noise", supply, garbage()},
        {"supply losing the reply", supply, dropAll},
        {"supply at another address", [] { return std::make_unique<sim::RidenSupplySim>(2); }, {}},
        {"device refusing the identity registers",
         [] {
             auto s = std::make_unique<sim::RidenSupplySim>();
             s->refuse(sim::RidenSupplySim::kModelRegister);
             return std::unique_ptr<Instrument>(std::move(s));
         },
         {}},
        {"port streaming garbage", chatter, {}},
        {"JSON power meter", meter, {}},
    };
    for (const AbsentRow& r : rows) {
        SCOPED_TRACE(r.name);
        Bench bench;
        ASSERT_TRUE(bench.start(r.model(), r.faults));
        // Sevens instead of zeros, so that a failed probe that cleared the first register would be
        // noticed too.
        uint16_t registers[4] = {7, 7, 7, 7};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(RidenModbus::tryProbeUnixFd(bench.fd(), registers, kBudgetMs));
        // An upper limit alone: 400 + 400 = 800 ms before scaling. A row may end sooner, as
        // streamed garbage can fill the probe's buffer before the budget is gone.
        EXPECT_LE(msSince(start), kBudgetMs + testenv::scaledMs(kOverrunToleranceMs));
        EXPECT_EQ(registers[0], 7); // nothing written on failure
    }
}

TEST(ModbusProbe, SilentPortUsesTheWholeBudget) {
    Bench bench;
    ASSERT_TRUE(bench.start(supply(), silent()));
    uint16_t registers[4] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RidenModbus::tryProbeUnixFd(bench.fd(), registers, kBudgetMs));
    const long ms = msSince(start);
    // The lower limit shows that the probe kept listening; giving up on the first empty wait would
    // come back well under 400 ms.
    EXPECT_GE(ms, kBudgetMs);
    EXPECT_LE(ms, kBudgetMs + testenv::scaledMs(kOverrunToleranceMs));
}

TEST(ModbusProbe, GivesUpAtOnceWhenGarbageFillsItsBuffer) {
    Bench bench;
    ASSERT_TRUE(bench.start(std::make_unique<sim::NoiseSim>(64, 1)));
    uint16_t registers[4] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RidenModbus::tryProbeUnixFd(bench.fd(), registers, kPatientBudgetMs));
    EXPECT_LT(msSince(start), kPatientBudgetMs) << "gave up only when the budget ran out";
}

TEST(ModbusProbe, GivesUpAtOnceWhenThePortIsUnplugged) {
    uint16_t registers[4] = {};
    {
        Bench bench; // unplugged before the request goes out
        ASSERT_TRUE(bench.start(supply()));
        bench.port.hangUp();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(RidenModbus::tryProbeUnixFd(bench.fd(), registers, kPatientBudgetMs));
        EXPECT_LT(msSince(start), kPatientBudgetMs) << "gave up only when the budget ran out";
    }
    Bench bench; // unplugged while the probe waits for the reply
    // Silent, because a supply that answered would be found before the plug is pulled after 150
    // ms, and the probe would return true.
    ASSERT_TRUE(bench.start(supply(), silent()));
    Unplug unplug(bench.port, kUnplugAfterMs);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RidenModbus::tryProbeUnixFd(bench.fd(), registers, kPatientBudgetMs));
    EXPECT_LT(msSince(start), kPatientBudgetMs) << "the unplug did not end the probe";
}

TEST(JsonProbe, FindsTheStreamingMeterWithoutWriting) {
    Bench bench;
    ASSERT_TRUE(bench.start(meter()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(UulJsonMeter::probeUnixFd(bench.fd(), kPatientBudgetMs, kSliceMs));
    EXPECT_LT(msSince(start), kPatientBudgetMs) << "found only when the budget ran out";
    EXPECT_TRUE(bench.port.received().empty());
}

TEST(JsonProbe, FindsAMeterThatStartsTalkingLate) {
    Bench bench;
    Faults quiet = silent();
    ASSERT_TRUE(bench.start(meter(), quiet));
    // Speaks up only after the probe has listened to silence for a while.
    std::thread unmute([&] {
        // Longer than one 100 ms slice, so the first wait should come back empty and the probe has
        // to go on listening after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        bench.port.setFaults(Faults{});
    });
    // EXPECT, not ASSERT: a fatal failure would leave the test before the join, and destroying the
    // unjoined thread would end the program.
    EXPECT_TRUE(UulJsonMeter::probeUnixFd(bench.fd(), kPatientBudgetMs, 0)); // slice 0: 100 ms
    unmute.join();
}

TEST(JsonProbe, NotFoundWithinItsBudget) {
    const AbsentRow rows[] = {
        {"silent meter", meter, silent()},
        {"meter sending noise", meter, garbage()},
        {"port streaming garbage", chatter, {}},
        {"Modbus supply", supply, {}},
        {"meter with an implausible current",
         [] {
             auto m = std::make_unique<sim::UulMeterSim>();
             // A current outside the range the probe accepts, so a stream in the meter's own
             // format is still not enough to be found.
             m->setCurrent(150);
             return std::unique_ptr<Instrument>(std::move(m));
         },
         {}},
    };
    for (const AbsentRow& r : rows) {
        SCOPED_TRACE(r.name);
        Bench bench;
        ASSERT_TRUE(bench.start(r.model(), r.faults));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(UulJsonMeter::probeUnixFd(bench.fd(), kBudgetMs, kSliceMs));
        const long ms = msSince(start);
        // Unlike in the Modbus table, each row has to last the full budget: neither noise nor a
        // refused reading ends the listening early.
        EXPECT_GE(ms, kBudgetMs);
        EXPECT_LE(ms, kBudgetMs + testenv::scaledMs(kOverrunToleranceMs));
        EXPECT_TRUE(bench.port.received().empty());
    }
}

TEST(JsonProbe, NoBudgetOrAnUnpluggedPortEndsAtOnce) {
    Bench bench;
    ASSERT_TRUE(bench.start(meter(), silent()));
    EXPECT_FALSE(UulJsonMeter::probeUnixFd(bench.fd(), 0, kSliceMs));
    Unplug unplug(bench.port, kUnplugAfterMs);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UulJsonMeter::probeUnixFd(bench.fd(), kPatientBudgetMs, kSliceMs));
    EXPECT_LT(msSince(start), kPatientBudgetMs) << "the unplug did not end the probe";
}
