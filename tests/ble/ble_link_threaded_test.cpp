// The Bluetooth LE link with small stand-in helpers (shell scripts): lines in
// pieces, a helper that ends, one that reports the adapter off, one that
// ignores SIGTERM, one that closes its output long before it ends, and a
// missing helper.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>

#include "base/error_log.h"
#include "base/test_hooks.h"
#include "links/ble/ble_helper_runner.h"
#include "links/ble/ble_thread.h"
#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "platform/fd_wait.h"
#include "tests/serial/output_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stop_bound.h"
#include "tests/support/test_child.h"
#include "tests/support/test_env.h"
#include "tests/support/text_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = testenv::kEventuallyMs;
// A stop gives a helper that ignores SIGTERM 0.75 s before it kills it, so such
// a stop waits that long by design; one whose helper ends at once takes a few ms.
constexpr int kSigtermGraceMs = 750;

class BleLink : public ::testing::Test {
  protected:
    ~BleLink() override {
        link.stop();
        setBleHelperPathForTesting("");
    }
    // A stand-in helper: a shell script with this body.
    void helper(const std::string& body) {
        static int counter = 0;
        const fs::path path = home.path() + "/helper-" + std::to_string(counter++) + ".sh";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        setBleHelperPathForTesting(path);
    }
    bool waitFor(const std::function<bool()>& cond) { return testenv::waitUntil(cond, kWaitMs); }
    int readings() {
        int n = 0;
        MeasurementData d;
        while (queue.tryDequeue(d)) ++n;
        return n;
    }
    // The helper's process id, which the scripts write to a file.
    pid_t helperPid() {
        pid_t pid = 0;
        waitFor([&] { return (std::ifstream(pidFile()) >> pid) && pid > 0; });
        return pid;
    }
    std::string pidFile() const { return home.path() + "/pid"; }
    static bool processGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

    testenv::ScopedHome home;
    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> connected{false};
    BLEThread link{state, queue};
};

TEST_F(BleLink, LinesInPiecesReachTheStateOnceEachAndStopKeepsTheMeterShown) {
    helper("echo $$ > " + pidFile() + "\n"
           "printf 'STATUS starting\\nSTATUS sc'; sleep 0.1; printf 'anning\\nDEVICE B'; sleep 0.1\n"
           "printf 'DM\\nSTATUS connected\\nVALUE 0 1.'; sleep 0.1; printf '5\\nVALUE 5 1e-09\\n'\n"
           "exec sleep 30");
    link.start(connected);
    EXPECT_TRUE(link.isRunning());
    EXPECT_EQ(link.getStatus(), static_cast<int32_t>(LinkStatus::Scanning));
    int taken = 0;
    ASSERT_TRUE(waitFor([&] { return (taken += readings()) >= 2; }));
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(state.sampleCount.load(), 2u);
    EXPECT_EQ(state.mode.load(), MeterMode::Capacitance);
    EXPECT_EQ(state.getDeviceId(), "BDM (BLE)");
    EXPECT_EQ(link.getStatus(), static_cast<int32_t>(LinkStatus::Connected));
    EXPECT_TRUE(connected.load());

    const pid_t pid = helperPid();
    link.start(connected); // running: nothing happens
    EXPECT_EQ(helperPid(), pid);

    EXPECT_TRUE(stopbound::stopsInTime([&] { link.stop(); }));
    EXPECT_FALSE(link.isRunning());
    EXPECT_EQ(link.getStatus(), static_cast<int32_t>(LinkStatus::Idle));
    EXPECT_FALSE(connected.load());
    EXPECT_TRUE(state.connected.load()); // the meter stays shown until something else changes it
    EXPECT_EQ(state.getDeviceId(), "BDM (BLE)");
    EXPECT_TRUE(processGone(pid)); // ended and reaped
}

TEST_F(BleLink, AHelperThatEndsStopsTheLinkUntilItIsStartedAgain) {
    helper("echo 'STATUS connected'; echo 'VALUE 0 1'; printf 'VALUE 0 2'");
    link.start(connected);
    ASSERT_TRUE(waitFor([&] { return !link.isRunning(); }));
    EXPECT_EQ(link.getStatus(), static_cast<int32_t>(LinkStatus::Idle));
    EXPECT_EQ(link.getLastError(), "BLE helper exited. Enable BLE again to retry.");
    EXPECT_EQ(readings(), 1); // the last line had no line feed
    EXPECT_TRUE(connected.load()); // the exit leaves the flag and the state as they were
    EXPECT_TRUE(state.connected.load());

    helper("echo 'STATUS scanning'; exec sleep 30");
    link.start(connected);
    EXPECT_TRUE(link.isRunning());
    EXPECT_EQ(link.getLastError(), "");
}

TEST_F(BleLink, AdapterOffIsShownAndTheLinkKeepsRunning) {
    helper("echo 'STATUS connected'; echo 'STATUS error_off'; exec sleep 30");
    link.start(connected);
    ASSERT_TRUE(waitFor([&] { return !link.getLastError().empty(); }));
    EXPECT_EQ(link.getLastError(), "Bluetooth is off. Turn the Bluetooth adapter on (e.g. bluetoothctl power on).");
    EXPECT_TRUE(link.isRunning());
    EXPECT_FALSE(connected.load());
    EXPECT_FALSE(state.connected.load());
    EXPECT_EQ(link.getStatus(), static_cast<int32_t>(LinkStatus::Idle));
}

// A user who started the link from a terminal learns why no meter comes,
// without opening the settings panels: each new reason once, on standard error
// and in the error log. The window's own stop is no reason to report.
TEST_F(BleLink, EachNewReasonIsPrintedOnceAndLogged) {
    const std::string logPath = home.file("errors.log");
    ASSERT_TRUE(openErrorLog(logPath));
    serialtest::OutputCapture capture;
    const std::string unavailable =
        "[BLE] Bluetooth not available. No Bluetooth adapter, or the Bluetooth service "
        "(bluetoothd) is not running.\n";
    const std::string off =
        "[BLE] Bluetooth is off. Turn the Bluetooth adapter on (e.g. bluetoothctl power on).\n";
    helper("echo 'STATUS error_unknown'; echo 'STATUS error_unknown'; echo 'STATUS error_off'\n"
           "echo 'STATUS connected'; echo 'STATUS error_off'; exec sleep 30");
    link.start(connected);
    ASSERT_TRUE(waitFor([&] { return capture.err().size() >= unavailable.size() + 2 * off.size(); }))
        << capture.err();
    link.stop();
    EXPECT_EQ(capture.err(), unavailable + off + off);

    helper("echo 'STATUS scanning'");
    link.start(connected);
    ASSERT_TRUE(waitFor([&] { return !link.isRunning(); }));
    const std::string exited = "[BLE] BLE helper exited. Enable BLE again to retry.\n";
    EXPECT_EQ(capture.err(), unavailable + off + off + exited);
    closeErrorLog();
    EXPECT_EQ(testenv::readText(logPath), capture.err());
}

TEST_F(BleLink, AHelperThatIgnoresSigtermIsEndedAllTheSame) {
    helper("trap '' TERM\necho $$ > " + pidFile() + "\necho 'STATUS scanning'\nwhile :; do sleep 0.05; done");
    link.start(connected);
    const pid_t first = helperPid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitFor([&] { return link.getStatus() == static_cast<int32_t>(LinkStatus::Scanning); }));
    link.requestStop(); // asks politely and does not wait
    EXPECT_FALSE(link.isRunning());

    // Starting again ends the old helper first, as promptly as a stop would;
    // its exit is no error of the new one.
    std::filesystem::remove(pidFile());
    EXPECT_TRUE(stopbound::stopsInTime([&] { link.start(connected); }, kSigtermGraceMs));
    EXPECT_TRUE(processGone(first));
    EXPECT_TRUE(link.isRunning());
    EXPECT_EQ(link.getLastError(), "");
    const pid_t second = helperPid();
    ASSERT_GT(second, 0);

    // It would run for ever: the stop returns, promptly, because it ended it.
    EXPECT_TRUE(stopbound::stopsInTime([&] { link.stop(); }, kSigtermGraceMs));
    EXPECT_TRUE(processGone(second));
}

// The helper ends only when the test lets it, so the link is seen running
// after the end of the output however slowly the machine goes.
TEST_F(BleLink, OutputClosedLongBeforeTheExitKeepsTheLinkRunningUntilTheExit) {
    const std::string release = home.file("release");
    helper("echo $$ > " + pidFile() + "\necho 'STATUS scanning'\nexec >&-\nwhile [ ! -e '" + release +
           "' ]; do sleep 0.05; done\nexit 0");
    link.start(connected);
    const pid_t pid = helperPid();
    ASSERT_TRUE(waitFor([&] { return link.getStatus() == static_cast<int32_t>(LinkStatus::Scanning); }));
    ASSERT_TRUE(waitFor([&] { return !fs::exists("/proc/" + std::to_string(pid) + "/fd/1"); }));
    sleepMs(200);                  // the link reads the end of the output
    EXPECT_TRUE(link.isRunning()); // the output has ended, the helper has not
    std::ofstream(release).flush();
    ASSERT_TRUE(waitFor([&] { return !link.isRunning(); }));
    EXPECT_EQ(link.getLastError(), "BLE helper exited. Enable BLE again to retry.");
    EXPECT_TRUE(waitFor([&] { return processGone(pid); })); // no zombie is left
}

TEST_F(BleLink, AMissingHelperLeavesTheLinkStoppedWithAMessage) {
    setBleHelperPathForTesting(home.path() + "/no-such-helper");
    link.start(connected);
    EXPECT_FALSE(link.isRunning());
    EXPECT_EQ(link.getLastError(), "Mervane BLE Helper app not found beside Mervane or in libexec/mervane.");

    const std::string notExecutable = home.path() + "/not-executable";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    setBleHelperPathForTesting(notExecutable);
    link.start(connected);
    EXPECT_FALSE(link.isRunning());
    EXPECT_EQ(link.getLastError(), "Mervane BLE Helper executable not found.");
}

// /proc/PID/stat: "pid (comm) state ppid ..."; the comm may hold blanks and
// parentheses, so the fields are read after its last ')'.
struct ProcStat {
    char state = 0;
    pid_t parent = 0;
};
std::optional<ProcStat> procStat(pid_t pid) {
    const std::string text = testenv::readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcStat st;
    std::istringstream(text.substr(close + 1)) >> st.state >> st.parent;
    return st;
}

pid_t firstChildOf(pid_t parent) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (const auto st = procStat(pid); st && st->parent == parent) return pid;
    }
    return 0;
}

// Mervane killed outright (no shutdown, so no stop of the link) must not leave
// its helper behind. Without Bluetooth the helper writes nothing more, so no
// broken pipe would end it either: only its request to end with its parent does.
TEST(BleLinkParent, TheHelperEndsWhenTheProgramThatStartedItIsKilled) {
    testenv::ScopedHome home;
    testenv::ScopedEnv bus(testhooks::kSystemBusAddress, ("unix:path=" + home.file("no-bus")).c_str());
    testenv::ScopedEnv job(testchild::kVariable, "ble-link");
    SpawnOptions options;
    options.output = ChildOutput::Pipe;
    options.errors = ChildOutput::Discard;
    ChildProcess program;
    std::string error;
    ASSERT_TRUE(program.start({executablePath()}, options, error)) << error;

    std::string said;
    ASSERT_TRUE(testenv::waitUntil(
        [&] {
            char chunk[64];
            const ssize_t n = ::read(program.outputFd(), chunk, sizeof chunk);
            if (n > 0) said.append(chunk, static_cast<size_t>(n));
            return said.find("ready\n") != std::string::npos;
        },
        kWaitMs));
    const pid_t helper = firstChildOf(program.pid());
    ASSERT_GT(helper, 0);

    program.signal(SIGKILL);
    program.wait();
    // Ended: gone, or a zombie that its new parent has not reaped yet.
    const bool ended = testenv::waitUntil(
        [&] {
            const auto st = procStat(helper);
            return !st || st->state == 'Z';
        },
        kWaitMs);
    if (!ended) ::kill(helper, SIGKILL);
    EXPECT_TRUE(ended);
}

} // namespace
