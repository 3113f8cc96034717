// The probe thread over pseudo-terminals with simulated instruments: what it
// records per port, which results it keeps, prunes and forgets, and that the
// window's teardown does not wait for a whole port's turn.
#include "sim/sim_registry.h"
#include "tests/support/stop_bound.h"
#include "tests/window/window_harness.h"

namespace {

using wt::WindowHarness;

constexpr int kSweepTimeoutMs = 30000;

std::unique_ptr<sim::SimPort> serve(const char* instrument) {
    auto port = std::make_unique<sim::SimPort>();
    const sim::SimInstrumentEntry* entry = sim::findSimInstrument(instrument);
    EXPECT_NE(entry, nullptr) << instrument;
    if (entry) {
        EXPECT_TRUE(port->start(entry->make())) << port->error();
    }
    return port;
}

void sweep(WindowHarness& h, const std::vector<std::string>& ports, const std::string& skip = "") {
    h.ui->startProbeThread(ports, skip);
    ASSERT_TRUE(wt::waitFor([&] { return !h.ui->probeRunning.load(); }, kSweepTimeoutMs));
}

// A meter or a supply that answers too late for its probe, as on a busy
// machine, is found by a later sweep, as the window sweeps again: the test
// takes the first sweep that finds both, and looks at what that sweep did.
TEST(ProbeThread, FindsScpiMeterAndModbusSupplyAndReplacesAnOldFamily) {
    constexpr int kSweeps = 5;
    const std::string idnQuery = "\n*IDN?\n";
    WindowHarness h;
    auto meter = serve("owon-xdm1041");
    auto supply = serve("riden-rd6006");
    const std::string meterPort = h.devices.addPort("ttyUSB0", meter->path());
    const std::string supplyPort = h.devices.addPort("ttyACM0", supply->path());
    bool foundBoth = false;
    std::string meterHeard; // what the meter received during the sweep that found both
    for (int i = 0; i < kSweeps && !foundBoth; ++i) {
        {
            // What an earlier sweep found there: a 2UUL meter, since replaced by the supply.
            std::lock_guard<std::mutex> lock(h.ui->probeMutex);
            h.ui->probeUulIds[supplyPort] = "2UUL,2UUL - POWERMAC,ttyACM0,0";
            h.ui->probeDisplayNames[supplyPort] = "2UUL - POWERMAC";
        }
        meter->clearReceived();
        sweep(h, {meterPort, supplyPort});
        meterHeard = meter->receivedText();
        std::lock_guard<std::mutex> lock(h.ui->probeMutex);
        foundBoth = h.ui->probeScpiIds.count(meterPort) == 1 && h.ui->probeRidenIds.count(supplyPort) == 1;
    }
    ASSERT_TRUE(foundBoth) << "no sweep of " << kSweeps << " found both";

    std::lock_guard<std::mutex> lock(h.ui->probeMutex);
    EXPECT_EQ(h.ui->probeDisplayNames[meterPort], "XDM1041");
    EXPECT_EQ(h.ui->probeScpiIds[meterPort], "OWON,XDM1041,2452011,V4.3.0,3");
    EXPECT_EQ(h.ui->probeRidenIds[supplyPort].rfind("Riden,RD6006,", 0), 0u);
    EXPECT_EQ(h.ui->probeDisplayNames[supplyPort], "RD6006");
    EXPECT_EQ(h.ui->probeUulIds.count(supplyPort), 0u);
    // The meter answered SCPI in the first pass and was offered to no other probe.
    EXPECT_EQ(meterHeard, idnQuery);
    EXPECT_EQ(h.ui->probeRidenIds.count(meterPort), 0u);
}

// A meter that answered too late for the first pass was offered the other
// families' requests, which end in no line feed and stay in its command buffer;
// the next sweep still finds it when it answers in time.
TEST(ProbeThread, AMeterThatAnsweredTooLateIsFoundByTheNextSweep) {
    WindowHarness h;
    auto meter = serve("owon-xdm1041");
    sim::Faults late;
    late.replyDelayMs = 600;
    meter->setFaults(late);
    const std::string port = h.devices.addPort("ttyUSB0", meter->path());
    sweep(h, {port});
    {
        std::lock_guard<std::mutex> lock(h.ui->probeMutex);
        ASSERT_EQ(h.ui->probeScpiIds.count(port), 0u) << "the late answer was taken";
    }
    meter->setFaults({});
    sweep(h, {port});
    std::lock_guard<std::mutex> lock(h.ui->probeMutex);
    EXPECT_EQ(h.ui->probeScpiIds[port], "OWON,XDM1041,2452011,V4.3.0,3") << meter->receivedText();
}

TEST(ProbeThread, KeepsLockedAndSkippedPortsForgetsSilentOnesPrunesVanishedOnes) {
    WindowHarness h;
    auto lockedSim = serve("owon-xdm1041");
    sim::SimPort silent;
    ASSERT_TRUE(silent.start(std::make_unique<wt::SilentInstrument>()));
    const std::string locked = h.devices.addPort("ttyUSB0", lockedSim->path());
    const std::string quiet = h.devices.addPort("ttyUSB1", silent.path());
    const std::string skipped = h.devices.dev() + "/ttyUSB2";
    const std::string vanished = h.devices.dev() + "/ttyUSB3";
    {
        std::lock_guard<std::mutex> lock(h.ui->probeMutex);
        for (const std::string& port : {locked, quiet, skipped, vanished}) {
            h.ui->probeScpiIds[port] = "OWON,XDM1041,1," + port;
            h.ui->probeDisplayNames[port] = "XDM1041";
        }
    }
    wt::ForeignLock lock(locked); // held by another program, or by a link
    ASSERT_TRUE(lock.locked());
    sweep(h, {locked, quiet, skipped}, skipped);

    std::lock_guard<std::mutex> guard(h.ui->probeMutex);
    EXPECT_EQ(h.ui->probeScpiIds.count(locked), 1u);   // could not look: keeps what was found before
    EXPECT_EQ(h.ui->probeScpiIds.count(skipped), 1u);  // the port the caller's link holds
    EXPECT_EQ(h.ui->probeScpiIds.count(quiet), 0u);    // opened and silent: the meter is gone
    EXPECT_EQ(h.ui->probeDisplayNames.count(quiet), 0u);
    EXPECT_EQ(h.ui->probeScpiIds.count(vanished), 0u); // no longer listed
    EXPECT_EQ(h.ui->probeDisplayNames.count(vanished), 0u);
}

// Two meters on two ports: a start that asks for the second one while the
// sweep over the first runs is dropped. Had it replaced the sweep, the second
// meter would be found and the first one pruned.
TEST(ProbeThread, SecondStartDuringASweepChangesNothing) {
    WindowHarness h;
    sim::SimPort first, second;
    ASSERT_TRUE(first.start(std::make_unique<wt::IdnInstrument>("OWON,XDM1041,1111111,V4.3.0,3")));
    ASSERT_TRUE(second.start(std::make_unique<wt::IdnInstrument>("OWON,XDM1041,2222222,V4.3.0,3")));
    const std::string firstPort = h.devices.addPort("ttyUSB0", first.path());
    const std::string secondPort = h.devices.addPort("ttyUSB1", second.path());
    h.ui->startProbeThread({firstPort}, "");
    ASSERT_TRUE(h.ui->probeRunning.load());
    h.ui->startProbeThread({secondPort}, "");
    ASSERT_TRUE(wt::waitFor([&] { return !h.ui->probeRunning.load(); }, kSweepTimeoutMs));
    std::lock_guard<std::mutex> lock(h.ui->probeMutex);
    EXPECT_EQ(h.ui->probeScpiIds[firstPort], "OWON,XDM1041,1111111,V4.3.0,3");
    EXPECT_EQ(h.ui->probeScpiIds.count(secondPort), 0u);
    EXPECT_EQ(h.ui->probeDisplayNames.count(secondPort), 0u);
}

// A silent port's turn in the second pass is four listening probes and then
// the supply's request, which would come seconds later: a teardown during the
// first probe waits for that probe's budget at most, and no later probe begins.
TEST(ProbeThread, TeardownDuringASweepDoesNotWaitForTheWholePort) {
    // The 2UUL meter's probe listens for its budget, in 80 ms slices, and is
    // not cut short: a teardown during it sits that out by design.
    constexpr int kUulProbeMs = 900 + 80;
    const std::string qianliHello("\xDA\x01\x00\x01\x01", 5);
    const std::string modbusRequest("\x01\x03\x00\x00\x00\x04\x44\x09", 8);
    const std::string avhzyRequestStart("\xA5\x04", 2);
    WindowHarness h;
    sim::SimPort silent;
    ASSERT_TRUE(silent.start(std::make_unique<wt::SilentInstrument>()));
    const std::string port = h.devices.addPort("ttyUSB0", silent.path());
    std::mutex mutex;
    std::vector<std::string> begun; // the probes of the second pass, as they begin
    // Each probe is held at its start until the teardown has asked the sweep
    // to stop: the stop comes as the first probe begins to listen, however
    // late this thread sees it, and that probe's whole budget is still ahead.
    h.ui->probeBeginsForTesting = [&](const std::string& probe) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            begun.push_back(probe);
        }
        while (h.ui->probeRunning.load()) sleepMs(1);
    };
    const auto probesBegun = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return begun;
    };
    h.ui->startProbeThread({port}, "");
    ASSERT_TRUE(wt::waitFor([&] { return !probesBegun().empty(); }));
    // The window's teardown stops the sweep this way, and then saves its settings.
    EXPECT_TRUE(stopbound::stopsInTime([&] { h.ui->stopProbeThread(); }, kUulProbeMs));
    EXPECT_EQ(probesBegun(), std::vector<std::string>{"2UUL - POWERMAC"}) << "a probe began after the teardown";
    h.ui.reset();
    sleepMs(100); // what the probe wrote before it ended reaches the port
    const std::string heard = silent.receivedText();
    EXPECT_EQ(heard.find(qianliHello), std::string::npos) << "a probe began after the teardown";
    EXPECT_EQ(heard.find(modbusRequest), std::string::npos) << "the teardown waited for the whole turn";
    EXPECT_EQ(heard.find(avhzyRequestStart), std::string::npos) << "the teardown waited for the sweep";
}

} // namespace
