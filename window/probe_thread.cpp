// The probe thread: finds out which instrument sits on each serial port without
// starting the serial link, in three passes over the port list (SCPI
// identification, the non-SCPI serial families, AVHzY C3 meters), and records a
// display name and an identity per port under probeMutex. At most one sweep
// runs at a time; it ends by itself.
#include <cstring>
#include <functional>

#include "links/serial/avhzy.h"
#include "model/riden_modbus.h"
#include "model/scpi_parser.h"
#include "model/uul_json_meter.h"
#include "platform/fd_wait.h"
#include "platform/serial_port.h"
#include "window/device_identity.h"
#include "window/ui_renderer.h"

namespace {

using ProbeMap = std::map<std::string, std::string> UIRenderer::*;

// A line feed first: it ends whatever a meter holds of an unfinished line, such
// as the requests of the other families that an earlier sweep sent it when its
// answer came too late, so that "*IDN?" stands on a line of its own.
constexpr char kIdnQuery[] = "\n*IDN?\n";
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

constexpr int32_t kProbeBaud = 115200;

// A port opened for one probe turn with the serial layer's routine (exclusive
// lock taken without waiting, raw at 115200 baud, pending data discarded);
// closed, and its lock released, without restoring its settings.
class ProbePort {
  public:
    explicit ProbePort(const std::string& path) : fd_(openSerialPortRaw(path, kProbeBaud, nullptr, nullptr)) {}
    ~ProbePort() {
        if (fd_ >= 0) closeSerialPort(fd_, nullptr);
    }
    ProbePort(const ProbePort&) = delete;
    ProbePort& operator=(const ProbePort&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// One read of whatever arrived within timeoutMs; empty when nothing did.
std::string readOnce(int fd, int timeoutMs, size_t capacity) {
    std::string buffer(capacity, '\0');
    const SerialReadResult r = readSerialPort(fd, reinterpret_cast<uint8_t*>(buffer.data()), capacity, timeoutMs);
    buffer.resize(r.status == SerialReadStatus::Data ? r.count : 0);
    return buffer;
}

constexpr int kUulProbeBudgetMs = 900;
constexpr int kUulProbeSliceMs = 80;
constexpr int kMbmProbeBudgetMs = 900;
constexpr int kQianliProbeBudgetMs = 700;
constexpr int kPldProbeBudgetMs = 900;
constexpr int kRidenProbeBudgetMs = 280;

// The non-SCPI families of pass 2 whose identity is made from the port path:
// each probe answers whether its family spoke on the port within its budget.
struct FamilyProbe {
    bool (*answered)(int fd);
    std::string (*identityFor)(const std::string& port);
    const char* displayName;
    ProbeMap map;
};

const FamilyProbe kFamilyProbes[] = {
    {[](int fd) { return UulJsonMeter::probeUnixFd(fd, kUulProbeBudgetMs, kUulProbeSliceMs); },
     SerialThread::uulDeviceIdForPort, "2UUL - POWERMAC", &UIRenderer::probeUulIds},
    {[](int fd) { return SerialThread::probeMbmMeterUnixFd(fd, kMbmProbeBudgetMs); }, SerialThread::mbmDeviceIdForPort,
     "MBM Meter", &UIRenderer::probeMbmIds},
    {[](int fd) { return SerialThread::probeQianliMeterUnixFd(fd, kQianliProbeBudgetMs); },
     SerialThread::qianliDeviceIdForPort, "Qianli iBridge A3", &UIRenderer::probeQianliIds},
    {[](int fd) { return SerialThread::probePldMeterUnixFd(fd, kPldProbeBudgetMs); }, SerialThread::pldDeviceIdForPort,
     "PLD USB-C Meter", &UIRenderer::probePldIds},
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

void UIRenderer::stopProbeThread() {
    probeRunning.store(false);
    if (probeThread.joinable()) probeThread.join();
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

    // One pass: every port not skipped is opened and locked for its turn, which
    // tells whether an instrument answered. False when stop cut the pass short.
    const auto pass = [&](bool skipFound, const std::function<bool(const std::string&, int)>& turn) {
        for (const std::string& port : ports) {
            if (!probeRunning.load()) return false;
            if (port == portToSkip || (skipFound && found.count(port) != 0)) continue;
            ProbePort p(port);
            if (!p.isOpen()) {
                silent.erase(port);
                continue;
            }
            if (turn(port, p.fd())) found.insert(port);
        }
        return true;
    };

    // Pass 1: SCPI identification.
    pass(false, [&](const std::string& port, int fd) {
        writeSerialPort(fd, kIdnQuery, sizeof kIdnQuery - 1);
        sleepMs(kIdnSettleMs);
        std::string reply = readOnce(fd, kIdnReplyTimeoutMs, kIdnReplyBytes);
        reply.resize(std::strlen(reply.c_str()));
        if (!SCPIParser::isOwonFamilyIdn(reply)) return false;
        std::string name = extractModelName(reply);
        if (name.empty()) name = "Meter";
        const std::string identity = sanitizeConfigOneLineValue(reply.substr(0, reply.find_first_of("\r\n")));
        recordProbeFinding(port, name, &UIRenderer::probeScpiIds, identity);
        return true;
    });

    // Pass 2: the non-SCPI serial families; the first that answers decides.
    const auto probeBegins = [&](const std::string& probe) {
        if (probeBeginsForTesting) probeBeginsForTesting(probe);
    };
    pass(true, [&](const std::string& port, int fd) {
        flushBoth(fd);
        // Stop is looked at between the probes too, so the window's teardown
        // waits for one probe's budget at most, not for a whole port's turn.
        for (const FamilyProbe& family : kFamilyProbes) {
            if (!probeRunning.load()) return false;
            probeBegins(family.displayName);
            if (family.answered(fd)) {
                recordProbeFinding(port, family.displayName, family.map, family.identityFor(port));
                return true;
            }
        }
        if (!probeRunning.load()) return false;
        probeBegins("Riden");
        uint16_t registers[4] = {};
        if (!RidenModbus::tryProbeUnixFd(fd, registers, kRidenProbeBudgetMs)) return false;
        const std::string identity = RidenModbus::makeDeviceIdString(registers);
        const std::string model = extractModelName(identity);
        recordProbeFinding(port, model.empty() ? "Riden" : model, &UIRenderer::probeRidenIds, identity);
        return true;
    });

    // Pass 3: AVHzY C3 meters, which answer only with DTR low and RTS high.
    const bool completed = pass(true, [&](const std::string& port, int fd) {
        flushBoth(fd);
        setModemLinesDtrLowRtsHigh(fd); // a port without modem lines answers all the same
        sleepMs(kAvhzyModemSettleMs);
        flushBoth(fd);
        writeSerialPort(fd, kAvhzyIdentityRequest, sizeof(kAvhzyIdentityRequest));
        sleepMs(kAvhzyReplyDelayMs);
        const std::string reply = readOnce(fd, kAvhzyReplyTimeoutMs, kAvhzyReplyBytes);
        if (reply.find('\xA5') == std::string::npos) return false;
        recordProbeFinding(port, "AVHzY C3", &UIRenderer::probeAvhzyIds,
                           "AVHzY,C3," + avhzy_fallback_serial_from_port(port) + ",0");
        return true;
    });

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
