// The helper's state machine on the real BlueZ backend, in this process, with
// the fake BlueZ on a private bus and a manual clock for the helper's timers:
// the test runs the helper's poll loop itself, so its retry checks (and the
// scan starts they bring) come only when the test moves the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <poll.h>

#include "base/test_hooks.h"
#include "ble_helper/helper_delegate.h"
#include "model/steady_clock.h"
#include "sim/fake_bluez.h"
#include "sim/private_bus.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_env.h"

namespace {

// A poll slice: the fake's call log, which the test waits on, changes on the
// fake's thread and does not wake the loop.
constexpr int kHelperLoopSliceMs = 10;

class HelperLines : public LineSink {
  public:
    void writeLine(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

// A meter that another program connected and whose services BlueZ finds late.
// The check lets it go before they come; they come while the scan that
// follows runs. Taken as they come, it is connected and read before any
// further scan start; a helper that took it only at a scan start would take it
// at the next check's, which never comes here.
TEST(HelperOnBluez, AMeterLetGoBeforeItsServicesCameIsTakenAsTheyComeNotAtTheNextScan) {
    sim::PrivateBus bus;
    ASSERT_TRUE(bus.start()) << bus.error();
    testenv::ScopedEnv systemBus(testhooks::kSystemBusAddress, bus.address().c_str());
    sim::FakeBluez bluez;
    ASSERT_TRUE(bluez.start(bus.address())) << bluez.error();
    sim::FakeMeter meter;
    meter.name = "OWON B35T+";
    meter.connectedAlready = true;
    meter.servicesLate = true;
    const std::string device = bluez.addMeter(meter);

    int64_t now = 0;
    TimerList timers([&] { return now; });
    HelperLines out;
    std::unique_ptr<BleCentral> central = createBleCentral();
    HelperDelegate helper(*central, timers, out);
    central->setDelegate(&helper);
    // The helper's loop, on the manual clock, until done() or the common patience runs out.
    const auto runUntil = [&](const std::function<bool()>& done) {
        const int64_t end = steadyNowMs() + testenv::scaledMs(testenv::kEventuallyMs);
        for (;;) {
            central->process();
            timers.runDue();
            central->process();
            if (done()) return true;
            if (steadyNowMs() >= end) return false;
            const BleCentral::PollRequest request = central->pollRequest();
            pollfd fd = {request.fd, request.events, 0};
            const int timeout =
                request.timeoutMs < 0 ? kHelperLoopSliceMs : std::min(request.timeoutMs, kHelperLoopSliceMs);
            ::poll(&fd, request.fd >= 0 ? 1 : 0, timeout);
        }
    };
    const auto calls = [&](const std::string& prefix) { return bluez.countCalls(prefix); };
    const auto since = [](const std::vector<std::string>& all, size_t seen) {
        return std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end());
    };

    // Taken over at the first scan start, connected, its services not there.
    ASSERT_TRUE(runUntil([&] { return helper.heldPeripheral() && !helper.isConnectionPending(); }));
    EXPECT_EQ(calls("Connect " + device), 1);
    // The check lets it go, still connected, and the scan starts again.
    now += kRetryCheckMs;
    ASSERT_TRUE(runUntil([&] { return calls("StartDiscovery") == 2; }));
    EXPECT_FALSE(helper.heldPeripheral()) << "passed by at the scan start while its services are missing";
    const size_t callsSeen = bluez.calls().size();
    const size_t linesSeen = out.lines.size();

    bluez.resolveServices(device);
    ASSERT_TRUE(runUntil([&] { return calls("StartNotify " + device) == 1; }))
        << "not taken once its services came; calls since the scan start: "
        << testing::PrintToString(since(bluez.calls(), callsSeen));
    // Taken from the scan that ran as they came: no scan start in between.
    const std::vector<std::string> taken = since(bluez.calls(), callsSeen);
    ASSERT_EQ(taken.size(), 3u) << testing::PrintToString(taken);
    EXPECT_EQ(taken[0], "StopDiscovery");
    EXPECT_EQ(taken[1], "Connect " + device);
    EXPECT_EQ(taken[2].rfind("StartNotify " + device + "/", 0), 0u) << taken[2];
    EXPECT_EQ(since(out.lines, linesSeen), (std::vector<std::string>{"DEVICE OWON B35T+", "STATUS connected"}));
    EXPECT_EQ(calls("Disconnect " + device), 0);
}

} // namespace
