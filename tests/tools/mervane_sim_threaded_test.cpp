// mervane-sim as a user runs it: a child process that serves one simulated
// instrument, prints the port path first, and ends on SIGTERM; served at a
// fixed place, it comes back to a link that stayed open when it is started
// again there, also after it was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/usbtmc_thread.h"
#include "platform/hid_device.h"
#include "tests/ble/helper_under_test.h"
#include "tests/serial/serial_thread_access.h"
#include "sim/sim_registry.h"
#include "sim/socket_path.h"
#include "tests/support/hid_rig.h"
#include "tests/support/text_files.h"

extern char** environ;

namespace {

std::string toolPath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mervane-sim").string();
}

// The tool run with args; its standard output comes through a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;

    explicit Child(const std::vector<std::string>& args) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string path = toolPath();
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        out = pipeFds[0];
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // Output up to the first line break, or everything until the child closes it.
    std::string read(bool wholeOutput, int timeoutMs = testenv::kEventuallyMs) {
        std::string text;
        char c;
        while (true) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, testenv::scaledMs(timeoutMs)) <= 0 || ::read(out, &c, 1) != 1) break;
            if (!wholeOutput && c == '\n') break;
            text.push_back(c);
        }
        return text;
    }
    // Its exit code; -1 when a signal ended it, -2 when it was still running
    // after timeoutMs (it is killed then).
    int wait(int timeoutMs = testenv::kEventuallyMs) {
        int status = 0;
        if (!testenv::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs, 10))
            return -2; // the destructor kills it
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(MervaneSim, ServesAnInstrumentUntilTerminated) {
    Child tool({"owon-xdm1041", "--delay", "1"});
    ASSERT_GT(tool.pid, 0);
    const std::string path = tool.read(false);
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    serialtest::OutputCapture capture;
    MeterState state;
    MeasurementQueue queue;
    SerialThread link(state, queue);
    ASSERT_TRUE(link.start(path, 115200));
    EXPECT_TRUE(serialtest::waitFor([&] {
        MeasurementData d;
        return queue.tryDequeue(d) && d.valid;
    }));
    EXPECT_EQ(state.deviceType.load(), DeviceType::Multimeter);
    link.stop();

    ::kill(tool.pid, SIGTERM);
    EXPECT_EQ(tool.wait(), 0);
}

// The first line names the folders to read in place of /sys and /dev; the
// program's hidraw layer pointed at them finds the meter and reads it.
TEST(MervaneSim, ServesAHidMeterInAFakeSysfsTreeOfItsOwn) {
    Child tool({"fnirsi-fnb58"});
    ASSERT_GT(tool.pid, 0);
    const std::string line = tool.read(false);
    const std::string sysKey = "MERVANE_SYSFS_ROOT=", devKey = " MERVANE_DEVICE_DIR=";
    ASSERT_EQ(line.rfind(sysKey, 0), 0u) << line;
    const size_t dev = line.find(devKey);
    ASSERT_NE(dev, std::string::npos) << line;
    const std::string sysRoot = line.substr(sysKey.size(), dev - sysKey.size());
    const std::string devRoot = line.substr(dev + devKey.size());

    serialtest::OutputCapture capture;
    auto backend = hid::makeHidrawBackend(sysRoot, devRoot);
    hid::setBackendForTesting(backend.get());
    EXPECT_TRUE(fnirsiMeterUsbPresent());
    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> connected{false};
    {
        FnirsiHIDThread link(state, queue);
        link.start(connected);
        EXPECT_TRUE(serialtest::waitFor([&] {
            MeasurementData d;
            return queue.tryDequeue(d) && d.valid;
        }));
        EXPECT_EQ(state.getDeviceId(), "FNIRSI,FNB58,,0");
        link.stop();
    }
    hid::setBackendForTesting(nullptr);

    ::kill(tool.pid, SIGTERM);
    EXPECT_EQ(tool.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(sysRoot)); // the tree goes with the tool
}

// The helper on the bus at address finds the simulated meter and reads it.
void expectHelperReadsTheMeter(const std::string& address) {
    bletest::HelperUnderTest helper(address);
    ASSERT_TRUE(helper.started());
    EXPECT_EQ(helper.line(), "STATUS starting");
    EXPECT_EQ(helper.line(), "STATUS scanning");
    EXPECT_EQ(helper.line(), "DEVICE BDM Sim Meter");
    EXPECT_EQ(helper.line(), "STATUS connected");
    EXPECT_EQ(helper.line().rfind("VALUE 0 3.3", 0), 0u);
    EXPECT_EQ(helper.terminate(), 0);
}

TEST(MervaneSim, BleMeterServesAMeterThatTheHelperReads) {
    Child tool({"ble-meter"});
    ASSERT_GT(tool.pid, 0);
    const std::string address = tool.read(false);
    ASSERT_EQ(address.rfind("unix:", 0), 0u) << address;
    expectHelperReadsTheMeter(address);

    ::kill(tool.pid, SIGTERM);
    EXPECT_EQ(tool.wait(), 0);
}

// A link of the window's kind on what the tool serves at a place.
struct PlaceCase {
    const char* instrument;
    const char* place; // under the test's HOME
    std::function<std::unique_ptr<UsbLink>(const std::string& place, MeterState&, MeasurementQueue&)> link;
};

// The tool stopped is an unplug; started again at the same place, a plug-in
// that the link, left running, notices by itself. The first stop is a kill,
// which leaves the old tree or socket behind for the next start to replace.
TEST(MervaneSim, AnInstrumentServedAtAFixedPlaceComesBackToALinkLeftRunning) {
    std::unique_ptr<hid::Backend> hidBackend;
    const PlaceCase cases[] = {
        {"fnirsi-fnb58", "hid-place",
         [&](const std::string& place, MeterState& state,
             MeasurementQueue& queue) -> std::unique_ptr<UsbLink> {
             hidBackend = hid::makeHidrawBackend(place + "/sys", place + "/dev");
             hid::setBackendForTesting(hidBackend.get());
             auto link = std::make_unique<FnirsiHIDThread>(state, queue);
             link->setSpeedUpForTesting(hidtest::linkSpeedUp());
             return link;
         }},
        {"siglent-sdm3065x-usbtmc", "usbtmc.sock",
         [](const std::string& place, MeterState& state,
            MeasurementQueue& queue) -> std::unique_ptr<UsbLink> {
             return std::make_unique<UsbtmcThread>(state, queue, makeSocketUsbBus(place),
                                                   [](int ms) { sleepMs(std::max(1, ms / 10)); });
         }},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.instrument);
        const std::string place = testenv::home() + "/" + c.place;
        serialtest::OutputCapture capture;
        auto first = std::make_unique<Child>(std::vector<std::string>{c.instrument, "--at", place});
        const std::string line = first->read(false);
        ASSERT_NE(line.find(place), std::string::npos) << line;

        MeterState state;
        MeasurementQueue queue;
        std::atomic<bool> connected{false};
        std::unique_ptr<UsbLink> link = c.link(place, state, queue);
        link->start(connected);
        EXPECT_TRUE(serialtest::waitFor([&] { return state.connected.load(); })) << capture.err();

        first.reset(); // killed
        EXPECT_TRUE(serialtest::waitFor([&] { return !state.connected.load(); })) << capture.err();
        Child again({c.instrument, "--at", place});
        EXPECT_EQ(again.read(false), line) << "the same place again";
        EXPECT_TRUE(serialtest::waitFor([&] { return state.connected.load(); })) << capture.err();
        link->stop();
        hid::setBackendForTesting(nullptr);

        ::kill(again.pid, SIGTERM);
        EXPECT_EQ(again.wait(), 0);
        EXPECT_FALSE(std::filesystem::exists(place)) << "the tree or socket goes with the tool";
    }
}

// The private bus at a fixed socket path keeps its address (without the
// daemon's guid, which a new daemon changes); the bus daemon ends with a
// killed tool, so the tool can serve there again.
TEST(MervaneSim, ABleMeterServedAtAFixedPlaceIsReadAgainAfterARestart) {
    const std::string socket = testenv::home() + "/ble bus";
    std::string address;
    {
        Child first({"ble-meter", "--at", socket});
        address = first.read(false);
        EXPECT_EQ(address, "unix:path=" + testenv::home() + "/ble%20bus");
    } // killed
    Child again({"ble-meter", "--at", address});
    EXPECT_EQ(again.read(false), address);
    expectHelperReadsTheMeter(address);
    ::kill(again.pid, SIGTERM);
    EXPECT_EQ(again.wait(), 0);
}

// Only what a killed simulator left is replaced: a file that is no socket, a
// folder with files of the user's, and a place another simulator serves are
// left as they are, and the tool says why and ends.
TEST(MervaneSim, AFixedPlaceThatIsNotAStaleSimulatorsIsLeftAlone) {
    const std::string home = testenv::home();
    testenv::writeText(home + "/notes.sock", "mine");
    std::filesystem::create_directories(home + "/user-folder");
    testenv::writeText(home + "/user-folder/notes.txt", "mine");
    Child servedSocket({"siglent-sdm3065x-usbtmc", "--at", home + "/served.sock"});
    ASSERT_EQ(servedSocket.read(false), home + "/served.sock");
    Child servedTree({"fnirsi-fnb58", "--at", home + "/served-tree"});
    ASSERT_NE(servedTree.read(false).find(home + "/served-tree"), std::string::npos);

    const std::vector<std::vector<std::string>> refused = {
        {"siglent-sdm3065x-usbtmc", "--at", home + "/notes.sock"},
        {"ble-meter", "--at", home + "/notes.sock"},
        {"fnirsi-fnb58", "--at", home + "/user-folder"},
        {"siglent-sdm3065x-usbtmc", "--at", home + "/served.sock"},
        {"fnirsi-fnb58", "--at", home + "/served-tree"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.back());
        Child tool(args);
        EXPECT_TRUE(tool.read(true).empty());
        EXPECT_EQ(tool.wait(), 1);
    }
    EXPECT_EQ(testenv::readText(home + "/notes.sock"), "mine");
    EXPECT_EQ(testenv::readText(home + "/user-folder/notes.txt"), "mine");
    EXPECT_TRUE(sim::socketServed(home + "/served.sock"));
    EXPECT_TRUE(sim::socketServed(home + "/served-tree/dev/hidraw0"));
}

// The names in a folder, sorted; empty when it is missing.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// At its end the tool removes what it made and nothing else: a folder the
// user made for it stays, and so does a file of the user's in a tree that a
// killed tool left there, which the next start clears around it.
TEST(MervaneSim, ATreeAtAFixedPlaceTakesOnlyWhatTheToolMadeWithIt) {
    const std::string empty = testenv::home() + "/empty-folder";
    std::filesystem::create_directories(empty);
    {
        Child tool({"fnirsi-fnb58", "--at", empty});
        ASSERT_NE(tool.read(false).find(empty), std::string::npos);
        ::kill(tool.pid, SIGTERM);
        EXPECT_EQ(tool.wait(), 0);
    }
    EXPECT_TRUE(std::filesystem::is_directory(empty));
    EXPECT_TRUE(namesIn(empty).empty());

    const std::string place = testenv::home() + "/marked";
    std::string line;
    {
        Child first({"fnirsi-fnb58", "--at", place});
        line = first.read(false);
        ASSERT_NE(line.find(place), std::string::npos);
    } // killed: the tree stays, with its mark
    testenv::writeText(place + "/sys/notes.txt", "mine");
    Child again({"fnirsi-fnb58", "--at", place});
    EXPECT_EQ(again.read(false), line);
    EXPECT_EQ(testenv::readText(place + "/sys/notes.txt"), "mine");
    ::kill(again.pid, SIGTERM);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_EQ(testenv::readText(place + "/sys/notes.txt"), "mine");
    EXPECT_EQ(namesIn(place), (std::vector<std::string>{"sys"}));
    EXPECT_EQ(namesIn(place + "/sys"), (std::vector<std::string>{"notes.txt"}));
}

TEST(MervaneSim, HelpListsEveryInstrumentAndBadArgumentsAreRefused) {
    Child help({"--help"});
    const std::string text = help.read(true);
    EXPECT_EQ(help.wait(), 0);
    for (const auto& e : sim::simInstruments()) EXPECT_NE(text.find(e.name), std::string::npos) << e.name;
    for (const auto& e : sim::simHidDevices()) EXPECT_NE(text.find(e.name), std::string::npos) << e.name;
    EXPECT_NE(text.find("ble-meter"), std::string::npos);
    EXPECT_NE(text.find("--at PLACE"), std::string::npos);

    const std::vector<std::vector<std::string>> bad = {{},
                                                       {"no-such-meter"},
                                                       {"owon-xdm1041", "--delay"},
                                                       {"owon-xdm1041", "--drop", "-3"},
                                                       {"owon-xdm1041", "--delay", "5ms"},
                                                       {"owon-xdm1041", "--frobnicate"},
                                                       {"ble-meter", "--silent"},
                                                       {"unit-ut61e", "--silent"},
                                                       {"owon-xdm1041", "--at", "/tmp/pts"},
                                                       {"unit-ut61e", "--at"},
                                                       {"unit-ut61e", "--at", ""}};
    for (const auto& args : bad) {
        Child tool(args);
        EXPECT_TRUE(tool.read(true).empty());
        EXPECT_EQ(tool.wait(), 2) << (args.empty() ? "" : args.back());
    }
}

} // namespace
