// The probe thread: finds out which instrument sits on each serial port without
// starting the serial link, in three passes over the port list (SCPI
// identification, the non-SCPI serial families, AVHzY C3 meters), and records a
// display name and an identity per port under probeMutex. At most one sweep
// runs at a time; it ends by itself.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "model/riden_modbus.h"
#include "model/scpi_parser.h"
#include "model/uul_json_meter.h"
#include "platform/fd_wait.h"
#include "window/device_identity.h"
#include "window/ui_renderer.h"

// The port serial the serial families make from a port path (AVHzY family file).
std::string avhzy_fallback_serial_from_port(const std::string& portPath);

namespace {

using ProbeMap = std::map<std::string, std::string> UIRenderer::*;

constexpr int kIdnSettleMs = 40;
constexpr int kIdnReplyTimeoutMs = 180;
constexpr size_t kIdnReplyBytes = 255;
constexpr int kAvhzyModemSettleMs = 20;
constexpr int kAvhzyReplyDelayMs = 250;
constexpr int kAvhzyReplyTimeoutMs = 200;
constexpr size_t kAvhzyReplyBytes = 128;
// An AVHzY frame asking for the meter's identity: start byte, length 4 as 32-bit
// little-endian, payload 00 01 07 00, the payload's XOR, end byte.
constexpr uint8_t kAvhzyIdentityRequest[] = {0xA5, 0x04, 0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x06, 0x5A};

// A port opened for one probe turn: closed (and its lock released) on scope exit.
class ProbePort {
  public:
    explicit ProbePort(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        // Held by another program, another instance's link or this window's link: skip it.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || !configureRaw()) close();
    }
    ~ProbePort() { close(); }
    ProbePort(const ProbePort&) = delete;
    ProbePort& operator=(const ProbePort&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    bool configureRaw() {
        termios tio{};
        tio.c_cflag = CS8 | CREAD | CLOCAL;
        if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return false;
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
        flushBoth(fd_);
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

bool writeAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (waitWritable(fd, 50) != FdWait::Ready) return false;
            continue;
        }
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// One read of whatever arrived within timeoutMs; empty when nothing did.
std::string readOnce(int fd, int timeoutMs, size_t capacity) {
    if (waitReadable(fd, timeoutMs) != FdWait::Ready) return {};
    std::string buffer(capacity, '\0');
    const ssize_t n = ::read(fd, buffer.data(), capacity);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
}

// A non-SCPI family of pass 2: its probe answers whether the family spoke on
// the port and, on a hit, fills the identity and display name.
struct FamilyProbe {
    bool (*probe)(int fd, const std::string& port, std::string& identity, std::string& displayName);
    ProbeMap map;
};

const FamilyProbe kFamilyProbes[] = {
    {[](int fd, const std::string& port, std::string& identity, std::string& name) {
         if (!UulJsonMeter::probeUnixFd(fd, 900, 80)) return false;
         identity = SerialThread::uulDeviceIdForPort(port);
         name = "2UUL - POWERMAC";
         return true;
     },
     &UIRenderer::probeUulIds},
    {[](int fd, const std::string& port, std::string& identity, std::string& name) {
         if (!SerialThread::probeMbmMeterUnixFd(fd, 900)) return false;
         identity = SerialThread::mbmDeviceIdForPort(port);
         name = "MBM Meter";
         return true;
     },
     &UIRenderer::probeMbmIds},
    {[](int fd, const std::string& port, std::string& identity, std::string& name) {
         if (!SerialThread::probeQianliMeterUnixFd(fd, 700)) return false;
         identity = SerialThread::qianliDeviceIdForPort(port);
         name = "Qianli iBridge A3";
         return true;
     },
     &UIRenderer::probeQianliIds},
    {[](int fd, const std::string& port, std::string& identity, std::string& name) {
         if (!SerialThread::probePldMeterUnixFd(fd, 900)) return false;
         identity = SerialThread::pldDeviceIdForPort(port);
         name = "PLD USB-C Meter";
         return true;
     },
     &UIRenderer::probePldIds},
    {[](int fd, const std::string& port, std::string& identity, std::string& name) {
         (void)port;
         uint16_t registers[4] = {};
         if (!RidenModbus::tryProbeUnixFd(fd, registers, 280)) return false;
         identity = RidenModbus::makeDeviceIdString(registers);
         name = extractModelName(identity);
         if (name.empty()) name = "Riden";
         return true;
     },
     &UIRenderer::probeRidenIds},
};

constexpr ProbeMap kIdentityMaps[] = {&UIRenderer::probeScpiIds, &UIRenderer::probeRidenIds,
                                      &UIRenderer::probeUulIds,  &UIRenderer::probePldIds,
                                      &UIRenderer::probeMbmIds,  &UIRenderer::probeQianliIds,
                                      &UIRenderer::probeAvhzyIds};

} // namespace

void UIRenderer::startProbeThread(const std::vector<std::string>& ports, const std::string& portToSkip) {
    if (probeRunning.load()) return; // the running sweep is not disturbed
    if (probeThread.joinable()) probeThread.join();
    probeRunning.store(true);
    probeThread = std::thread(&UIRenderer::probeThreadLoop, this, ports, portToSkip);
}

void UIRenderer::recordProbeFinding(const std::string& port, const std::string& displayName, ProbeMap familyMap,
                                    const std::string& identity) {
    std::lock_guard<std::mutex> lock(probeMutex);
    probeDisplayNames[port] = displayName;
    for (ProbeMap map : kIdentityMaps) {
        if (map != familyMap) (this->*map).erase(port);
    }
    if (identity.empty())
        (this->*familyMap).erase(port);
    else
        (this->*familyMap)[port] = identity;
}

void UIRenderer::forgetProbeResults(const std::string& port) {
    std::lock_guard<std::mutex> lock(probeMutex);
    probeDisplayNames.erase(port);
    for (ProbeMap map : kIdentityMaps) (this->*map).erase(port);
}

void UIRenderer::probeThreadLoop(std::vector<std::string> ports, std::string portToSkip) {
    std::set<std::string> found;
    // Ports that this sweep opened in every pass and that answered nothing: what
    // an earlier sweep found there is gone. A port it could not open (held by a
    // link) keeps its results.
    std::set<std::string> silent(ports.begin(), ports.end());
    const auto skip = [&](const std::string& port, bool skipFound) {
        return port == portToSkip || (skipFound && found.count(port) != 0);
    };

    // Pass 1: SCPI identification.
    for (const std::string& port : ports) {
        if (!probeRunning.load()) break;
        if (skip(port, false)) continue;
        ProbePort p(port);
        if (!p.isOpen()) {
            silent.erase(port);
            continue;
        }
        writeAll(p.fd(), "*IDN?\n", 6);
        sleepMs(kIdnSettleMs);
        std::string reply = readOnce(p.fd(), kIdnReplyTimeoutMs, kIdnReplyBytes);
        reply.resize(std::strlen(reply.c_str()));
        if (!SCPIParser::isOwonFamilyIdn(reply)) continue;
        std::string name = extractModelName(reply);
        if (name.empty()) name = "Meter";
        const std::string identity = sanitizeConfigOneLineValue(reply.substr(0, reply.find_first_of("\r\n")));
        recordProbeFinding(port, name, &UIRenderer::probeScpiIds, identity);
        found.insert(port);
    }

    // Pass 2: the non-SCPI serial families; the first that answers decides.
    for (const std::string& port : ports) {
        if (!probeRunning.load()) break;
        if (skip(port, true)) continue;
        ProbePort p(port);
        if (!p.isOpen()) {
            silent.erase(port);
            continue;
        }
        flushBoth(p.fd());
        for (const FamilyProbe& family : kFamilyProbes) {
            std::string identity, name;
            if (family.probe(p.fd(), port, identity, name)) {
                recordProbeFinding(port, name, family.map, identity);
                found.insert(port);
                break;
            }
        }
    }

    // Pass 3: AVHzY C3 meters, which answer only with DTR low and RTS high.
    bool completed = true;
    for (const std::string& port : ports) {
        if (!probeRunning.load()) {
            completed = false;
            break;
        }
        if (skip(port, true)) continue;
        ProbePort p(port);
        if (!p.isOpen()) {
            silent.erase(port);
            continue;
        }
        flushBoth(p.fd());
        int lines = 0;
        if (::ioctl(p.fd(), TIOCMGET, &lines) == 0) {
            lines = (lines & ~TIOCM_DTR) | TIOCM_RTS;
            ::ioctl(p.fd(), TIOCMSET, &lines);
        }
        sleepMs(kAvhzyModemSettleMs);
        flushBoth(p.fd());
        writeAll(p.fd(), kAvhzyIdentityRequest, sizeof(kAvhzyIdentityRequest));
        sleepMs(kAvhzyReplyDelayMs);
        const std::string reply = readOnce(p.fd(), kAvhzyReplyTimeoutMs, kAvhzyReplyBytes);
        if (reply.find('\xA5') == std::string::npos) continue;
        recordProbeFinding(port, "AVHzY C3", &UIRenderer::probeAvhzyIds,
                           "AVHzY,C3," + avhzy_fallback_serial_from_port(port) + ",0");
        found.insert(port);
    }

    if (completed) {
        for (const std::string& port : silent)
            if (found.count(port) == 0 && port != portToSkip) forgetProbeResults(port);
    }
    pruneProbeResults(ports, portToSkip);
    probeRunning.store(false);
}

void UIRenderer::pruneProbeResults(const std::vector<std::string>& ports, const std::string& portToSkip) {
    const std::set<std::string> keep(ports.begin(), ports.end());
    const auto stale = [&](const std::string& port) { return port != portToSkip && keep.count(port) == 0; };
    std::lock_guard<std::mutex> lock(probeMutex);
    for (auto* map : {&probeDisplayNames, &probeScpiIds, &probeRidenIds, &probeUulIds, &probePldIds,
                      &probeMbmIds, &probeQianliIds, &probeAvhzyIds}) {
        for (auto it = map->begin(); it != map->end();) it = stale(it->first) ? map->erase(it) : std::next(it);
    }
}
