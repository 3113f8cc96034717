// The SCPI supply's query cycle against a simulated supply whose replies come
// late or get lost: one query is outstanding at a time, a stray line does not
// move the cycle on, and a lost reply is asked for again after about a second.
// These wait on real reply timing, so they are labelled slow.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/serial/serial_thread_access.h"
#include "sim/scpi_psu_sim.h"

namespace {

using serialtest::LinkRig;
using serialtest::OutputCapture;
using serialtest::waitFor;
using sim::ScpiPsuModel;
using sim::ScpiPsuSim;

constexpr int kCycleTimeoutMs = testenv::kEventuallyMs;
const std::vector<std::string> kCycle = {"MEASURE:ALL:INFO?", "VOLT?", "CURR?"};

// A plain supply set to 12 V and 1.5 A with its output off, so that no reply
// reads like another one: the status carries 0 V and 0 A.
std::unique_ptr<ScpiPsuSim> supply() {
    return std::make_unique<ScpiPsuSim>(sim::scpiPsuIdentity(ScpiPsuModel::SiglentSpd3303), false);
}

std::vector<std::string> linesSeen(LinkRig& rig) {
    std::vector<std::string> lines;
    rig.port.withModel<ScpiPsuSim>([&](ScpiPsuSim& p) { lines = p.lines(); });
    return lines;
}

// The queries after the identification, in the order the supply got them.
std::vector<std::string> queriesSeen(LinkRig& rig) {
    std::vector<std::string> queries;
    for (const std::string& line : linesSeen(rig)) {
        if (line != "*IDN?") queries.push_back(line);
    }
    return queries;
}

// What the state shows once whole cycles went by: the set points as set, the
// status of an output that is off, and no reading in the queue.
void expectTrueSupplyState(LinkRig& rig) {
    const MeterState& s = rig.state;
    EXPECT_TRUE(s.setpointsValid.load());
    EXPECT_DOUBLE_EQ(s.voltageSetpoint.load(), 12.0);
    EXPECT_DOUBLE_EQ(s.currentSetpoint.load(), 1.5);
    EXPECT_DOUBLE_EQ(s.voltage.load(), 0.0);
    EXPECT_FALSE(s.outputOn.load());
    MeasurementData stray;
    EXPECT_FALSE(rig.queue.tryDequeue(stray)) << "a reply went into the reading queue: " << stray.value;
    EXPECT_TRUE(rig.link.running.load());
}

// Replies 400 ms late: the first "*IDN?" is answered only after the second try
// asked again, so a second identity line arrives while the status is asked.
TEST(SupplyCycleSlow, LateIdentityLineLeavesTheStatusQueryOutstanding) {
    OutputCapture capture;
    LinkRig rig;
    sim::Faults late;
    late.replyDelayMs = 400;
    ASSERT_TRUE(rig.serve(supply(), late));
    ASSERT_TRUE(rig.start());
    // Two whole cycles and the next status query: the link has handled six replies.
    ASSERT_TRUE(waitFor([&] { return queriesSeen(rig).size() >= 7; }, kCycleTimeoutMs));
    const std::vector<std::string> queries = queriesSeen(rig);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(queries[i], kCycle[i % 3]) << "query " << i;
    expectTrueSupplyState(rig);
}

// The supply loses its answer to the first "VOLT?": the link asks once more
// and the cycle goes on, long before five silent seconds would end the link.
TEST(SupplyCycleSlow, LostReplyIsAskedForAgain) {
    OutputCapture capture;
    LinkRig rig;
    sim::Faults lossy;
    lossy.dropOnlyReply = 3; // "*IDN?", the status, then "VOLT?"
    ASSERT_TRUE(rig.serve(supply(), lossy));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(waitFor([&] { return queriesSeen(rig).size() >= 8; }, kCycleTimeoutMs)) << capture.err();
    const std::vector<std::string> expected = {"MEASURE:ALL:INFO?", "VOLT?", "VOLT?", "CURR?",
                                               "MEASURE:ALL:INFO?", "VOLT?", "CURR?", "MEASURE:ALL:INFO?"};
    const std::vector<std::string> queries = queriesSeen(rig);
    EXPECT_EQ(std::vector<std::string>(queries.begin(), queries.begin() + 8), expected);
    EXPECT_EQ(linesSeen(rig).front(), "*IDN?");
    expectTrueSupplyState(rig);
    EXPECT_GE(rig.state.sampleCount.load(), 2u);
}

} // namespace
