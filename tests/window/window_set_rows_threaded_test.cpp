// The rows of a saved window set as the window writes them: each row carries
// its own window's place and instrument, also when windows share a settings
// file, and a row binds an instrument only while a link of its window holds it.
#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include "base/test_hooks.h"
#include "instances/instance_paths.h"
#include "instances/window_set.h"
#include "platform/atomic_file.h"
#include "sim/sim_registry.h"
#include "sim/usbtmc_meter_sim.h"
#include "sim/usbtmc_socket_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"
#include "window/settings_keys.h"

namespace {

using wt::WindowHarness;

std::vector<SnapshotDataRow> savedRows() {
    std::vector<SnapshotDataRow> rows;
    EXPECT_TRUE(parseSnapshotFileDataRows(startupInstancesPath(), rows));
    return rows;
}

std::string placeText(const SnapshotWindowRect& r) {
    if (!r.valid) return "none";
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

// How a window of the test below is set up: its number and the instrument it
// is bound to (none: it works on the settings file of its number).
struct WindowSetup {
    int32_t instance;
    const char* bound;
};

void setUp(UIRenderer& ui, const WindowSetup& w) {
    if (w.instance > 0) ui.setInstanceId(w.instance);
    if (*w.bound) {
        ui.loadDeviceProfileForBindIfPresent(w.bound);
        ui.setForcedBindDeviceId(w.bound);
    }
}

// The other window, in a child process of its own: it stores its place as the
// entry point does, says so with a byte on readyFd, and runs until endFd closes.
int runOtherWindow(const WindowSetup& setup, int x, int readyFd, int endFd) {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0) return 10;
    WindowHarness h;
    setUp(*h.ui, setup);
    h.ui->saveWindowState(x, 0, 800, 950);
    if (::write(readyFd, "r", 1) != 1) return 11;
    char end = 0;
    while (::read(endFd, &end, 1) == 1) {
    }
    return 0;
}

// The other window of a test, run in a child process: run gets the write end of
// the pipe on which it says it is ready and the read end of one that closes
// when it is to end. A pid of -1 when it could not be started.
struct OtherWindow {
    pid_t pid = -1;
    int ready = -1; // read end: what the child says
    int end = -1;   // write end: closed to end the child
};
OtherWindow forkOtherWindow(const std::function<int(int readyFd, int endFd)>& run) {
    OtherWindow other;
    int ready[2], end[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return other;
    if (::pipe2(end, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return other;
    }
    other.pid = ::fork();
    if (other.pid == 0) {
        ::close(ready[0]);
        ::close(end[1]);
        ::_exit(run(ready[1], end[0]));
    }
    ::close(ready[1]);
    ::close(end[0]);
    if (other.pid < 0) {
        ::close(ready[0]);
        ::close(end[1]);
        return other;
    }
    other.ready = ready[0];
    other.end = end[1];
    return other;
}

// Two windows at 0,0 and 800,0 whose window keys land in one file: the saved
// set brings each back at its own place, whichever saved its settings last.
TEST(WindowSetRows, EachRowHasItsOwnWindowsPlaceWhenWindowsShareAFile) {
    const struct {
        const char* what;
        WindowSetup self, other;
        std::vector<std::string> otherCommandLine;
    } cases[] = {
        {"two windows of number 0 (one settings file)", {0, ""}, {0, ""}, {"mervane"}},
        {"two PLD meters at windows 0 and 1 (one profile)",
         {0, "PLD,USB-C Meter,AAAA,0"},
         {1, "PLD,USB-C Meter,BBBB,0"},
         {"mervane", "--instance", "1", "--bind-device", "PLD,USB-C Meter,BBBB,0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScopedHome home;
        testenv::writeText(home.file(".ravlet-PLD-USB-C-Meter.conf"), "show_graph=0\n");
        const OtherWindow other =
            forkOtherWindow([&](int readyFd, int endFd) { return runOtherWindow(c.other, 800, readyFd, endFd); });
        ASSERT_GE(other.pid, 0);
        char byte = 0;
        const bool otherReady = ::read(other.ready, &byte, 1) == 1;
        ::close(other.ready);
        {
            WindowHarness h;
            if (otherReady) {
                setUp(*h.ui, c.self);
                {
                    std::lock_guard<std::mutex> lock(h.windowsMutex);
                    h.runningWindows.push_back({static_cast<int32_t>(other.pid), c.otherCommandLine});
                }
                // This window saves last: the shared file holds its place.
                h.ui->saveWindowState(0, 0, 800, 950);
                std::string error;
                EXPECT_TRUE(h.ui->saveStartupWindowSet(error)) << error;
            }
            ::close(other.end);
            int status = -1;
            ASSERT_EQ(::waitpid(other.pid, &status, 0), other.pid);
            ASSERT_TRUE(otherReady);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        const std::vector<SnapshotDataRow> rows = savedRows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(placeText(snapshotRowRect(rows[0])), "0,0 800x950");
        EXPECT_EQ(placeText(snapshotRowRect(rows[1])), "800,0 800x950");
    }
}

// The other window of the test below, of number 0 in a child process of its
// own: on the simulated meter simName when one is given, else on none. Once
// its own file holds what its row names, it writes that identity and a line
// feed on readyFd, and runs until endFd closes.
int runOtherWindowOnMeter(const char* simName, int readyFd, int endFd) {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0) return 10;
    sim::SimPort meter;
    if (simName && !meter.start(sim::findSimInstrument(simName)->make())) return 11;
    WindowHarness h;
    if (simName) {
        const std::string port = h.devices.addPort("ttyACM0", meter.path());
        std::lock_guard<std::mutex> lock(h.ui->presenceMutex);
        h.ui->presenceSerialPorts = {port};
    }
    std::string identity;
    const bool settled = wt::waitFor([&] {
        h.holdProbe();
        h.updateWithCheckDue();
        identity = simName ? h.state.getDeviceId() : std::string();
        const auto text = readFileText(h.ui->baseConfigPath);
        return (!simName || (!identity.empty() && h.ui->windowSetSelf().bindDeviceId == identity)) && text &&
               instrumentInUseInSettings(*text, static_cast<int32_t>(::getpid())) == identity;
    });
    if (!settled) return 12;
    const std::string said = identity + "\n";
    if (::write(readyFd, said.data(), said.size()) != static_cast<ssize_t>(said.size())) return 13;
    char end = 0;
    while (::read(endFd, &end, 1) == 1) {
    }
    h.serial.stop();
    return 0;
}

// One line from fd, without its line feed; nullopt when fd ends first.
std::optional<std::string> readLineFrom(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

// Two windows of number 0 share ~/.ravlet.conf, whose bound device names the
// instrument of whichever connected last: here the window that saves the set,
// on a Siglent SDM3055. The other window's row names its own instrument (an
// XDM1041), or none when it holds none, and restoring the set starts each
// window bound to its own instrument.
TEST(WindowSetRows, EachRowNamesItsOwnWindowsInstrumentWhenWindowsShareAFile) {
    const struct {
        const char* what;
        const char* otherMeter; // nullptr: the other window holds no instrument
    } cases[] = {
        {"the other window on an XDM1041", "owon-xdm1041"},
        {"the other window on no instrument", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScopedHome home;
        const OtherWindow other = forkOtherWindow(
            [&](int readyFd, int endFd) { return runOtherWindowOnMeter(c.otherMeter, readyFd, endFd); });
        ASSERT_GE(other.pid, 0);
        const std::optional<std::string> otherInstrument = readLineFrom(other.ready);
        ::close(other.ready);
        std::string ownInstrument;
        {
            sim::SimPort meter;
            WindowHarness h;
            const bool meterUp = meter.start(sim::findSimInstrument("siglent-sdm3055")->make());
            EXPECT_TRUE(meterUp) << meter.error();
            if (otherInstrument && meterUp) {
                {
                    const std::string port = h.devices.addPort("ttyACM0", meter.path());
                    std::lock_guard<std::mutex> lock(h.ui->presenceMutex);
                    h.ui->presenceSerialPorts = {port};
                }
                {
                    std::lock_guard<std::mutex> lock(h.windowsMutex);
                    h.runningWindows.push_back({static_cast<int32_t>(other.pid), {"mervane"}});
                }
                // This window connects last: the shared file's bound device is its instrument.
                EXPECT_TRUE(wt::waitFor([&] {
                    h.holdProbe();
                    h.updateWithCheckDue();
                    ownInstrument = h.state.getDeviceId();
                    return !ownInstrument.empty() && h.ui->windowSetSelf().bindDeviceId == ownInstrument &&
                           readBindDeviceIdFromConfig(h.ui->baseConfigPath) == ownInstrument;
                })) << ownInstrument;
                std::string error;
                EXPECT_TRUE(h.ui->saveStartupWindowSet(error)) << error;
                h.serial.stop();
            }
            ::close(other.end);
            int status = -1;
            ASSERT_EQ(::waitpid(other.pid, &status, 0), other.pid);
            ASSERT_TRUE(otherInstrument) << "status " << status;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        EXPECT_EQ(otherInstrument->empty(), c.otherMeter == nullptr) << *otherInstrument;
        const std::vector<SnapshotDataRow> rows = savedRows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].bindDeviceId, ownInstrument);
        EXPECT_EQ(rows[1].bindDeviceId, *otherInstrument);

        // Restoring the set: this window takes the first row, and starts the other one.
        EXPECT_EQ(loadPrimaryLaunchFromSnapshot().bindDeviceId, ownInstrument);
        std::vector<std::vector<std::string>> started;
        RelaunchEnvironment restore;
        restore.pauseMs = 0;
        restore.processes = [] { return std::vector<ProgramProcess>{{1, {"mervane"}}}; };
        restore.start = [&](const std::vector<std::string>& arguments, std::string&) {
            started.push_back(arguments);
            return true;
        };
        restoreSiblingInstancesFromSnapshot(restore);
        ASSERT_EQ(started.size(), 1u);
        const auto bind = std::find(started[0].begin(), started[0].end(), "--bind-device");
        const bool bound = bind != started[0].end() && std::next(bind) != started[0].end();
        EXPECT_EQ(bound ? *std::next(bind) : std::string(), *otherInstrument);
    }
}

// A link connects its instrument and loses it again (unplugged, out of
// range); the window is then saved. The serial link and the USBTMC link run
// for real on simulated meters; the others are the harness's stand-ins, whose
// instrument is gone once they go back to scanning, its identity left on show
// as the USBTMC link leaves it.
TEST(WindowSetRows, ALinkThatLostItsInstrumentNamesNeitherItsPortNorItsIdentity) {
    using Step = std::function<void(WindowHarness&)>;
    const auto fakeConnects = [](std::atomic<bool> WindowHarness::*attached, const char* identity, DeviceType type) {
        return [=](WindowHarness& h) {
            h.state.setDeviceIdAndType(identity, type);
            h.*attached = true;
        };
    };
    std::string serialPort;
    sim::SimPort serialMeter;
    const struct {
        const char* what;
        bool usbtmcAtStart;
        Step connect, lose;
        std::function<bool(WindowHarness&)> lost; // the link no longer holds it
    } cases[] = {
        {"serial link, meter unplugged", false,
         [&](WindowHarness& h) {
             serialPort = h.devices.addPort("ttyACM0", serialMeter.path());
             std::lock_guard<std::mutex> lock(h.ui->presenceMutex);
             h.ui->presenceSerialPorts = {serialPort};
         },
         [&](WindowHarness& h) {
             {
                 std::lock_guard<std::mutex> lock(h.ui->presenceMutex);
                 h.ui->presenceSerialPorts.clear();
             }
             h.devices.removePort("ttyACM0");
             serialMeter.hangUp();
         },
         [](WindowHarness& h) { return !h.serial.running.load(); }},
        {"USBTMC link, meter unplugged", true, [](WindowHarness&) {},
         [](WindowHarness& h) { h.siglentAttached = false; }, // and the socket server stops, below
         [](WindowHarness& h) { return h.usbtmc.status.load() != LinkStatus::Connected; }},
        {"FNIRSI link, meter unplugged", false,
         fakeConnects(&WindowHarness::fnirsiAttached, "FNIRSI,FNB58,,0", DeviceType::FnirsiUsbMeter),
         [](WindowHarness& h) { h.fnirsi.status.store(LinkStatus::Scanning); },
         [](WindowHarness& h) { return h.fnirsi.status.load() != LinkStatus::Connected; }},
        {"UNI-T link, meter unplugged", false,
         fakeConnects(&WindowHarness::unitAttached, "UNIT,UT61E+,,0", DeviceType::UnitDmm),
         [](WindowHarness& h) { h.unitHid.status.store(LinkStatus::Scanning); },
         [](WindowHarness& h) { return h.unitHid.status.load() != LinkStatus::Connected; }},
        {"Bluetooth LE link, meter out of range", false,
         [](WindowHarness& h) {
             h.state.setDeviceIdAndType("ZT-5B (BLE)", DeviceType::BleMeter);
             h.ui->bleEnabled = true;
         },
         [](WindowHarness& h) { h.ble.setScanning(); },
         [](WindowHarness& h) { return h.ble.getStatus() != static_cast<int32_t>(LinkStatus::Connected); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScopedHome home;
        testenv::ScopedEnv socket(testhooks::kUsbtmcSocket, home.file("usbtmc.sock").c_str());
        sim::UsbtmcSocketServer usbtmcMeter;
        ASSERT_TRUE(usbtmcMeter.start(home.file("usbtmc.sock"), sim::makeSiglentSdm3065xUsbtmc()))
            << usbtmcMeter.error();
        serialMeter.stop();
        ASSERT_TRUE(serialMeter.start(sim::findSimInstrument("owon-xdm1041")->make())) << serialMeter.error();
        WindowHarness h(false, c.usbtmcAtStart);
        h.usbtmc.real = true;
        h.fnirsi.worker.behaviour.connects = true;
        h.unitHid.worker.behaviour.connects = true;
        h.ble.worker.behaviour.connects = true;
        const auto frame = [&] {
            h.holdProbe();
            h.updateWithCheckDue();
        };
        c.connect(h);
        // Connected: the row binds the instrument, which the window's own file then remembers.
        std::string identity;
        ASSERT_TRUE(wt::waitFor([&] {
            frame();
            identity = h.state.getDeviceId();
            return !identity.empty() && h.ui->windowSetSelf().bindDeviceId == identity &&
                   readBindDeviceIdFromConfig(h.ui->baseConfigPath) == identity;
        })) << identity;

        c.lose(h);
        usbtmcMeter.stop();
        ASSERT_TRUE(wt::waitFor([&] {
            frame();
            return c.lost(h);
        }));
        frame();
        std::string error;
        ASSERT_TRUE(h.ui->saveStartupWindowSet(error)) << error;
        const std::vector<SnapshotDataRow> rows = savedRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].bindDeviceId, "");
        EXPECT_EQ(stripSnapshotWinSuffix(rows[0].args), "");
        EXPECT_EQ(h.ui->windowSetSelf().bindDeviceId, "");
        h.serial.stop();
    }
}

} // namespace
