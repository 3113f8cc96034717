#include "sim/private_bus.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/fd_wait.h"
#include "sim/socket_path.h"

namespace sim {

namespace {

constexpr int kAddressTimeoutMs = 10000;
constexpr int kDaemonExitWaitMs = 2000;

// A path as a value in a D-Bus address: every byte but the few that need no
// escape as %XX, so that no comma, semicolon or equals sign in it is taken
// for the address's own syntax.
std::string addressValue(const std::string& path) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' ||
            c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
            out.push_back(c);
        } else {
            out += {'%', kHex[u >> 4], kHex[u & 15]};
        }
    }
    return out;
}

std::string busConfig(const std::string& address, bool denyBluetooth) {
    // The address is escaped already: nothing in it is markup.
    const std::string listen = "  <listen>" + address + "</listen>\n";
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>custom</type>\n" +
           listen +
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

bool PrivateBus::start(bool denyBluetooth, const std::string& socketPath) {
    if (!socketPath.empty() && !claimSocketPath(socketPath, error_)) return false;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mervane-bus-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error_ = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return false;
    }
    folder_ = pattern;
    const std::string config = folder_ + "/bus.conf";
    const std::string address =
        "unix:path=" + addressValue(socketPath.empty() ? folder_ + "/bus" : socketPath);
    std::ofstream(config) << busConfig(address, denyBluetooth);

    SpawnOptions options;
    options.output = ChildOutput::Pipe;
    options.errors = ChildOutput::Discard; // a daemon run as root warns about its descriptor limit
    // A daemon that outlived a killed simulator would go on holding the bus's
    // socket, so a simulator started again at the same path could not serve there.
    if (!daemon_.start({"setpriv", "--pdeathsig", "TERM", "--", "dbus-daemon", "--config-file=" + config,
                        "--nofork", "--print-address=1"},
                       options, error_))
        return false;
    std::string line;
    for (;;) {
        if (waitReadable(daemon_.outputFd(), kAddressTimeoutMs) != FdWait::Ready) break;
        char c = 0;
        const ssize_t n = ::read(daemon_.outputFd(), &c, 1);
        if (n < 0 && errno == EAGAIN) continue;
        if (n != 1 || c == '\n') break;
        line.push_back(c);
    }
    if (line.rfind("unix:", 0) != 0) {
        error_ = "dbus-daemon printed no address";
        return false;
    }
    address_ = address;
    // The daemon has read its configuration. A bus at a path of the caller's
    // needs the folder no more: gone now, a killed simulator cannot leave it behind.
    if (!socketPath.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
    return true;
}

PrivateBus::~PrivateBus() {
    if (daemon_.running()) {
        daemon_.signal(SIGTERM);
        if (!daemon_.waitExit(kDaemonExitWaitMs)) daemon_.signal(SIGKILL);
        daemon_.wait();
    }
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

} // namespace sim
