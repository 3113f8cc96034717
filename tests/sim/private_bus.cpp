/*
 * Runs a dbus-daemon as a child process on a socket in a fresh temporary folder. Starting writes
 * the configuration, spawns the daemon and reads its address from the child's output pipe; a
 * failure on the way leaves a message in error_. Destruction stops the child before deleting the
 * folder that holds its socket.
 */
#include "tests/sim/private_bus.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/fd_wait.h"

namespace sim {

namespace {

// Applies to each wait for output, so it starts anew with every byte read.
constexpr int kAddressTimeoutMs = 10000;
constexpr int kDaemonExitWaitMs = 2000;

// The deny rule comes after the allow rules because in a D-Bus policy a later matching rule
// overrides an earlier one.
std::string busConfig(const std::string& socketPath, bool denyBluetooth) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>custom</type>\n"
           "  <listen>unix:path=" + socketPath + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n" +
           (denyBluetooth ? "    <deny send_destination=\"org.bluez\"/>\n" : "") +
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

bool PrivateBus::start(bool denyBluetooth) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so pattern
    // then holds the real folder name.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mervane-bus-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error_ = "mkdtemp " + pattern + " failed";
        return false;
    }
    folder_ = pattern;
    const std::string config = folder_ + "/bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(config) << busConfig(folder_ + "/bus", denyBluetooth);

    SpawnOptions options;
    options.output = ChildOutput::Pipe;
    options.errors = ChildOutput::Discard; // a daemon run as root warns about its descriptor limit
    // With --nofork the daemon stays the direct child, the process that the destructor signals and
    // waits for.
    if (!daemon_.start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, options,
                       error_))
        return false;
    std::string line;
    for (;;) {
        if (waitReadable(daemon_.outputFd(), kAddressTimeoutMs) != FdWait::Ready) break;
        char c = 0;
        // One byte at a time, so nothing past the newline is consumed.
        const ssize_t n = ::read(daemon_.outputFd(), &c, 1);
        if (n < 0 && errno == EAGAIN) continue;
        if (n != 1 || c == '\n') break;
        line.push_back(c);
    }
    if (line.rfind("unix:", 0) != 0) {
        error_ = "dbus-daemon printed no address";
        return false;
    }
    address_ = line;
    return true;
}

PrivateBus::~PrivateBus() {
    daemon_.signal(SIGTERM);
    // A daemon that outlasts the grace period is killed, which lets the final wait end.
    if (!daemon_.waitExit(kDaemonExitWaitMs)) daemon_.signal(SIGKILL);
    daemon_.wait();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

} // namespace sim
