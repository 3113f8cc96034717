// stop() during each serial family's identification try ends the link, and no
// later family is tried. The link runs on a port that answers nothing, so
// every try waits out its budget in turn; each case stops the link once its
// family's try is under way (seen from what the link sends, or from the line
// speed for the PLD meter, or by time after the last SCPI try for the two
// meters that only listen). Every stop returns within the stop bound. The two
// long tries of those meters cannot have ended by themselves before a known
// time: a stop that returns earlier cut them short.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "model/steady_clock.h"
#include "sim/riden_supply_sim.h"
#include "tests/serial/output_capture.h"
#include "tests/serial/serial_thread_access.h"
#include "tests/support/stop_bound.h"

namespace {

using serialtest::LinkRig;
using serialtest::OutputCapture;
using serialtest::waitFor;

constexpr int kReachTryTimeoutMs = 2 * testenv::kEventuallyMs;
// After the last SCPI try went out, that try still waits 140 + 520 ms; then
// the 2UUL meter's try listens for 5.5 s and the MBM meter's for 4 s.
constexpr int kLastScpiTryMs = 660;
constexpr int kUulTryMs = 5500;
constexpr int kMbmTryMs = 4000;
// The last SCPI try is seen a little after it went out.
constexpr int kSeenLateMs = 100;

const std::string kQianliHello("\xDA\x01\x00\x01\x01\x00\x00\x00\x00", 9);
const std::string kQianliStreamOn("\xDA\x01\x00\x04\x05\x00\x00\x00\x00", 9);
const std::string kAvhzyStreamRequest("\xA5\x08\x00\x00\x00\x01\x09\x0B\x00\x64\x00\x00\xF0\x97\x5A", 15);
const std::string kAvhzyFrameStart("\xA5", 1);
const std::string kModbusIdentityRequest("\x01\x03\x00\x00\x00\x04\x44\x09", 8);

bool sent(const LinkRig& rig, const std::string& bytes) {
    return rig.port.receivedText().find(bytes) != std::string::npos;
}

// Waits until seen() holds, or the link has ended by itself; whether seen() holds.
bool seenWhileRunning(LinkRig& rig, const std::function<bool()>& seen) {
    waitFor([&] { return seen() || !rig.link.running.load(); }, kReachTryTimeoutMs);
    return seen();
}

bool sentWhileRunning(LinkRig& rig, const std::string& bytes) {
    return seenWhileRunning(rig, [&] { return sent(rig, bytes); });
}

// Waits for the last SCPI try, notes when it was seen, and sleeps ms past its end.
bool sleepAfterScpi(LinkRig& rig, int ms, int64_t& lastScpiTryNs) {
    if (!seenWhileRunning(rig, [&] { return serialtest::countLines(rig.port.receivedText(), "*IDN?") == 5; }))
        return false;
    lastScpiTryNs = steadyNowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(kLastScpiTryMs + ms));
    return true;
}

struct StopCase {
    const char* family;
    // Returns once the family's try is under way; notes when the last SCPI try
    // was seen, for the tries that come after it by time.
    std::function<bool(LinkRig&, int64_t& lastScpiTryNs)> reachTry;
    // The try cannot end by itself before this long after the last SCPI try
    // was seen (0: not known).
    int tryEndsAfterMs;
    // Bytes the next family would send first: never sent after the stop.
    std::string nextFamilyBytes;
};

const StopCase kCases[] = {
    {"Uul", [](LinkRig& rig, int64_t& at) { return sleepAfterScpi(rig, 1000, at); },
     kLastScpiTryMs + kUulTryMs - kSeenLateMs, kQianliHello},
    {"Mbm", [](LinkRig& rig, int64_t& at) { return sleepAfterScpi(rig, kUulTryMs + 1500, at); },
     kLastScpiTryMs + kUulTryMs + kMbmTryMs - kSeenLateMs, kQianliHello},
    {"Qianli",
     [](LinkRig& rig, int64_t&) {
         const bool reached = sentWhileRunning(rig, kQianliStreamOn);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return reached;
     },
     0, kAvhzyFrameStart},
    {"Pld",
     [](LinkRig& rig, int64_t&) {
         const bool reached = seenWhileRunning(rig, [&] { return rig.port.lineSpeed() == 9600; });
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return reached;
     },
     0, kAvhzyFrameStart},
    {"Avhzy",
     [](LinkRig& rig, int64_t&) {
         const bool reached = sentWhileRunning(rig, kAvhzyStreamRequest);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         return reached;
     },
     0, kModbusIdentityRequest},
    {"Riden", [](LinkRig& rig, int64_t&) { return sentWhileRunning(rig, kModbusIdentityRequest); }, 0, ""},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.family;
}

class FamilyStop : public ::testing::TestWithParam<StopCase> {};

} // namespace

TEST_P(FamilyStop, StopDuringTheTryEndsItAndNoLaterFamilyIsTried) {
    const StopCase& c = GetParam();
    OutputCapture capture;
    LinkRig rig;
    sim::Faults silent;
    silent.silent = true;
    ASSERT_TRUE(rig.serve(std::make_unique<sim::RidenSupplySim>(), silent));
    // On a machine so busy that the simulated meter gets to read a try's
    // request only after the try has ended, the link has closed the port and
    // the request is gone: the try was never seen under way, and the link is
    // started again.
    constexpr int kAttempts = 3;
    int64_t lastScpiTryNs = 0;
    bool underWay = false;
    for (int attempt = 0; attempt < kAttempts && !underWay; ++attempt) {
        rig.link.stop();
        rig.port.clearReceived();
        ASSERT_TRUE(rig.start());
        underWay = c.reachTry(rig, lastScpiTryNs) && rig.link.running.load();
    }
    ASSERT_TRUE(underWay) << "the link never reached the " << c.family << " try";
    const std::string before = rig.port.receivedText();
    if (!c.nextFamilyBytes.empty()) {
        ASSERT_EQ(before.find(c.nextFamilyBytes), std::string::npos);
    }

    EXPECT_TRUE(stopbound::stopsInTime([&] { rig.link.stop(); }));
    if (c.tryEndsAfterMs > 0) {
        EXPECT_LT(steadyNowNs() - lastScpiTryNs, int64_t{c.tryEndsAfterMs} * 1'000'000)
            << "the stop waited for the try to run out";
    }
    EXPECT_FALSE(rig.link.running.load());
    EXPECT_TRUE(serialtest::canLockPort(rig.port.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // what the link wrote reaches the meter
    if (!c.nextFamilyBytes.empty()) {
        EXPECT_EQ(rig.port.receivedText().find(c.nextFamilyBytes), std::string::npos);
    }
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, FamilyStop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return param.param.family; });
