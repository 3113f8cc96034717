// mervane-sim as a user runs it: a child process that serves one simulated
// instrument, prints the port path first, and ends on SIGTERM; served at a
// fixed place, it comes back to a link that stayed open when it is started
// again there, also after it was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/usbtmc_thread.h"
#include "platform/hid_device.h"
#include "sim/sim_registry.h"
#include "sim/socket_path.h"
#include "tests/ble/helper_under_test.h"
#include "tests/serial/serial_thread_access.h"
#include "tests/support/hid_rig.h"
#include "tests/support/text_files.h"

extern char** environ;

namespace {

std::string toolPath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mervane-sim").string();
}

// The tool run with args; its standard output and its messages come through
// pipes.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    explicit Child(const std::vector<std::string>& args) {
        int outFds[2], errFds[2];
        if (::pipe2(outFds, O_CLOEXEC) != 0) return;
        if (::pipe2(errFds, O_CLOEXEC) != 0) {
            ::close(outFds[0]);
            ::close(outFds[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errFds[1], 2);
        const std::string path = toolPath();
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(outFds[1]);
        ::close(errFds[1]);
        out = outFds[0];
        err = errFds[0];
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }
    // Output up to the first line break, or everything until the child closes it.
    std::string read(bool wholeOutput, int timeoutMs = testenv::kEventuallyMs) {
        return readFrom(out, wholeOutput, timeoutMs);
    }
    // Its messages up to the first line break, or all of them until it ends.
    std::string messages(bool wholeOutput, int timeoutMs = testenv::kEventuallyMs) {
        return readFrom(err, wholeOutput, timeoutMs);
    }
    std::string readFrom(int fd, bool wholeOutput, int timeoutMs) {
        std::string text;
        char c;
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, testenv::scaledMs(timeoutMs)) <= 0 || ::read(fd, &c, 1) != 1) break;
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

// What is in a folder, all the way down, without following a link: each path
// below it with its kind and its content or target.
std::map<std::string, std::string> contentsOf(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> contents;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const fs::file_status status = fs::symlink_status(path, ec);
        std::string& what = contents[path.lexically_relative(folder).string()];
        if (fs::is_symlink(status))
            what = "link to " + fs::read_symlink(path, ec).string();
        else if (fs::is_regular_file(status))
            what = "file: " + testenv::readText(path.string());
        else if (fs::is_directory(status))
            what = "folder";
        else
            what = fs::is_socket(status) ? "socket" : "other";
    }
    return contents;
}

// A socket file at path that nobody serves, as a killed server leaves it.
void leaveSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

void appendText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A tree at place that a tool built and left when it was killed.
void leaveKilledTree(const std::string& place) {
    Child tool({"fnirsi-fnb58", "--at", place});
    EXPECT_NE(tool.read(false).find(place), std::string::npos);
} // killed

// Files of the user's, and a folder that is empty.
void layPrecious(const std::string& folder) {
    testenv::writeText(folder + "/precious.txt", "mine");
    std::filesystem::create_directory(folder + "/empty");
}

// A tree left at a fixed place that runs out of it, or is someone else's, is
// refused and not touched; the tool clears and removes only what it made, in
// the tree's own folders, never through a link and never on the word of a
// mark alone.
TEST(MervaneSim, ATreeLeftAtAFixedPlaceIsClearedOnlyInsideItAndOnlyOfWhatTheToolMade) {
    namespace fs = std::filesystem;
    const std::string mark = "/sys/.mervane-sim-tree";
    struct Case {
        const char* what;
        // Lays the place and what is outside it; false: it cannot be laid here.
        std::function<bool(const std::string& place, const std::string& outside)> lay;
        const char* refusal; // the end of the tool's message; null: it serves
    };
    const Case cases[] = {
        {"a link in sys that mark lines run through",
         [&](const std::string& place, const std::string& outside) {
             layPrecious(outside);
             leaveKilledTree(place);
             fs::create_directory_symlink(outside, place + "/sys/escape");
             appendText(place + mark, "sys/escape/precious.txt\nsys/escape/empty\n");
             return true;
         },
         "/sys/escape is a symbolic link"},
        {"a tree planted before any start, its mark naming a file through a link",
         [&](const std::string& place, const std::string& outside) {
             layPrecious(outside);
             fs::create_directories(place + "/sys");
             fs::create_directories(place + "/dev");
             fs::create_directory_symlink(outside, place + "/sys/x");
             testenv::writeText(place + mark, "mervane-sim\nsys/x/precious.txt\n");
             return true;
         },
         "/sys/x is a symbolic link"},
        {"dev a link to a folder of lock files and sockets",
         [&](const std::string& place, const std::string& outside) {
             testenv::writeText(outside + "/hidraw0.lock", "");
             leaveSocket(outside + "/hidraw0");
             leaveKilledTree(place);
             fs::remove_all(place + "/dev");
             fs::create_directory_symlink(outside, place + "/dev");
             return true;
         },
         "/dev is a symbolic link"},
        {"sys of another user's",
         [&](const std::string& place, const std::string& outside) {
             layPrecious(outside);
             leaveKilledTree(place);
             return ::lchown((place + "/sys").c_str(), 65534, 65534) == 0; // only as root
         },
         "/sys belongs to another user"},
        {"a mark line naming the root, in a folder the user made",
         [&](const std::string& place, const std::string& outside) {
             layPrecious(outside);
             fs::create_directories(place);
             leaveKilledTree(place);
             appendText(place + mark, ".\n");
             return true;
         },
         nullptr},
    };
    static int run = 0; // the places stay: each run lays its own
    const std::string folder = testenv::home() + "/left-" + std::to_string(run++);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string place = folder + "/place-" + std::to_string(n);
        const std::string outside = folder + "/outside-" + std::to_string(n++);
        fs::create_directories(outside);
        if (!c.lay(place, outside)) {
            std::printf("not tried here (it needs root): %s\n", c.what);
            continue;
        }
        const auto placeBefore = contentsOf(place), outsideBefore = contentsOf(outside);
        Child tool({"fnirsi-fnb58", "--at", place});
        if (c.refusal) {
            EXPECT_EQ(tool.read(true), "");
            EXPECT_EQ(tool.wait(), 1);
            EXPECT_EQ(tool.messages(true),
                      "mervane-sim: " + place + " is left alone: " + place + c.refusal + "\n");
            EXPECT_EQ(contentsOf(place), placeBefore);
        } else {
            EXPECT_NE(tool.read(false).find(place), std::string::npos);
            ::kill(tool.pid, SIGTERM);
            EXPECT_EQ(tool.wait(), 0);
            EXPECT_TRUE(fs::is_directory(place)) << "the user's folder stays";
            EXPECT_TRUE(namesIn(place).empty());
        }
        EXPECT_EQ(contentsOf(outside), outsideBefore);
    }
}

// Two tools started at one place together: one serves a whole tree there, the
// other says so and ends without touching it; the one that serves removes the
// place at its end when it was made for it. Tried at a new place, a new
// place in a new folder, and a folder the user made.
TEST(MervaneSim, OfTwoSimulatorsStartedAtOncePlaceOneServesAndTheOtherLeavesItAlone) {
    namespace fs = std::filesystem;
    const sim::SimHidDeviceEntry* fnb58 = sim::findSimHidDevice("fnirsi-fnb58");
    ASSERT_NE(fnb58, nullptr);
    for (int pair = 0; pair < 9; ++pair) {
        const std::string top = testenv::home() + "/together-" + std::to_string(pair);
        const int kind = pair % 3;
        const std::string place = kind == 1 ? top + "/deep" : top;
        if (kind == 2) fs::create_directories(place);
        SCOPED_TRACE(place);
        Child tools[] = {Child({"fnirsi-fnb58", "--at", place}), Child({"fnirsi-fnb58", "--at", place})};
        const std::string lines[] = {tools[0].read(false), tools[1].read(false)};
        const int served = lines[0].empty() ? 1 : 0;
        ASSERT_NE(lines[served].find(place), std::string::npos) << lines[served];
        Child& loser = tools[1 - served];
        EXPECT_EQ(lines[1 - served], "");
        EXPECT_EQ(loser.wait(), 1);
        EXPECT_EQ(loser.messages(true), "mervane-sim: another simulator serves at " + place + "\n");

        EXPECT_TRUE(sim::socketServed(place + "/dev/hidraw0"));
        auto backend = hid::makeHidrawBackend(place + "/sys", place + "/dev");
        const std::vector<hid::HidDeviceInfo> devices = backend->hidDevices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].vendorId, fnb58->usb.vendorId);
        EXPECT_EQ(devices[0].productId, fnb58->usb.productId);
        EXPECT_EQ(devices[0].node, place + "/dev/hidraw0");

        ::kill(tools[served].pid, SIGTERM);
        EXPECT_EQ(tools[served].wait(), 0);
        if (kind == 2)
            EXPECT_TRUE(fs::is_directory(place) && namesIn(place).empty());
        else
            EXPECT_FALSE(fs::exists(top));
    }
    for (const std::string& name : namesIn(testenv::home()))
        EXPECT_NE(name.rfind(".mervane-sim", 0), 0u) << name;
}

// A tool killed at a place that it made in a new folder, started there again
// (twice), and then stopped cleanly removes the new folders too.
TEST(MervaneSim, AfterKillsAndACleanStopNoFolderMadeForThePlaceStays) {
    const std::string top = testenv::home() + "/new", place = top + "/deep";
    std::string line;
    {
        Child first({"fnirsi-fnb58", "--at", place});
        line = first.read(false);
        ASSERT_NE(line.find(place), std::string::npos);
    } // killed
    {
        Child second({"fnirsi-fnb58", "--at", place});
        EXPECT_EQ(second.read(false), line);
    } // killed
    Child last({"fnirsi-fnb58", "--at", place});
    EXPECT_EQ(last.read(false), line);
    ::kill(last.pid, SIGTERM);
    EXPECT_EQ(last.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(top));
}

TEST(MervaneSim, HelpListsEveryInstrumentAndBadArgumentsAreRefused) {
    Child help({"--help"});
    const std::string text = help.read(true);
    EXPECT_EQ(help.wait(), 0);
    for (const auto& e : sim::simInstruments())
        EXPECT_NE(text.find(e.name), std::string::npos) << e.name;
    for (const auto& e : sim::simHidDevices())
        EXPECT_NE(text.find(e.name), std::string::npos) << e.name;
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
