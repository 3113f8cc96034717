// The helper's state machine on a fake central with a manual clock: which
// devices it picks, the adapter states, the 6 s retry check, stale answers of
// cancelled attempts, the rescan 2 s after a lost meter, and its lines.
#include <gtest/gtest.h>

#include <map>

#include "ble_helper/helper_delegate.h"
#include "sim/fake_bluez.h"
#include "tests/support/decimal_comma_locale.h"

namespace {

// Records every call; the test delivers the central's events itself.
class FakeCentral : public BleCentral {
  public:
    void setDelegate(BleCentralDelegate*) override {}
    BleAdapterState state() const override { return adapterState; }
    void startScan() override {
        calls.push_back("startScan");
        scanning = true;
    }
    void stopScan() override {
        calls.push_back("stopScan");
        scanning = false;
    }
    bool isScanning() const override { return scanning; }
    void connect(const std::string& id, uint64_t attempt) override {
        calls.push_back("connect " + id);
        lastAttempt = attempt;
    }
    void cancelConnection(const std::string& id, int waitMs) override {
        calls.push_back("cancel " + id + (waitMs > 0 ? " waiting" : ""));
    }
    void release(const std::string& id) override { calls.push_back("release " + id); }
    std::optional<std::string> peripheralName(const std::string& id) const override {
        const auto it = names.find(id);
        return it == names.end() ? std::nullopt : it->second;
    }
    void discoverServices(const std::string& id) override { calls.push_back("discoverServices " + id); }
    void setNotify(const std::string& c) override { calls.push_back("notify " + c); }
    void rebuild() override {
        calls.push_back("rebuild");
        scanning = false;
        rebuilt = true;
    }
    PollRequest pollRequest() const override { return {}; }
    void process() override {}

    BleAdapterState adapterState = BleAdapterState::PoweredOn;
    bool scanning = false;
    bool rebuilt = false;
    uint64_t lastAttempt = 0;
    std::map<std::string, std::optional<std::string>> names;
    std::vector<std::string> calls;
};

class Lines : public LineSink {
  public:
    void writeLine(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

class Delegate : public ::testing::Test {
  protected:
    // Moves the manual clock on, firing each timer at its own time; a rebuilt
    // central reports its state as the real one does.
    void advance(int64_t ms) {
        const int64_t end = now + ms;
        for (;;) {
            const int next = timers.msUntilNext();
            if (next < 0 || now + next > end) break;
            now += next;
            timers.runDue();
            deliverRebuild();
        }
        now = end;
    }
    void deliverRebuild() {
        if (!central.rebuilt) return;
        central.rebuilt = false;
        delegate.centralDidUpdateState(central.adapterState);
    }
    void powerOn() { delegate.centralDidUpdateState(BleAdapterState::PoweredOn); }
    void see(const std::string& id, std::optional<std::string> name, bool meterService = false) {
        central.names[id] = name;
        delegate.didDiscoverPeripheral({id, name, meterService});
    }
    // Lines and calls since the last look.
    std::vector<std::string> newLines() {
        std::vector<std::string> fresh(out.lines.begin() + static_cast<long>(linesSeen), out.lines.end());
        linesSeen = out.lines.size();
        return fresh;
    }
    std::vector<std::string> newCalls() {
        std::vector<std::string> fresh(central.calls.begin() + static_cast<long>(callsSeen), central.calls.end());
        callsSeen = central.calls.size();
        return fresh;
    }
    void connectMeter(const std::string& id, const std::string& name) {
        see(id, name);
        delegate.didConnectPeripheral(central.lastAttempt);
    }

    int64_t now = 0;
    TimerList timers{[this] { return now; }};
    FakeCentral central;
    Lines out;
    HelperDelegate delegate{central, timers, out};
    size_t linesSeen = 0;
    size_t callsSeen = 0;
};

using Strings = std::vector<std::string>;

// A device as it is found, and whether the helper picks it.
struct PickCase {
    std::optional<std::string> name;
    bool meterService;
    bool picked;
};

TEST_F(Delegate, PicksMetersByNameFragmentOrByTheirService) {
    const PickCase cases[] = {
        {"BDM", false, true},         {"b35t", false, true},   {"Owon B41T+", false, true},
        {"OW18E", false, true},       {"CM2100", false, true}, {"Lilliput", false, true},
        {"Phone", false, false},      {"Phone", true, true},   {std::nullopt, true, true},
        {std::nullopt, false, false}, {"", true, true},        {"", false, false},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name.value_or("(no name)") + (c.meterService ? " with FFF0" : ""));
        EXPECT_EQ(isSupportedMeter(c.name, c.meterService), c.picked);
    }

    powerOn();
    see("phone", "Phone");
    EXPECT_EQ(newCalls(), (Strings{"startScan"}));
    see("dev1", std::nullopt, true);
    EXPECT_EQ(newCalls(), (Strings{"stopScan", "connect dev1"}));
    delegate.didConnectPeripheral(central.lastAttempt);
    // Without a name the meter is reported under the fallback name.
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning", "DEVICE BLE Meter", "STATUS connected"}));
    EXPECT_EQ(newCalls(), (Strings{"discoverServices dev1"}));
}

// A device that is connected already belongs to whoever connected it: only a
// meter's name makes it ours to take over, its service list does not.
TEST_F(Delegate, AConnectedDeviceIsTakenOverOnlyByAMetersName) {
    const PickCase cases[] = {
        {"Keyboard", true, false},   {std::nullopt, true, false}, {"", true, false},
        {"OWON B35T+", false, true}, {"bdm", true, true},
    };
    powerOn();
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name.value_or("(no name)") + (c.meterService ? " with FFF0" : ""));
        newCalls();
        central.names["dev"] = c.name;
        delegate.didDiscoverPeripheral({"dev", c.name, c.meterService, true});
        EXPECT_EQ(newCalls(), c.picked ? (Strings{"stopScan", "connect dev"}) : Strings{});
        EXPECT_EQ(delegate.heldPeripheral().has_value(), c.picked);
        delegate.didFailToConnectPeripheral(central.lastAttempt); // let go again
    }
}

// A device taken over is announced only once its services show the meter's
// measurement characteristic; otherwise it is let go, still connected, and the
// scan goes on without picking it again while it stays as it is.
TEST_F(Delegate, ATakenOverDeviceIsKeptOnlyWithTheMetersService) {
    struct Case {
        const char* what;
        std::vector<BleService> services;
        bool kept;
    };
    const Case cases[] = {
        {"only a battery service", {}, false},
        {"FFF0 without FFF4", {{"s1", {}}}, false},
        {"the meter's service", {{"s1", {}}, {"s2", {"c2"}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lines lines;
        FakeCentral fake;
        TimerList ownTimers{[this] { return now; }};
        HelperDelegate helper{fake, ownTimers, lines};
        helper.centralDidUpdateState(BleAdapterState::PoweredOn);
        fake.names["dev"] = "OWON B35T";
        helper.didDiscoverPeripheral({"dev", "OWON B35T", false, true});
        helper.didConnectPeripheral(fake.lastAttempt);
        EXPECT_EQ(lines.lines, (Strings{"STATUS scanning"})) << "nothing is announced before its services";
        helper.didDiscoverServices(c.services);
        if (c.kept) {
            EXPECT_EQ(lines.lines, (Strings{"STATUS scanning", "DEVICE OWON B35T", "STATUS connected"}));
            EXPECT_EQ(fake.calls.back(), "notify c2");
            EXPECT_EQ(helper.heldPeripheral(), "dev");
            helper.disconnectForExit(400);
            EXPECT_EQ(fake.calls.back(), "cancel dev waiting");
            continue;
        }
        EXPECT_EQ(lines.lines, (Strings{"STATUS scanning", "STATUS scanning"}));
        EXPECT_EQ(fake.calls, (Strings{"startScan", "stopScan", "connect dev", "discoverServices dev",
                                       "release dev", "startScan"}));
        EXPECT_FALSE(helper.heldPeripheral());

        // Each scan start reports it again, its services found: passed by, and
        // a meter is still found.
        helper.didDiscoverPeripheral({"dev", "OWON B35T", false, true, true});
        EXPECT_FALSE(helper.heldPeripheral());
        helper.disconnectForExit(400);
        EXPECT_EQ(fake.calls.back(), "startScan") << "neither picked again nor ended";
        fake.names["meter"] = "BDM";
        helper.didDiscoverPeripheral({"meter", "BDM", true});
        EXPECT_EQ(helper.heldPeripheral(), "meter");
        helper.didFailToConnectPeripheral(fake.lastAttempt);

        // Once its connection ended, or with a new service list, it counts again.
        helper.didDiscoverPeripheral({"dev", "OWON B35T", true, true});
        EXPECT_EQ(helper.heldPeripheral(), "dev");
        helper.didFailToConnectPeripheral(fake.lastAttempt);
        helper.didDiscoverPeripheral({"dev", "OWON B35T", true, false});
        EXPECT_EQ(helper.heldPeripheral(), "dev");
    }
}

// Services that never come: the retry check lets the device go unended.
TEST_F(Delegate, ATakenOverDeviceWhoseServicesNeverComeIsLetGoAtTheCheck) {
    powerOn();
    central.names["dev"] = "OWON B35T";
    delegate.didDiscoverPeripheral({"dev", "OWON B35T", false, true});
    delegate.didConnectPeripheral(central.lastAttempt);
    newCalls();
    advance(kRetryCheckMs);
    EXPECT_EQ(newCalls(), (Strings{"release dev", "rebuild", "startScan"}));
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning", "STATUS scanning"}));
    delegate.didDiscoverPeripheral({"dev", "OWON B35T", false, true});
    EXPECT_FALSE(delegate.heldPeripheral());
    EXPECT_TRUE(newCalls().empty());
}

// Services that come only after the check, of a device that lists FFF0: let
// go, it is passed by while they are missing, and taken again, and announced,
// once they are there.
TEST_F(Delegate, ADeviceLetGoBeforeItsServicesCameIsTakenAgainOnceTheyHave) {
    powerOn();
    central.names["dev"] = "OWON B35T";
    delegate.didDiscoverPeripheral({"dev", "OWON B35T", true, true, false});
    delegate.didConnectPeripheral(central.lastAttempt);
    newCalls();
    advance(kRetryCheckMs);
    EXPECT_EQ(newCalls(), (Strings{"release dev", "rebuild", "startScan"}));
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning", "STATUS scanning"}));

    delegate.didDiscoverPeripheral({"dev", "OWON B35T", true, true, false});
    EXPECT_TRUE(newCalls().empty()) << "passed by while its services are missing";
    delegate.didDiscoverPeripheral({"dev", "OWON B35T", true, true, true});
    EXPECT_EQ(delegate.heldPeripheral(), "dev");
    delegate.didConnectPeripheral(central.lastAttempt);
    delegate.didDiscoverServices({{"s1", {"c1"}}});
    EXPECT_EQ(newCalls(), (Strings{"stopScan", "connect dev", "discoverServices dev", "notify c1"}));
    EXPECT_EQ(newLines(), (Strings{"DEVICE OWON B35T", "STATUS connected"}));
}

TEST_F(Delegate, AdapterStatesGiveTheirLinesAndPoweringOnStartsTheScan) {
    const std::pair<BleAdapterState, const char*> states[] = {
        {BleAdapterState::PoweredOff, "STATUS error_off"},
        {BleAdapterState::Unknown, "STATUS error_unknown"},
        {BleAdapterState::Resetting, "STATUS error_resetting"},
        {BleAdapterState::Unauthorized, "STATUS error_unauthorized"},
        {BleAdapterState::Unsupported, "STATUS error_unauthorized"},
    };
    for (const auto& [state, line] : states) {
        delegate.centralDidUpdateState(state);
        EXPECT_EQ(newLines(), (Strings{line}));
    }
    EXPECT_TRUE(newCalls().empty());
    powerOn();
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning"}));
    EXPECT_EQ(newCalls(), (Strings{"startScan"}));
}

TEST_F(Delegate, WithoutAMeterTheScanIsRestartedEverySixSeconds) {
    powerOn();
    newLines();
    newCalls();
    advance(5999);
    EXPECT_TRUE(newLines().empty());
    advance(1);
    EXPECT_EQ(newCalls(), (Strings{"stopScan", "rebuild", "startScan"}));
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning"}));
    advance(6000);
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning"}));
}

TEST_F(Delegate, AConnectionStillPendingAtTheCheckIsCancelledAndItsLateAnswersIgnored) {
    powerOn();
    advance(1000);
    see("dev1", "BDM");
    const uint64_t abandoned = central.lastAttempt;
    newLines();
    newCalls();
    advance(5000);
    EXPECT_EQ(newCalls(), (Strings{"cancel dev1", "rebuild", "startScan"}));
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning"}));
    EXPECT_FALSE(delegate.heldPeripheral());

    // BlueZ fails the cancelled Connect afterwards; a success would be as stale.
    delegate.didFailToConnectPeripheral(abandoned);
    delegate.didConnectPeripheral(abandoned);
    advance(2000);
    EXPECT_TRUE(newLines().empty());
    EXPECT_TRUE(newCalls().empty());

    // The next attempt is its own.
    see("dev1", "BDM");
    delegate.didConnectPeripheral(abandoned);
    EXPECT_TRUE(delegate.isConnectionPending());
    delegate.didConnectPeripheral(central.lastAttempt);
    EXPECT_EQ(newLines(), (Strings{"DEVICE BDM", "STATUS connected"}));
}

TEST_F(Delegate, OneRetryCheckAtATimeSoAnOldOneNeverCutsALaterAttemptShort) {
    powerOn(); // check due at 6 s
    advance(1000);
    see("dev1", "BDM");
    advance(1000);
    delegate.didFailToConnectPeripheral(central.lastAttempt); // rescan at 4 s
    advance(2000);
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning", "STATUS disconnected", "STATUS scanning"}));
    advance(1000);
    see("dev1", "BDM"); // pending from 5 s
    newCalls();
    advance(2000);       // 7 s: the check of the first scan would have cancelled it
    EXPECT_TRUE(newCalls().empty());
    EXPECT_TRUE(delegate.isConnectionPending());
    advance(3000); // 10 s: the check of the second scan
    EXPECT_EQ(newCalls(), (Strings{"cancel dev1", "rebuild", "startScan"}));
}

TEST_F(Delegate, ALostMeterIsReportedAndTheScanRestartsTwoSecondsLater) {
    powerOn();
    connectMeter("dev1", "BDM");
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning", "DEVICE BDM", "STATUS connected"}));
    advance(10000); // the check finds it connected and does nothing
    EXPECT_TRUE(newLines().empty());
    newCalls();

    delegate.didDisconnectPeripheral("dev1");
    EXPECT_EQ(newLines(), (Strings{"STATUS disconnected"}));
    advance(1999);
    EXPECT_TRUE(newLines().empty());
    advance(1);
    EXPECT_EQ(newLines(), (Strings{"STATUS scanning"}));
    EXPECT_EQ(newCalls(), (Strings{"startScan"}));
}

TEST_F(Delegate, ASecondMeterIsIgnoredWhileOneIsHeld) {
    powerOn();
    see("dev1", "BDM");
    newCalls();
    see("dev2", "B35T");
    EXPECT_TRUE(newCalls().empty());
    delegate.didConnectPeripheral(central.lastAttempt);
    newCalls();
    see("dev2", "B35T");
    delegate.didDisconnectPeripheral("dev2"); // not ours
    EXPECT_TRUE(newCalls().empty());
    EXPECT_EQ(delegate.heldPeripheral(), "dev1");
}

TEST_F(Delegate, ServicesNotificationsAndValueLines) {
    powerOn();
    connectMeter("dev1", "BDM");
    newCalls();
    delegate.didDiscoverServices({{"s1", {"c1", "c2"}}, {"s2", {}}, {"s3", {"c3"}}});
    EXPECT_EQ(newCalls(), (Strings{"notify c1", "notify c3"}));
    newLines();

    const std::vector<uint8_t> frame = sim::bleMeterFrame(0, 3, 0, 1234);
    delegate.didUpdateValue(frame.data(), 5); // too short
    const uint8_t notMarked[] = {0x03, 0xEF, 0x00, 0x00, 0xD2, 0x04};
    delegate.didUpdateValue(notMarked, sizeof notMarked);
    delegate.didUpdateValue(frame.data(), frame.size());
    const std::vector<uint8_t> overload = sim::bleMeterFrame(7, 7, 0, 0);
    delegate.didUpdateValue(overload.data(), overload.size());
    EXPECT_EQ(newLines(), (Strings{"VALUE 0 1.234", "VALUE 11 1e+38"}));
}

TEST_F(Delegate, ANameWithControlCharactersStaysOneLine) {
    powerOn();
    connectMeter("dev1", "BDM\nVALUE 0 999\r\x7f");
    const Strings lines = newLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "DEVICE BDM?VALUE 0 999??");
}

TEST_F(Delegate, AHeldMeterIsEndedWhenARescanAbandonsItAndOnTheWayOut) {
    powerOn();
    see("dev1", "BDM");
    delegate.didFailToConnectPeripheral(central.lastAttempt); // rescan due in 2 s
    advance(1000);
    see("dev1", "BDM"); // found again by a scan the retry check started
    newCalls();
    advance(1000); // the rescan abandons the pending attempt
    EXPECT_EQ(newCalls(), (Strings{"cancel dev1", "startScan"}));

    connectMeter("dev1", "BDM");
    newCalls();
    delegate.disconnectForExit(400);
    EXPECT_EQ(newCalls(), (Strings{"cancel dev1 waiting"}));
}

TEST(HelperLines, ValueLinesIgnoreTheLocale) {
    testenv::DecimalCommaLocale locale;
    EXPECT_EQ(valueLine(0, 1.234), "VALUE 0 1.234");
    EXPECT_EQ(valueLine(5, 1e-9), "VALUE 5 1e-09");
    EXPECT_EQ(valueLine(4, 12345678901.0), "VALUE 4 1.23456789e+10");
    EXPECT_EQ(valueLine(0, -0.0), "VALUE 0 -0");
}

} // namespace
