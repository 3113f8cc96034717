// The connection manager driven frame by frame with fake links: which link runs,
// the one-producer rule at every start, forced links, hot-plug and the shared
// connected flag.
#include "tests/window/window_harness.h"

namespace {

using wt::WindowHarness;

// Runs frames and checks after each that at most one link thread is alive.
void frames(WindowHarness& h, int n) {
    // The count is sampled after each update, so an overlap that lasts a single frame still fails.
    // One that begins and ends inside an update does not show here.
    for (int i = 0; i < n; ++i) {
        h.ui->update();
        EXPECT_LE(h.census.aliveCount(), 1);
    }
}

// Each new transport is switched on without switching the old one off. The newcomer wins: update()
// ends the running link, clears its enabled flag and starts the new one.
TEST(ConnectionManager, EachStartFindsNoOtherLinkAlive) {
    WindowHarness h;
    h.ui->setForcedFnirsi();
    frames(h, 1);
    EXPECT_TRUE(h.fnirsi.running.load());
    EXPECT_EQ(h.fnirsi.worker.starts.load(), 1);

    // Bluetooth LE switched on while FNIRSI runs: FNIRSI is stopped and switched off first.
    h.ui->bleEnabled = true;
    frames(h, 1);
    EXPECT_TRUE(h.ble.isRunning());
    EXPECT_FALSE(h.fnirsi.worker.alive());
    EXPECT_FALSE(h.ui->fnirsiEnabled);

    // USBTMC switched on while Bluetooth LE runs.
    h.ui->usbtmcEnabled = true;
    frames(h, 1);
    EXPECT_TRUE(h.usbtmc.running.load());
    EXPECT_FALSE(h.ble.worker.alive());
    EXPECT_FALSE(h.ui->bleEnabled);

    h.ui->unitHidEnabled = true;
    frames(h, 2);
    EXPECT_TRUE(h.unitHid.running.load());
    EXPECT_FALSE(h.ui->usbtmcEnabled);
    EXPECT_EQ(h.census.violations.load(), 0);
}

TEST(ConnectionManager, SwitchedOffLinkIsOnlyAskedToStopAndJoinedAtTheNextStart) {
    WindowHarness h;
    h.ui->fnirsiEnabled = true;
    frames(h, 1);
    ASSERT_TRUE(h.fnirsi.running.load());
    h.ui->fnirsiEnabled = false;
    frames(h, 1);
    // Only the flags are checked at this point, since the thread may still be winding down. That
    // the worker is gone is checked after the next link has started, because that start has to
    // join it first.
    EXPECT_FALSE(h.ui->fnirsiStarted);
    EXPECT_FALSE(h.fnirsi.running.load());
    h.ui->unitHidEnabled = true;
    frames(h, 1);
    EXPECT_TRUE(h.unitHid.running.load());
    EXPECT_FALSE(h.fnirsi.worker.alive());
    EXPECT_EQ(h.census.violations.load(), 0);
}

TEST(ConnectionManager, LinkEndingByItselfTurnsItsTransportOffUnlessForced) {
    WindowHarness h;
    h.fnirsi.worker.behaviour.endsAtOnce = true;
    h.ui->fnirsiEnabled = true;
    frames(h, 1);
    // The fake thread ends in its own time, so the test waits for running to drop before giving
    // the frame that must notice it.
    ASSERT_TRUE(wt::waitFor([&] { return !h.fnirsi.running.load(); }));
    frames(h, 1);
    EXPECT_FALSE(h.ui->fnirsiEnabled);
    EXPECT_FALSE(h.ui->fnirsiStarted);

    WindowHarness forced;
    forced.unitHid.worker.behaviour.endsAtOnce = true;
    forced.ui->setForcedUnit();
    frames(forced, 1);
    ASSERT_TRUE(wt::waitFor([&] { return !forced.unitHid.running.load(); }));
    // Several frames give a restart loop the chance to show. The forced link stays enabled and
    // marked as started although its thread has ended, and the start count stays at 1.
    frames(forced, 3);
    EXPECT_TRUE(forced.ui->unitHidEnabled);
    EXPECT_TRUE(forced.ui->unitHidStarted);
    EXPECT_EQ(forced.unitHid.worker.starts.load(), 1); // never restarted in a loop
}

TEST(ConnectionManager, HotPlugPrefersUsbtmcThenFnirsiThenUniT) {
    WindowHarness h;
    h.fnirsiAttached = true;
    h.siglentAttached = true;
    h.unitAttached = true;
    // Presence is found outside the frames, so both flags must be up before the first update.
    // Otherwise that frame could see FNIRSI alone and choose it.
    ASSERT_TRUE(wt::waitFor([&] { return h.ui->siglentPresent.load() && h.ui->fnirsiPresent.load(); }));
    testing::internal::CaptureStdout();
    frames(h, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("USBTMC instrument hotplug \xE2\x80\x94 enabling transport\n"), std::string::npos);
    EXPECT_TRUE(h.ui->usbtmcEnabled);
    EXPECT_FALSE(h.ui->fnirsiEnabled);
    // The frame that notices the instrument sets the enabled flag; the running link is checked one
    // frame later.
    frames(h, 1);
    EXPECT_TRUE(h.usbtmc.running.load());

    // Switched off while attached, nothing else on: hot-plug switches it on again.
    h.ui->usbtmcEnabled = false;
    frames(h, 1);
    ASSERT_TRUE(wt::waitFor([&] { return !h.usbtmc.worker.alive(); }));
    frames(h, 1);
    EXPECT_TRUE(h.ui->usbtmcEnabled);

    // A bound device keeps hot-plug off.
    WindowHarness bound;
    bound.fnirsiAttached = true;
    // Waiting for presence makes the check below meaningful: the transport stays off because of
    // the bound device, not because the instrument was still unseen.
    ASSERT_TRUE(wt::waitFor([&] { return bound.ui->fnirsiPresent.load(); }));
    bound.ui->setForcedBindDeviceId("OWON,XDM1041,1,V1");
    frames(bound, 2);
    EXPECT_FALSE(bound.ui->fnirsiEnabled);
}

TEST(ConnectionManager, ConnectedFlagFollowsTheLinks) {
    WindowHarness h;
    h.usbtmc.worker.behaviour.connects = false;
    h.transportConnected = true; // left up by someone
    h.ui->setForcedSiglent();
    // No frame has run yet, so it is setForcedSiglent itself that lowers the stale flag.
    EXPECT_FALSE(h.transportConnected.load());
    frames(h, 1);
    ASSERT_TRUE(h.usbtmc.running.load());
    h.transportConnected = true;
    frames(h, 1); // USBTMC runs without an instrument: lowered
    EXPECT_FALSE(h.transportConnected.load());

    WindowHarness c;
    c.fnirsi.worker.behaviour.connects = true;
    c.ui->fnirsiEnabled = true;
    frames(c, 1);
    ASSERT_TRUE(wt::waitFor([&] { return c.transportConnected.load(); }));
    c.ui->fnirsiEnabled = false;
    frames(c, 1);
    // With the worker gone, no link can touch the flag any more, so only update() can lower it
    // after the test raises it.
    ASSERT_TRUE(wt::waitFor([&] { return !c.fnirsi.worker.alive(); }));
    c.transportConnected = true;
    frames(c, 1); // no link runs at all: lowered
    EXPECT_FALSE(c.transportConnected.load());
}

TEST(ConnectionManager, ForcedPortStartsTheSerialLinkAndRaisesTheFlag) {
    WindowHarness h;
    sim::SimPort port;
    ASSERT_TRUE(port.start(std::make_unique<wt::SilentInstrument>())) << port.error();
    h.ui->fnirsiEnabled = true;
    frames(h, 1);
    ASSERT_TRUE(h.fnirsi.running.load());
    // Unlike the enabled flags, this acts without a frame: the call ends FNIRSI, starts the serial
    // link and raises the connected flag before it returns.
    h.ui->setForcedPort(port.path());
    EXPECT_TRUE(h.serial.running.load());
    EXPECT_TRUE(h.transportConnected.load());
    EXPECT_FALSE(h.ui->fnirsiEnabled);
    EXPECT_FALSE(h.fnirsi.worker.alive());
    EXPECT_EQ(h.ui->forcedPort, port.path());
    // The port is declared after the harness and so destroyed before it. Stopping here ends the
    // serial link while its device still exists.
    h.serial.stop();

    // A port that cannot be opened: the flag stays down and no other transport is on.
    WindowHarness missing;
    missing.ui->setForcedPort(missing.devices.dev() + "/ttyUSB9");
    EXPECT_FALSE(missing.serial.running.load());
    EXPECT_FALSE(missing.transportConnected.load());
    EXPECT_FALSE(missing.ui->bleEnabled || missing.ui->fnirsiEnabled || missing.ui->unitHidEnabled ||
                 missing.ui->usbtmcEnabled);
}

TEST(ConnectionManager, BluetoothScanIsRestartedAfterFiveSeconds) {
    WindowHarness h;
    h.ui->bleEnabled = true;
    frames(h, 1);
    ASSERT_TRUE(wt::waitFor([&] { return h.ble.getStatus() == static_cast<int32_t>(LinkStatus::Scanning); }));
    // The timer is armed by a frame that sees the Scanning status, hence the wait before it.
    frames(h, 1);
    EXPECT_TRUE(h.ui->bleScanTimerArmed);
    // Moves the recorded start back by 5,000,000,000 ns, which is five seconds, instead of
    // sleeping. The next frame finds the limit reached and starts the scan a second time.
    h.ui->bleScanStartNs -= 5'000'000'000;
    frames(h, 1);
    EXPECT_EQ(h.ble.worker.starts.load(), 2);
    EXPECT_FALSE(h.ui->bleScanTimerArmed);

    // One that reaches connected is left alone.
    WindowHarness c;
    c.ble.worker.behaviour.connects = true;
    c.ui->bleEnabled = true;
    frames(c, 1);
    ASSERT_TRUE(
        wt::waitFor([&] { return c.ble.getStatus() == static_cast<int32_t>(LinkStatus::Connected); }));
    frames(c, 3);
    EXPECT_FALSE(c.ui->bleScanTimerArmed);
    EXPECT_EQ(c.ble.worker.starts.load(), 1);
}

TEST(ConnectionManager, UsbtmcAutoEnableAtConstructionUnlessSuppressed) {
    // The message is printed while the harness is being built, so the capture has to begin first.
    // No frame is run in this test.
    testing::internal::CaptureStdout();
    { WindowHarness on(false, true); EXPECT_TRUE(on.ui->usbtmcEnabled); }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("USBTMC instrument detected \xE2\x80\x94 enabling transport\n"), std::string::npos);

    // Only the harness's first argument differs from the case above, so it alone accounts for the
    // transport staying off.
    testing::internal::CaptureStdout();
    { WindowHarness suppressed(true, true); EXPECT_FALSE(suppressed.ui->usbtmcEnabled); }
    out = testing::internal::GetCapturedStdout();
    // A shorter text is searched for than above, so the message counts as present whatever follows
    // these words.
    EXPECT_EQ(out.find("USBTMC instrument detected"), std::string::npos);
}

} // namespace
