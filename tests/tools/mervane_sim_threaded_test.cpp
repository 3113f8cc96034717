// mervane-sim as a user runs it: a child process that serves one simulated
// instrument, prints the port path first, and ends on SIGTERM; served at a
// fixed place, it comes back to a link that stayed open when it is started
// again there, also after it was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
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
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/usbtmc_thread.h"
#include "platform/hid_device.h"
#include "sim/fake_sysfs.h"
#include "sim/sim_registry.h"
#include "sim/socket_path.h"
#include "tests/ble/helper_under_test.h"
#include "tests/serial/serial_thread_access.h"
#include "tests/support/hid_rig.h"
#include "tests/support/stale_socket.h"
#include "tests/support/text_files.h"

extern char** environ;

namespace {

using namespace std::string_literals;

std::string toolPath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mervane-sim").string();
}

// The tool run with args, by the wrapper when one is given (a program found
// on PATH, with its arguments, that runs the command after them); its
// standard output and its messages come through pipes.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int endedBySignal = 0; // the signal that ended it, once wait() has seen it end

    explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {},
                   const std::vector<std::string>& extraEnv = {}) {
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
        std::vector<std::string> command = wrapper;
        command.push_back(toolPath());
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (const auto& a : command)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The test's own variables first: the first of a name is the one read.
        std::vector<char*> envp;
        for (const auto& e : extraEnv)
            envp.push_back(const_cast<char*>(e.c_str()));
        for (char** e = environ; *e; ++e)
            envp.push_back(*e);
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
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
    // Its exit code; -1 when a signal ended it (which one: endedBySignal), -2
    // when it was still running after timeoutMs (it is killed then).
    int wait(int timeoutMs = testenv::kEventuallyMs) {
        int status = 0;
        if (!testenv::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs, 10))
            return -2; // the destructor kills it
        return ended(status);
    }
    // Whether it stopped (SIGSTOP) within timeoutMs; an end meanwhile is taken
    // as wait() takes it.
    bool waitStopped(int timeoutMs = testenv::kEventuallyMs) {
        int status = 0;
        if (!testenv::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG | WUNTRACED) == pid; }, timeoutMs,
                                10))
            return false;
        if (WIFSTOPPED(status)) return true;
        ended(status);
        return false;
    }

  private:
    int ended(int status) {
        pid = -1;
        endedBySignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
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
        EXPECT_FALSE(std::filesystem::exists(place + ".lock")) << "and so does a socket's lock file";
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
// folder with files of the user's, a place another simulator serves, and a
// socket with a file of the user's or a link where its lock file goes are
// left as they are, and the tool says why and ends.
TEST(MervaneSim, AFixedPlaceThatIsNotAStaleSimulatorsIsLeftAlone) {
    const std::string home = testenv::home();
    testenv::writeText(home + "/notes.sock", "mine");
    // A socket left, but a file of the user's, or a link, where its lock goes.
    ASSERT_TRUE(testenv::leaveStaleSocket(home + "/guarded.sock"));
    testenv::writeText(home + "/guarded.sock.lock", "mine");
    ASSERT_TRUE(testenv::leaveStaleSocket(home + "/linked.sock"));
    std::filesystem::create_symlink(home + "/elsewhere", home + "/linked.sock.lock");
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
        {"siglent-sdm3065x-usbtmc", "--at", home + "/guarded.sock"},
        {"siglent-sdm3065x-usbtmc", "--at", home + "/linked.sock"},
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
    EXPECT_EQ(testenv::readText(home + "/guarded.sock.lock"), "mine");
    EXPECT_TRUE(std::filesystem::is_socket(home + "/guarded.sock"));
    EXPECT_TRUE(std::filesystem::is_symlink(home + "/linked.sock.lock"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home + "/elsewhere")));
    EXPECT_TRUE(std::filesystem::is_socket(home + "/linked.sock"));
}

void appendText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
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
    appendText(place + "/sys/.mervane-sim-tree", "file sys/notes.txt 6f74686572\n"); // by hand, not its bytes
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

// The line that lists entry (its kind, its name, then what it holds) taken
// off the mark of the tree at place.
void takeOffMark(const std::string& place, const std::string& entry) {
    const std::string mark = place + "/sys/.mervane-sim-tree";
    std::string text = testenv::readText(mark);
    size_t at = std::string::npos;
    for (const char* kind : {"\nfolder ", "\nfile ", "\nlink "})
        if (at == std::string::npos) {
            at = text.find(kind + entry + " ");
            if (at == std::string::npos) at = text.find(kind + entry + "\n");
        }
    ASSERT_NE(at, std::string::npos) << entry;
    text.erase(at + 1, text.find('\n', at + 1) - at);
    testenv::writeText(mark, text);
}

// A killed tree at place whose file at entry is gone, and off the mark: the
// path where the user puts something of theirs.
std::string leaveKilledTreeWithout(const std::string& place, const std::string& entry) {
    leaveKilledTree(place);
    takeOffMark(place, entry);
    std::filesystem::remove(place + "/" + entry);
    return place + "/" + entry;
}

// A tree left at a fixed place that runs out of it, is someone else's, or has
// something of the user's at a name the tool writes, is refused and not
// touched; the tool clears and removes only what it made, in the tree's own
// folders, never through a link and never on the word of a mark alone. A tool
// killed at any step leaves a place that the next start takes.
TEST(MervaneSim, ATreeLeftAtAFixedPlaceIsClearedOnlyInsideItAndOnlyOfWhatTheToolMade) {
    namespace fs = std::filesystem;
    const std::string mark = "/sys/.mervane-sim-tree";
    const std::string kMineHex = "6d696e65"; // "mine", the bytes of precious.txt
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
             appendText(place + mark,
                        "file sys/escape/precious.txt " + kMineHex + "\nfolder sys/escape/empty\n");
             return true;
         },
         "/sys/escape is a symbolic link"},
        {"a tree planted before any start, its mark naming a file through a link",
         [&](const std::string& place, const std::string& outside) {
             layPrecious(outside);
             fs::create_directories(place + "/sys");
             fs::create_directories(place + "/dev");
             fs::create_directory_symlink(outside, place + "/sys/x");
             testenv::writeText(place + mark, "mervane-sim\nfile sys/x/precious.txt " + kMineHex + "\n");
             return true;
         },
         "/sys/x is a symbolic link"},
        {"dev a link to a folder of lock files and sockets",
         [&](const std::string& place, const std::string& outside) {
             testenv::writeText(outside + "/hidraw0.lock", "");
             EXPECT_TRUE(testenv::leaveStaleSocket(outside + "/hidraw0"));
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
             appendText(place + mark, "folder .\n");
             return true;
         },
         nullptr},
        {"mark lines whose parts end in a NUL byte, leading out of the place",
         [&](const std::string& place, const std::string& outside) {
             layPrecious(outside);
             fs::create_directories(place);
             leaveKilledTree(place);
             const std::string up = "sys/..\0/..\0/"s + fs::path(outside).filename().string();
             appendText(place + mark,
                        "file " + up + "/precious.txt " + kMineHex + "\nfolder " + up + "/empty\n");
             return true;
         },
         nullptr},
        {"a hard link to a file outside at a name the tool writes, taken off the mark",
         [&](const std::string& place, const std::string& outside) {
             layPrecious(outside);
             fs::create_hard_link(outside + "/precious.txt",
                                  leaveKilledTreeWithout(place, "sys/devices/usb1/1-1/idVendor"));
             return true;
         },
         "/sys/devices/usb1/1-1/idVendor is in the way: the simulator did not make it"},
        {"a mark that is a hard link to a file outside",
         [&](const std::string& place, const std::string& outside) {
             leaveKilledTree(place);
             fs::rename(place + mark, outside + "/mark");
             fs::create_hard_link(outside + "/mark", place + mark);
             return true;
         },
         "/sys/.mervane-sim-tree is in the way: the simulator did not make it"},
        {"a file of the user's at a name the tool writes",
         [&](const std::string& place, const std::string&) {
             testenv::writeText(leaveKilledTreeWithout(place, "sys/devices/usb1/1-1/product"), "mine");
             return true;
         },
         "/sys/devices/usb1/1-1/product is in the way: the simulator did not make it"},
        {"a FIFO at a name the tool writes",
         [&](const std::string& place, const std::string&) {
             return ::mkfifo(leaveKilledTreeWithout(place, "sys/devices/usb1/1-1/product").c_str(), 0644) ==
                    0;
         },
         "/sys/devices/usb1/1-1/product is in the way: the simulator did not make it"},
        {"mark lines leading out of the place with '..'",
         [&](const std::string& place, const std::string& outside) {
             layPrecious(outside);
             fs::create_directories(place);
             leaveKilledTree(place);
             const std::string up = "sys/../../" + fs::path(outside).filename().string();
             appendText(place + mark,
                        "file " + up + "/precious.txt " + kMineHex + "\nfolder " + up + "/empty\n");
             return true;
         },
         nullptr},
        {"a FIFO at the mark itself",
         [&](const std::string& place, const std::string&) {
             leaveKilledTree(place);
             fs::remove(place + mark);
             return ::mkfifo((place + mark).c_str(), 0644) == 0;
         },
         "/sys/.mervane-sim-tree is in the way: the simulator did not make it"},
        {"a folder of the user's, with a file in it, at a name the tool writes and its mark lists",
         [&](const std::string& place, const std::string&) {
             leaveKilledTree(place);
             const std::string product = place + "/sys/devices/usb1/1-1/product";
             fs::remove(product);
             fs::create_directory(product);
             testenv::writeText(product + "/notes.txt", "mine");
             return true;
         },
         "/sys/devices/usb1/1-1/product is in the way: the simulator did not make it"},
        {"a tool killed as it writes its mark (no file may grow), in a folder the user made",
         [&](const std::string& place, const std::string&) {
             fs::create_directories(place);
             Child killed({"fnirsi-fnb58", "--at", place}, {"prlimit", "--fsize=0", "--core=0", "--"});
             EXPECT_EQ(killed.read(true), "");
             EXPECT_EQ(killed.wait(), -1);
             EXPECT_EQ(killed.endedBySignal, SIGXFSZ);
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
            const int ended = tool.wait();
            EXPECT_EQ(ended, 1);
            if (ended == -2) { // stuck: a stop signal must still end it
                ::kill(tool.pid, SIGTERM);
                EXPECT_NE(tool.wait(), -2) << "SIGTERM did not end the tool";
            }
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

// A tool killed at any step of a start or a stop (MERVANE_SIM_KILL_AT: after
// each kind of make and removal) leaves a place that the next start clears
// and serves, and whose stop leaves the folder around the place as it was:
// a tree's folder, or a USBTMC meter's socket, whose stop moves the socket
// and the lock file beside it aside before it removes them.
TEST(MervaneSim, AToolKilledAtAnyStepLeavesAPlaceThatTheNextStartServes) {
    namespace fs = std::filesystem;
    enum class When { Start, StartOverALeftTree, Stop, StopOfAPlaceItMade };
    struct Case {
        const char* point;
        When when;
        const char* instrument = "fnirsi-fnb58";
        const char* at = ""; // below the place: the socket; empty: the place is a tree's folder
    };
    const Case cases[] = {
        {"staged-root:1", When::Start},
        {"staged-sys:1", When::Start},
        {"listed-folder:1", When::Start},
        {"made-folder:1", When::Start},
        {"listed-file:1", When::Start},
        {"created-file:1", When::Start},
        {"made-file:1", When::Start},
        {"listed-link:1", When::Start},
        {"made-link:1", When::Start},
        {"aside:1", When::StartOverALeftTree},
        {"removed:3", When::StartOverALeftTree},
        {"new-mark:1", When::StartOverALeftTree},
        {"aside:1", When::Stop}, // the node's socket
        {"aside:2", When::Stop}, // its lock file
        {"aside:3", When::Stop}, // the tree's newest entry
        {"removed:7", When::Stop},
        {"sys-aside:1", When::Stop},
        {"mark-removed:1", When::Stop},
        {"place-aside:1", When::StopOfAPlaceItMade},
        {"mark-removed:1", When::StopOfAPlaceItMade},
        {"aside:1", When::Stop, "siglent-sdm3065x-usbtmc", "meter.sock"}, // the socket
        {"aside:2", When::Stop, "siglent-sdm3065x-usbtmc", "meter.sock"}, // the lock file
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + c.instrument);
        const std::string folder = testenv::home() + "/killed-" + std::to_string(n++);
        const std::string place = folder + "/place";
        fs::create_directories(c.when == When::Stop ? place : folder);
        const auto before = contentsOf(folder);
        if (c.when == When::StartOverALeftTree) leaveKilledTree(place);
        const std::string at = *c.at ? place + "/" + c.at : place;
        {
            Child killed({c.instrument, "--at", at}, {}, {"MERVANE_SIM_KILL_AT="s + c.point});
            if (c.when == When::Stop || c.when == When::StopOfAPlaceItMade) {
                ASSERT_NE(killed.read(false).find(place), std::string::npos);
                ::kill(killed.pid, SIGTERM);
            } else {
                EXPECT_EQ(killed.read(true), "");
            }
            EXPECT_EQ(killed.wait(), -1);
            EXPECT_EQ(killed.endedBySignal, SIGKILL) << "killed at the point";
        }
        Child tool({c.instrument, "--at", at});
        const std::string line = tool.read(false);
        EXPECT_NE(line.find(place), std::string::npos) << tool.messages(line.empty());
        ::kill(tool.pid, SIGTERM);
        EXPECT_EQ(tool.wait(), 0);
        EXPECT_EQ(contentsOf(folder), before);
    }
}

// A file the user puts at a name of the tool's at the instant the tool removes
// it at its stop stays, with its bytes: the tool moves its entry aside first
// and checks what it moved. Its tree's entries, its node's socket and lock
// file, and a USBTMC meter's socket and the lock file beside it.
TEST(MervaneSim, AFileSwappedInAsTheToolRemovesAnEntryStays) {
    struct Case {
        const char* what;
        const char* instrument;
        const char* at;    // below the place: the socket; empty: the place is a tree's folder
        const char* point; // where the tool stops as it removes the entry
        const char* entry; // below the place
    };
    const Case cases[] = {
        {"the tree's newest entry", "fnirsi-fnb58", "", "aside:3:stop", "sys/class/hidraw/hidraw0"},
        {"the node's socket", "fnirsi-fnb58", "", "aside:1:stop", "dev/hidraw0"},
        {"the node's lock file", "fnirsi-fnb58", "", "aside:2:stop", "dev/hidraw0.lock"},
        {"a USBTMC meter's socket", "siglent-sdm3065x-usbtmc", "meter.sock", "aside:1:stop", "meter.sock"},
        {"the lock file beside it", "siglent-sdm3065x-usbtmc", "meter.sock", "aside:2:stop",
         "meter.sock.lock"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string place = testenv::home() + "/swapped-" + std::to_string(n++);
        std::filesystem::create_directories(place); // the user's: it stays where it is at the stop
        Child tool({c.instrument, "--at", *c.at ? place + "/" + c.at : place}, {},
                   {"MERVANE_SIM_KILL_AT="s + c.point});
        ASSERT_NE(tool.read(false).find(place), std::string::npos);
        ::kill(tool.pid, SIGTERM);
        ASSERT_TRUE(tool.waitStopped()) << "stopped as it removes the entry";
        const std::string entry = place + "/" + c.entry;
        std::filesystem::remove(entry); // the tool's, when it is still at its name
        testenv::writeText(entry, "mine");
        ::kill(tool.pid, SIGCONT);
        EXPECT_EQ(tool.wait(), 0);
        EXPECT_EQ(testenv::readText(entry), "mine");
    }
}

// The system's own cause of a failure is named: a file system without a free
// inode is full, whatever the next step of the tool then finds missing.
TEST(MervaneSim, AFullFileSystemIsNamedAsTheCause) {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "not tried here: it needs a user and mount namespace";
    const std::string folder = testenv::home() + "/small";
    std::filesystem::create_directories(folder);
    // Its own tmpfs with inodes for the place, sys and the mark, and no more.
    Child tool({"fnirsi-fnb58", "--at", folder + "/place"},
               {"unshare", "-rm", "sh", "-c",
                "mount -t tmpfs -o size=1m,nr_inodes=5 none \"$0\" 2>/dev/null || exit 99; exec \"$@\"",
                folder});
    EXPECT_EQ(tool.read(true), "");
    const int ended = tool.wait();
    if (ended == 99) GTEST_SKIP() << "not tried here: it needs a tmpfs of its own";
    EXPECT_EQ(ended, 1);
    const std::string messages = tool.messages(true);
    EXPECT_NE(messages.find("create folder: No space left on device"), std::string::npos) << messages;
}

// A tree built in a folder of its own (not at a place) writes no file but
// one it has just made: a hard link to a file outside at a name the tree
// makes is in the way, and that file keeps its bytes.
TEST(FakeSysfs, ATreeBuiltInAFolderWritesNoFileThatWasAtItsNameBefore) {
    namespace fs = std::filesystem;
    const std::string outside = testenv::home() + "/outside.txt", root = testenv::home() + "/direct";
    testenv::writeText(outside, "mine");
    fs::create_directories(root + "/sys/devices/usb1/1-1");
    fs::create_hard_link(outside, root + "/sys/devices/usb1/1-1/idVendor");
    {
        sim::FakeSysfs tree(root);
        EXPECT_THROW(tree.addHidDevice({0x2e3c, 0x5558, "FNB58"}), fs::filesystem_error);
    }
    EXPECT_EQ(testenv::readText(outside), "mine");
}

// What the user puts in place of the tool's entries while it serves stays at
// its stop: the tool removes its node, its lock file, its socket and the tree
// where it made them, in the folders it holds, and only while they are the
// ones it made.
TEST(MervaneSim, WhatTheUserPutsInPlaceOfTheToolsEntriesWhileItServesStaysAtItsStop) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        const char* instrument;
        const char* at; // below the place: the socket; empty: the place is a tree's folder
        // Changes the place while the tool serves; lays what must stay in
        // the folder beside it.
        std::function<void(const std::string& place, const std::string& outside)> change;
        // After the stop: what the user put there is as it was.
        std::function<void(const std::string& place)> kept;
    };
    const Case cases[] = {
        {"dev moved aside and a link to a folder with a node and a lock file in its place", "fnirsi-fnb58",
         "",
         [](const std::string& place, const std::string& outside) {
             fs::rename(place + "/dev", place + "/dev-aside");
             testenv::writeText(outside + "/hidraw0", "mine");
             testenv::writeText(outside + "/hidraw0.lock", "mine too");
             fs::create_directory_symlink(outside, place + "/dev");
         },
         [](const std::string& place) {
             EXPECT_TRUE(fs::is_symlink(place + "/dev"));
             EXPECT_TRUE(namesIn(place + "/dev-aside").empty()) << "the tool's node and lock go from there";
         }},
        {"the lock file removed and a file of the user's in its place", "fnirsi-fnb58", "",
         [](const std::string& place, const std::string&) {
             fs::remove(place + "/dev/hidraw0.lock");
             testenv::writeText(place + "/dev/hidraw0.lock", "mine");
         },
         [](const std::string& place) { EXPECT_EQ(testenv::readText(place + "/dev/hidraw0.lock"), "mine"); }},
        {"a file of the user's in place of one of the tree", "fnirsi-fnb58", "",
         [](const std::string& place, const std::string&) {
             const std::string product = place + "/sys/devices/usb1/1-1/product";
             fs::remove(product);
             testenv::writeText(product, "mine");
         },
         [](const std::string& place) {
             EXPECT_EQ(testenv::readText(place + "/sys/devices/usb1/1-1/product"), "mine");
         }},
        {"the socket moved aside and a file of the user's in its place", "siglent-sdm3065x-usbtmc",
         "meter.sock",
         [](const std::string& place, const std::string&) {
             fs::rename(place + "/meter.sock", place + "/aside.sock");
             testenv::writeText(place + "/meter.sock", "mine");
         },
         [](const std::string& place) { EXPECT_EQ(testenv::readText(place + "/meter.sock"), "mine"); }},
        {"the socket removed and a file of the user's in its place", "siglent-sdm3065x-usbtmc", "meter.sock",
         [](const std::string& place, const std::string&) {
             fs::remove(place + "/meter.sock");
             testenv::writeText(place + "/meter.sock", "mine");
         },
         [](const std::string& place) { EXPECT_EQ(testenv::readText(place + "/meter.sock"), "mine"); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string place = testenv::home() + "/changed-" + std::to_string(n++);
        const std::string outside = place + "-outside";
        fs::create_directories(outside);
        if (*c.at) fs::create_directories(place);
        Child tool({c.instrument, "--at", *c.at ? place + "/" + c.at : place});
        ASSERT_NE(tool.read(false).find(place), std::string::npos);
        c.change(place, outside);
        const auto outsideBefore = contentsOf(outside);
        ::kill(tool.pid, SIGTERM);
        EXPECT_EQ(tool.wait(), 0);
        EXPECT_EQ(contentsOf(outside), outsideBefore);
        c.kept(place);
    }
}

// Simulators started at one place together, in rounds at places made ready
// anew for each.
struct TogetherCase {
    const char* name;
    const char* instrument;
    std::function<std::string(int round)> place; // made ready for the round
    std::function<void(const std::string& place)> served;
    std::function<void(const std::string& place)> leftAtStop;
};

// Three tools started at one place together: one serves there, a whole tree or
// a socket, and the others say so and end without touching it; the one that
// serves removes at its end what it made. Tried at a new place, a new place
// in a new folder, a folder the user made, and a socket that a killed
// simulator left, which only one of them may replace.
TEST(MervaneSim, OfSimulatorsStartedAtOnePlaceTogetherOneServesAndTheOthersLeaveItAlone) {
    namespace fs = std::filesystem;
    const sim::SimHidDeviceEntry* fnb58 = sim::findSimHidDevice("fnirsi-fnb58");
    ASSERT_NE(fnb58, nullptr);
    const std::string home = testenv::home();
    const auto treeServed = [&](const std::string& place) {
        EXPECT_TRUE(sim::socketServed(place + "/dev/hidraw0"));
        auto backend = hid::makeHidrawBackend(place + "/sys", place + "/dev");
        const std::vector<hid::HidDeviceInfo> devices = backend->hidDevices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].vendorId, fnb58->usb.vendorId);
        EXPECT_EQ(devices[0].productId, fnb58->usb.productId);
        EXPECT_EQ(devices[0].node, place + "/dev/hidraw0");
    };
    const TogetherCase cases[] = {
        {"a new place", "fnirsi-fnb58",
         [&](int round) { return home + "/together-" + std::to_string(round); }, treeServed,
         [](const std::string& place) { EXPECT_FALSE(fs::exists(place)); }},
        {"a new place in a new folder", "fnirsi-fnb58",
         [&](int round) { return home + "/together-new-" + std::to_string(round) + "/deep"; }, treeServed,
         [](const std::string& place) { EXPECT_FALSE(fs::exists(fs::path(place).parent_path())); }},
        {"a folder the user made", "fnirsi-fnb58",
         [&](int round) {
             const std::string place = home + "/together-made-" + std::to_string(round);
             fs::create_directories(place);
             return place;
         },
         treeServed,
         [](const std::string& place) { EXPECT_TRUE(fs::is_directory(place) && namesIn(place).empty()); }},
        {"a socket a killed simulator left", "siglent-sdm3065x-usbtmc",
         [&](int round) {
             const std::string place = home + "/left-" + std::to_string(round) + ".sock";
             EXPECT_TRUE(testenv::leaveStaleSocket(place));
             return place;
         },
         [](const std::string& place) { EXPECT_TRUE(sim::socketServed(place)); },
         [](const std::string& place) {
             EXPECT_FALSE(fs::exists(fs::symlink_status(place)));
             EXPECT_FALSE(fs::exists(fs::symlink_status(place + ".lock")));
         }},
    };
    constexpr int kRounds = 3;
    constexpr size_t kTools = 3;
    for (const TogetherCase& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string place = c.place(round);
            SCOPED_TRACE(c.name + ": "s + place);
            std::vector<std::unique_ptr<Child>> tools;
            for (size_t i = 0; i < kTools; ++i)
                tools.push_back(
                    std::make_unique<Child>(std::vector<std::string>{c.instrument, "--at", place}));
            std::vector<std::string> lines;
            for (auto& tool : tools)
                lines.push_back(tool->read(false));
            const auto serving = [](const std::string& line) { return !line.empty(); };
            ASSERT_EQ(std::count_if(lines.begin(), lines.end(), serving), 1)
                << "exactly one serves: " << lines[0] << " | " << lines[1] << " | " << lines[2];
            const size_t served =
                static_cast<size_t>(std::find_if(lines.begin(), lines.end(), serving) - lines.begin());
            EXPECT_NE(lines[served].find(place), std::string::npos) << lines[served];
            for (size_t i = 0; i < kTools; ++i) {
                if (i == served) continue;
                EXPECT_EQ(tools[i]->wait(), 1);
                EXPECT_EQ(tools[i]->messages(true),
                          "mervane-sim: another simulator serves at " + place + "\n");
            }
            c.served(place);
            ::kill(tools[served]->pid, SIGTERM);
            EXPECT_EQ(tools[served]->wait(), 0);
            c.leftAtStop(place);
        }
    }
    for (const std::string& name : namesIn(home))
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
