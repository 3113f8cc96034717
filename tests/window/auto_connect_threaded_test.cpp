// Serial auto-connect over pseudo-terminals presented as serial ports: the order
// in which ports are tried, the tried set, a port locked by another process,
// a port list that changes, a forced port and a bound device.
#include "platform/serial_port_list.h"
#include "tests/serial/output_capture.h"
#include "tests/window/window_harness.h"

namespace {

using wt::WindowHarness;

// Silent instruments on pseudo-terminals, listed as dev/ttyUSB0, dev/ttyUSB1, ...
// The test publishes the port list itself, in place of the presence thread,
// whose passes would otherwise race with it.
struct Ports {
    explicit Ports(WindowHarness& h, int count) : harness(h) {
        harness.ui->stopPresenceThread();
        for (int i = 0; i < count; ++i)
            plug();
        publish();
    }
    // A new adapter, in the list at once.
    std::string add() {
        plug();
        publish();
        return paths.back();
    }
    // What the presence thread would publish at its next pass.
    void publish() {
        std::lock_guard<std::mutex> lock(harness.ui->presenceMutex);
        harness.ui->presenceSerialPorts = listSerialPorts(harness.devices.dev(), harness.devices.byId());
    }
    WindowHarness& harness;
    std::vector<std::unique_ptr<sim::SimPort>> sims;
    std::vector<std::string> paths;

  private:
    void plug() {
        auto port = std::make_unique<sim::SimPort>();
        EXPECT_TRUE(port->start(std::make_unique<wt::SilentInstrument>())) << port->error();
        paths.push_back(harness.devices.addPort("ttyUSB" + std::to_string(sims.size()), port->path()));
        sims.push_back(std::move(port));
    }
};

// Runs checks until the serial link has been started on every port it will
// try, ending each attempt at once; returns the ports in the order tried.
std::vector<std::string> triedOrder(WindowHarness& h, int maxChecks = 8) {
    std::vector<std::string> order;
    for (int i = 0; i < maxChecks; ++i) {
        h.holdProbe();
        h.updateWithCheckDue();
        if (!h.serial.running.load()) break;
        order.push_back(*h.ui->autoConnectPort);
        EXPECT_TRUE(h.transportConnected.load());
        h.serial.stop();
    }
    return order;
}

void name(WindowHarness& h, const std::string& port, const std::string& displayName) {
    std::lock_guard<std::mutex> lock(h.ui->probeMutex);
    h.ui->probeDisplayNames[port] = displayName;
}

TEST(AutoConnect, PortsNamedByTheProbeComeFirst) {
    WindowHarness h;
    Ports p(h, 3);
    name(h, p.paths[0], "XDM1041");
    name(h, p.paths[2], "2UUL - POWERMAC");
    // 2UUL group, then other names, then ports the probe has not named.
    EXPECT_EQ(triedOrder(h), (std::vector<std::string>{p.paths[2], p.paths[0], p.paths[1]}));
    EXPECT_EQ(h.ui->triedSerialPorts.size(), 3u);
    EXPECT_EQ(h.census.violations.load(), 0);
}

TEST(AutoConnect, RememberedMeterPutsUnnamedPortsBeforeOtherNames) {
    WindowHarness h;
    Ports p(h, 3);
    name(h, p.paths[0], "XDM1041");
    name(h, p.paths[2], "PLD USB-C Meter");
    h.ui->lastPldReconnectDeviceId = "PLD,USB-C Meter,somewhere_else,0";
    EXPECT_EQ(triedOrder(h), (std::vector<std::string>{p.paths[2], p.paths[1], p.paths[0]}));
}

TEST(AutoConnect, RememberedSupplyFoundOnAnotherPortIsTriedFirst) {
    WindowHarness h;
    Ports p(h, 3);
    h.ui->lastRidenRd60xxReconnectId = "Riden,RD6006,00012345,1.41";
    {
        std::lock_guard<std::mutex> lock(h.ui->probeMutex);
        h.ui->probeRidenIds[p.paths[1]] = "Riden,RD6006,00012345,1.50"; // same serial, newer firmware
        h.ui->probeDisplayNames[p.paths[1]] = "RD6006";
    }
    const std::vector<std::string> order = triedOrder(h);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), p.paths[1]);

    // A remembered 2UUL port that is still listed is first even before any probe result.
    WindowHarness u;
    Ports q(u, 2);
    u.ui->lastUulPowermacReconnectDeviceId = "2UUL,2UUL - POWERMAC,x,0";
    u.ui->lastUulPowermacReconnectPort = q.paths[1];
    EXPECT_EQ(triedOrder(u).front(), q.paths[1]);
}

// The port the next check starts on, the link stopped again at once; nothing
// is left marked tried.
std::string firstTried(WindowHarness& h) {
    h.ui->triedSerialPorts.clear();
    h.holdProbe();
    h.updateWithCheckDue();
    if (!h.serial.running.load()) return {};
    const std::string port = *h.ui->autoConnectPort;
    h.serial.stop();
    h.ui->autoConnectPort.reset();
    return port;
}

// Each port-serial family's meter, remembered on a port that is gone, is found
// where its own probe results put it; with several remembered, 2UUL comes
// before PLD, PLD before MBM and MBM before Qianli.
TEST(AutoConnect, EachRememberedFamilyIsFoundThroughItsOwnProbeResults) {
    using U = UIRenderer;
    WindowHarness h;
    Ports p(h, 5); // the first stays free: it is where a check starts when no memory applies
    const struct {
        const char* name;
        std::string U::*port;
        std::string U::*identity;
        std::map<std::string, std::string> U::*probed;
        std::string id;
        size_t foundOn; // the families sit on the ports in the reverse of their precedence
    } families[] = {
        {"2UUL", &U::lastUulPowermacReconnectPort, &U::lastUulPowermacReconnectDeviceId, &U::probeUulIds,
         "2UUL,2UUL - POWERMAC,usb-2UUL_Meter-if00,0", 4},
        {"PLD", &U::lastPldReconnectPort, &U::lastPldReconnectDeviceId, &U::probePldIds,
         "PLD,USB-C Meter,usb-PLD_Meter-if00,0", 3},
        {"MBM", &U::lastMbmReconnectPort, &U::lastMbmReconnectDeviceId, &U::probeMbmIds,
         "MBM,Main Board Medic,usb-MBM_Meter-if00,0", 2},
        {"Qianli", &U::lastQianliReconnectPort, &U::lastQianliReconnectDeviceId, &U::probeQianliIds,
         "QIANLI,iBridge A3,Q0042,0", 1},
    };
    const auto remember = [&](size_t from) {
        for (size_t i = 0; i < std::size(families); ++i) {
            const auto& f = families[i];
            (*h.ui).*f.port = i >= from ? h.devices.dev() + "/ttyUSB9" : "";
            (*h.ui).*f.identity = i >= from ? f.id : "";
        }
    };
    {
        // What the last sweep found; no display names, so only the memory orders the ports.
        std::lock_guard<std::mutex> lock(h.ui->probeMutex);
        for (const auto& f : families)
            ((*h.ui).*f.probed)[p.paths[f.foundOn]] = f.id;
    }
    for (const auto& f : families) {
        SCOPED_TRACE(std::string(f.name) + " alone");
        remember(std::size(families));
        (*h.ui).*f.port = h.devices.dev() + "/ttyUSB9";
        (*h.ui).*f.identity = f.id;
        EXPECT_EQ(firstTried(h), p.paths[f.foundOn]);
    }
    for (size_t from = 0; from < std::size(families); ++from) {
        SCOPED_TRACE(std::string("from ") + families[from].name + " on");
        remember(from);
        EXPECT_EQ(firstTried(h), p.paths[families[from].foundOn]);
    }
}

TEST(AutoConnect, TriedPortsSurviveUnchangedListingsAndResetWhenTheListChanges) {
    WindowHarness h;
    Ports p(h, 2);
    EXPECT_EQ(triedOrder(h).size(), 2u);
    // Two presence passes with the same ports: nothing is tried again.
    h.ui->startPresenceThread();
    for (int pass = 0; pass < 3; ++pass)
        ASSERT_TRUE(h.nextPresencePass());
    h.ui->stopPresenceThread();
    for (int i = 0; i < 3; ++i) {
        h.holdProbe();
        h.updateWithCheckDue();
        EXPECT_FALSE(h.serial.running.load());
    }
    EXPECT_EQ(h.ui->triedSerialPorts.size(), 2u);
    EXPECT_EQ(h.ui->serialPortsForOpenMeterPicker(), p.paths); // the presence list is never emptied

    // A new adapter: every port is tried again.
    p.add();
    const std::vector<std::string> again = triedOrder(h);
    EXPECT_EQ(again.size(), 3u);
}

TEST(AutoConnect, PortLockedByAnotherProcessIsSkippedButNotMarkedTried) {
    WindowHarness h;
    Ports p(h, 2);
    {
        wt::ForeignLock lock(p.paths[0]);
        ASSERT_TRUE(lock.locked());
        h.holdProbe();
        h.updateWithCheckDue();
        ASSERT_TRUE(h.serial.running.load());
        EXPECT_EQ(*h.ui->autoConnectPort, p.paths[1]);
        h.serial.stop();
    }
    h.holdProbe();
    h.updateWithCheckDue();
    ASSERT_TRUE(h.serial.running.load());
    EXPECT_EQ(*h.ui->autoConnectPort, p.paths[0]);
    h.serial.stop();
}

// A window opened from OPEN METER for an instrument that another window holds
// retries its port at every check; it says why once, and again when the port
// is chosen anew or the port list changes.
TEST(AutoConnect, APortHeldByAnotherWindowIsReportedOnceAcrossRetries) {
    WindowHarness h;
    Ports p(h, 1);
    wt::ForeignLock lock(p.paths[0]);
    ASSERT_TRUE(lock.locked());
    serialtest::OutputCapture capture;
    const auto reports = [&] {
        return serialtest::countLines(capture.out(),
                                      "Port " + p.paths[0] + " already in use by another instance");
    };
    h.ui->setForcedPort(p.paths[0]);
    for (int i = 0; i < 6; ++i) {
        h.updateWithCheckDue();
        EXPECT_FALSE(h.serial.running.load());
    }
    EXPECT_EQ(reports(), 1);
    h.ui->setForcedPort(p.paths[0]);
    h.updateWithCheckDue();
    EXPECT_EQ(reports(), 2);
    p.add();
    h.updateWithCheckDue();
    h.updateWithCheckDue();
    EXPECT_EQ(reports(), 3);
}

TEST(AutoConnect, ForcedPortWaitsUntilItIsListed) {
    WindowHarness h;
    Ports p(h, 1);
    h.ui->forcedPort = h.devices.dev() + "/ttyUSB1";
    h.updateWithCheckDue();
    EXPECT_FALSE(h.serial.running.load());
    EXPECT_NE(h.ui->lastProbeStartNs, 0); // the probe looks for it meanwhile
    ASSERT_TRUE(wt::waitFor([&] { return !h.ui->probeRunning.load(); }, 20000));
    p.add();
    h.updateWithCheckDue();
    ASSERT_TRUE(h.serial.running.load());
    EXPECT_EQ(*h.ui->autoConnectPort, h.ui->forcedPort);
    h.serial.stop();
    // The forced port is retried at every check, tried or not.
    h.updateWithCheckDue();
    EXPECT_TRUE(h.serial.running.load());
    h.serial.stop();
}

// A port given with "--port" is opened again after its link ended, at every
// check, whether or not the list of USB adapters holds it: a built-in port or a
// pseudo-terminal given by its own path is retried just as an adapter is. Once
// it is gone it is waited for (the probe looks meanwhile).
TEST(AutoConnect, ForcedPortIsOpenedAgainWhateverItsKindWhileItExists) {
    const struct {
        const char* name;
        bool listed;  // an adapter in the list, or a port of another kind
        bool ownPath; // given by its pseudo-terminal's own path, not as a node in the device folder
    } cases[] = {
        {"USB adapter", true, false},
        {"built-in port", false, false},
        {"pseudo-terminal", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        Ports p(h, 1);
        sim::SimPort meter;
        ASSERT_TRUE(meter.start(std::make_unique<wt::SilentInstrument>())) << meter.error();
        std::string port = meter.path();
        if (!c.ownPath) port = h.devices.addPort(c.listed ? "ttyUSB1" : "ttyS0", meter.path());
        p.publish();
        const std::vector<std::string> listed = h.ui->serialPortsForOpenMeterPicker();
        ASSERT_EQ(std::find(listed.begin(), listed.end(), port) != listed.end(), c.listed);
        h.ui->setForcedPort(port);
        ASSERT_TRUE(h.serial.running.load());
        for (int attempt = 0; attempt < 3; ++attempt) {
            h.serial.stop(); // the meter was lost
            h.holdProbe();
            h.updateWithCheckDue();
            ASSERT_TRUE(h.serial.running.load()) << "attempt " << attempt;
            EXPECT_EQ(*h.ui->autoConnectPort, port);
            EXPECT_TRUE(h.transportConnected.load());
        }
        h.serial.stop();
        if (c.ownPath) continue; // a pseudo-terminal goes with its controlling side
        h.devices.removePort(c.listed ? "ttyUSB1" : "ttyS0");
        p.publish();
        h.ui->lastProbeStartNs = 0;
        h.updateWithCheckDue();
        EXPECT_FALSE(h.serial.running.load());
        EXPECT_NE(h.ui->lastProbeStartNs, 0); // waited for; the probe looks for it meanwhile
        ASSERT_TRUE(wt::waitFor([&] { return !h.ui->probeRunning.load(); }, 20000));
    }
}

// Gives each port a stable alias, as udev does, and publishes the list.
std::vector<std::string> aliasEach(WindowHarness& h, Ports& p) {
    std::vector<std::string> aliases;
    for (size_t i = 0; i < p.paths.size(); ++i) {
        const std::string alias = h.devices.byId() + "/usb-Sim_Meter_000" + std::to_string(i) + "-if00-port0";
        std::filesystem::create_symlink("../dev/ttyUSB" + std::to_string(i), alias);
        aliases.push_back(alias);
    }
    p.publish();
    return aliases;
}

// A port typed as its node (/dev/ttyUSB0), or remembered so in a settings file,
// is the port the list names by its stable alias: the link is started on the
// alias, and started again after it ended.
TEST(AutoConnect, TypedAndRememberedPortsMeetTheirStableAliasInTheList) {
    WindowHarness h;
    Ports p(h, 2);
    const std::vector<std::string> aliases = aliasEach(h, p);
    ASSERT_EQ(h.ui->serialPortsForOpenMeterPicker(), aliases);

    h.ui->setForcedPort(p.paths[0]);
    ASSERT_TRUE(h.serial.running.load());
    EXPECT_EQ(h.ui->forcedPort, aliases[0]);
    EXPECT_EQ(h.state.getPortName(), aliases[0]); // the identity of a port-serial meter is made from it
    h.serial.stop();
    h.holdProbe();
    h.updateWithCheckDue();
    ASSERT_TRUE(h.serial.running.load());
    EXPECT_EQ(*h.ui->autoConnectPort, aliases[0]);
    h.serial.stop();

    WindowHarness r;
    Ports q(r, 2);
    const std::vector<std::string> listed = aliasEach(r, q);
    r.ui->lastUulPowermacReconnectDeviceId = "2UUL,2UUL - POWERMAC,x,0";
    r.ui->lastUulPowermacReconnectPort = q.paths[1];
    const std::vector<std::string> order = triedOrder(r);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), listed[1]);
}

TEST(AutoConnect, BoundDeviceTriesOnlyItsOwnPortAndDropsStaleResults) {
    WindowHarness h;
    Ports p(h, 2);
    h.ui->bindDeviceId = "OWON,XDM1041,2452011,V4.3.0,3";
    {
        std::lock_guard<std::mutex> lock(h.ui->probeMutex);
        h.ui->probeScpiIds[p.paths[0]] = "OWON,XDM1041,9999999,V4.3.0,3"; // another meter of the same model
        h.ui->probeScpiIds[p.paths[1]] = "OWON,XDM1041,2452011,V4.3.0,3";
    }
    h.holdProbe();
    h.updateWithCheckDue();
    ASSERT_TRUE(h.serial.running.load());
    EXPECT_EQ(*h.ui->autoConnectPort, p.paths[1]);
    h.serial.stop();

    // The attempt ended: what the probe once found on that port no longer
    // pins the window to it; only a new sweep that finds the meter again does.
    h.holdProbe();
    h.updateWithCheckDue();
    EXPECT_FALSE(h.serial.running.load());
    std::lock_guard<std::mutex> lock(h.ui->probeMutex);
    EXPECT_EQ(h.ui->probeScpiIds.count(p.paths[1]), 0u);
    EXPECT_EQ(h.ui->probeScpiIds.count(p.paths[0]), 1u);
}

TEST(AutoConnect, AttemptComesBeforeTheProbeSoTheProbeNeverTakesThePortFirst) {
    WindowHarness h;
    Ports p(h, 1);
    ASSERT_EQ(h.ui->lastProbeStartNs, 0); // a sweep is due
    h.updateWithCheckDue();
    ASSERT_TRUE(h.serial.running.load());
    EXPECT_EQ(*h.ui->autoConnectPort, p.paths[0]);
    EXPECT_EQ(h.ui->lastProbeStartNs, 0); // the link got the port; no sweep was started
    EXPECT_FALSE(h.ui->probeRunning.load());
    h.serial.stop();

    // Nothing started (every port tried): the sweep runs.
    h.updateWithCheckDue();
    EXPECT_FALSE(h.serial.running.load());
    EXPECT_NE(h.ui->lastProbeStartNs, 0);
}

TEST(AutoConnect, NothingStartsWhileAnotherTransportIsOn) {
    WindowHarness h;
    Ports p(h, 1);
    h.ui->fnirsiEnabled = true;
    h.ui->update(); // starts the FNIRSI fake
    h.updateWithCheckDue();
    EXPECT_FALSE(h.serial.running.load());
    EXPECT_TRUE(h.fnirsi.running.load());
}

} // namespace
