// stop() during each serial family's identification try returns promptly, and
// no later family is tried. The link runs on a port that answers nothing, so
// every try waits out its budget in turn; each case stops the link once its
// family's try is under way (seen from what the link sends, or from the line
// speed for the PLD meter, or by time for the two meters that only listen).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "tests/serial/output_capture.h"
#include "tests/serial/serial_thread_access.h"
#include "sim/riden_supply_sim.h"

namespace {

using serialtest::LinkRig;
using serialtest::msSince;
using serialtest::OutputCapture;
using serialtest::waitFor;

constexpr int kStopPromptMs = 300;
constexpr int kReachTryTimeoutMs = 30000;
// After the last SCPI try went out, that try still waits 140 + 520 ms.
constexpr int kLastScpiTryMs = 660;
constexpr int kUulTryMs = 5500;

const std::string kQianliHello("\xDA\x01\x00\x01\x01\x00\x00\x00\x00", 9);
const std::string kQianliStreamOn("\xDA\x01\x00\x04\x05\x00\x00\x00\x00", 9);
const std::string kAvhzyStreamRequest("\xA5\x08\x00\x00\x00\x01\x09\x0B\x00\x64\x00\x00\xF0\x97\x5A", 15);
const std::string kAvhzyFrameStart("\xA5", 1);
const std::string kModbusIdentityRequest("\x01\x03\x00\x00\x00\x04\x44\x09", 8);

bool sent(const LinkRig& rig, const std::string& bytes) {
    return rig.port.receivedText().find(bytes) != std::string::npos;
}

bool sleepAfterScpi(LinkRig& rig, int ms) {
    if (!waitFor([&] { return serialtest::countLines(rig.port.receivedText(), "*IDN?") == 5; },
                 kReachTryTimeoutMs))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLastScpiTryMs + ms));
    return true;
}

struct StopCase {
    const char* family;
    // Returns once the family's try is under way.
    std::function<bool(LinkRig&)> reachTry;
    // Bytes the next family would send first: never sent after the stop.
    std::string nextFamilyBytes;
};

const StopCase kCases[] = {
    {"Uul", [](LinkRig& rig) { return sleepAfterScpi(rig, 1000); }, kQianliHello},
    {"Mbm", [](LinkRig& rig) { return sleepAfterScpi(rig, kUulTryMs + 1500); }, kQianliHello},
    {"Qianli",
     [](LinkRig& rig) {
         const bool reached = waitFor([&] { return sent(rig, kQianliStreamOn); }, kReachTryTimeoutMs);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return reached;
     },
     kAvhzyFrameStart},
    {"Pld",
     [](LinkRig& rig) {
         const bool reached = waitFor([&] { return rig.port.lineSpeed() == 9600; }, kReachTryTimeoutMs);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return reached;
     },
     kAvhzyFrameStart},
    {"Avhzy",
     [](LinkRig& rig) {
         const bool reached = waitFor([&] { return sent(rig, kAvhzyStreamRequest); }, kReachTryTimeoutMs);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         return reached;
     },
     kModbusIdentityRequest},
    {"Riden",
     [](LinkRig& rig) {
         return waitFor([&] { return sent(rig, kModbusIdentityRequest); }, kReachTryTimeoutMs);
     },
     ""},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.family;
}

class FamilyStop : public ::testing::TestWithParam<StopCase> {};

} // namespace

TEST_P(FamilyStop, StopDuringTheTryReturnsPromptly) {
    const StopCase& c = GetParam();
    OutputCapture capture;
    LinkRig rig;
    sim::Faults silent;
    silent.silent = true;
    ASSERT_TRUE(rig.serve(std::make_unique<sim::RidenSupplySim>(), silent));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(c.reachTry(rig)) << "the link never reached the " << c.family << " try";
    ASSERT_TRUE(rig.link.running.load());
    const std::string before = rig.port.receivedText();
    if (!c.nextFamilyBytes.empty()) {
        ASSERT_EQ(before.find(c.nextFamilyBytes), std::string::npos);
    }

    const auto start = std::chrono::steady_clock::now();
    rig.link.stop();
    EXPECT_LT(msSince(start), kStopPromptMs);
    EXPECT_FALSE(rig.link.running.load());
    EXPECT_TRUE(serialtest::canLockPort(rig.port.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!c.nextFamilyBytes.empty()) {
        EXPECT_EQ(rig.port.receivedText().find(c.nextFamilyBytes), std::string::npos);
    }
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, FamilyStop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return param.param.family; });
