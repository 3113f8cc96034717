// Serial auto-connect: while no other transport is on, the connection manager
// picks a serial port and starts the serial link on it. A port given with
// "--port" (listed or not, as long as it exists) or the port of a bound device
// come first; otherwise the ports are ordered by what the probe thread found on
// them and by the reconnect memory, and each port whose attempt ended is
// skipped until the port list changes.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "model/steady_clock.h"
#include "window/device_identity.h"
#include "window/ui_renderer.h"

namespace {

constexpr int64_t kCheckIntervalMs = 500;
constexpr int64_t kCheckIntervalWhileRunningMs = 2000;
constexpr int64_t kProbeIntervalNs = 2'000'000'000;
constexpr int32_t kSerialBaud = 115200;

// Groups of the free choice's try order, by the probe's display name.
enum class PortGroup { Unnamed, Uul, Mbm, Qianli, Pld, Other };

struct GroupRule {
    PortGroup group;
    const char* fragments[3];
};
constexpr GroupRule kGroupRules[] = {
    {PortGroup::Uul, {"POWERMAC", "POWERMAX", "2UUL"}},
    {PortGroup::Mbm, {"MBM", "MAIN BOARD", "MEDIC"}},
    {PortGroup::Qianli, {"QIANLI", "IBRIDGE", nullptr}},
    {PortGroup::Pld, {"PLD", nullptr, nullptr}},
};

PortGroup groupOf(const std::string* displayName) {
    if (!displayName) return PortGroup::Unnamed;
    std::string upper = *displayName;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const GroupRule& rule : kGroupRules)
        for (const char* fragment : rule.fragments)
            if (fragment && upper.find(fragment) != std::string::npos) return rule.group;
    return PortGroup::Other;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The path leads to something (a link that leads nowhere is a port that is gone).
bool portExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The first port of a probe map whose identity is the remembered one, exactly or
// by its serial field.
std::string portMatching(const std::map<std::string, std::string>& probed, const std::string& remembered,
                         bool rd60xxOnly) {
    const std::string wanted = ridenSerialField(remembered);
    for (const auto& [port, identity] : probed) {
        if (rd60xxOnly && !ridenDeviceIdIsRd60xxFamily(identity)) continue;
        if (identity == remembered || (!wanted.empty() && ridenSerialField(identity) == wanted)) return port;
    }
    return {};
}

} // namespace

bool UIRenderer::startSerialOn(const std::string& port) {
    stopOtherLinks(Link::Serial);
    if (!serialThread.start(port, kSerialBaud)) return false;
    transportConnected.exchange(true);
    autoConnectPort = port;
    return true;
}

void UIRenderer::applyProbeRuleIfDue() {
    if (serialPorts.empty() || probeRunning.load()) return;
    const int64_t now = steadyNowNs();
    if (lastProbeStartNs != 0 && now - lastProbeStartNs < kProbeIntervalNs) return;
    lastProbeStartNs = now;
    startProbeThread(serialPorts, "");
}

void UIRenderer::autoConnectStep() {
    const int64_t now = steadyNowNs();
    const int64_t sinceMs = (now - lastAutoConnectCheckNs) / 1'000'000;
    const bool serialRunning = serialThread.running.load();
    if (sinceMs < (serialRunning ? kCheckIntervalWhileRunningMs : kCheckIntervalMs)) return;
    lastAutoConnectCheckNs = now;
    if (serialRunning || bleThread.isRunning() || bleForced || usbtmcEnabled || fnirsiEnabled || unitHidEnabled ||
        fnirsiThread.running.load() || unitHidThread.running.load())
        return;

    // Only a listing that really differs from the last one resets the tried
    // ports; the presence list is never emptied behind the presence thread's
    // back, so an unchanged list keeps what was tried.
    serialPorts = serialPortsForOpenMeterPicker();
    if (serialPorts != knownSerialPorts) {
        triedSerialPorts.clear();
        autoConnectPort.reset();
        // A port that went away and came back may fail as before: say so again.
        // The first listing is no change.
        if (!knownSerialPorts.empty()) serialThread.forgetReportedOpenFailures();
        knownSerialPorts = serialPorts;
    }

    // The last attempt has ended (the link does not run). What the probe found
    // on that port no longer holds: forget it, so that the next sweep looks again
    // instead of old results pinning this window to a port that stopped answering.
    if (autoConnectPort) {
        triedSerialPorts.insert(*autoConnectPort);
        forgetProbeResults(*autoConnectPort);
        autoConnectPort.reset();
    }

    if (!bindDeviceId.empty()) {
        const std::string port = findSerialPortForBindDeviceId(bindDeviceId);
        if (!port.empty()) startSerialOn(port);
        if (!serialThread.running.load()) applyProbeRuleIfDue();
        return;
    }
    if (!forcedPort.empty()) {
        forcedPort = stablePortPath(forcedPort); // its alias may have appeared since
        // The list holds only USB adapters; a port given by hand may be of
        // another kind (a built-in port, a pseudo-terminal) and is retried at
        // the same pace as long as it is there at all.
        if (contains(serialPorts, forcedPort) || portExists(forcedPort))
            startSerialOn(forcedPort);
        else
            applyProbeRuleIfDue();
        return;
    }
    if (serialPorts.empty()) return;
    // The ports are tried before a sweep is started, not after: a sweep started
    // first takes each port's lock at once, and with a single instrument that is
    // slow to probe it could win that race at every check, so the window would
    // never connect. The try order uses what earlier sweeps found either way.
    for (const std::string& port : autoConnectTryOrder()) {
        if (triedSerialPorts.count(port) != 0) continue;
        if (startSerialOn(port)) break;
    }
    if (!serialThread.running.load()) applyProbeRuleIfDue();
}

std::vector<std::string> UIRenderer::autoConnectTryOrder() {
    // Remembered ports as the list names them (a settings file may hold the node's own path).
    const auto listed = [&](const std::string& port) { return port.empty() ? port : stablePortPath(port); };
    const struct {
        std::string port;
        const std::string& identity;
        const std::map<std::string, std::string>& probed;
    } families[] = {
        {listed(lastUulPowermacReconnectPort), lastUulPowermacReconnectDeviceId, probeUulIds},
        {listed(lastPldReconnectPort), lastPldReconnectDeviceId, probePldIds},
        {listed(lastMbmReconnectPort), lastMbmReconnectDeviceId, probeMbmIds},
        {listed(lastQianliReconnectPort), lastQianliReconnectDeviceId, probeQianliIds},
    };
    std::string target;
    std::map<std::string, std::string> names;
    {
        std::lock_guard<std::mutex> lock(probeMutex);
        if (!lastRidenRd60xxReconnectId.empty())
            target = portMatching(probeRidenIds, lastRidenRd60xxReconnectId, true);
        for (const auto& family : families) {
            if (!target.empty()) break;
            if (family.identity.empty()) continue;
            if (!family.port.empty() && contains(serialPorts, family.port))
                target = family.port;
            else
                target = portMatching(family.probed, family.identity, false);
        }
        names = probeDisplayNames;
    }

    std::vector<std::string> order;
    const bool targetPlaced = !target.empty() && contains(serialPorts, target);
    if (targetPlaced) order.push_back(target);

    std::map<PortGroup, std::vector<std::string>> groups;
    for (const std::string& port : serialPorts) {
        if (targetPlaced && port == target) continue;
        const auto name = names.find(port);
        groups[groupOf(name != names.end() ? &name->second : nullptr)].push_back(port);
    }
    const bool rememberedMeter = !lastUulPowermacReconnectDeviceId.empty() || !lastMbmReconnectDeviceId.empty() ||
                                 !lastQianliReconnectDeviceId.empty() || !lastPldReconnectDeviceId.empty();
    std::vector<PortGroup> groupOrder = {PortGroup::Uul, PortGroup::Mbm, PortGroup::Qianli, PortGroup::Pld};
    if (!targetPlaced && rememberedMeter) {
        groupOrder.push_back(PortGroup::Unnamed);
        groupOrder.push_back(PortGroup::Other);
    } else {
        groupOrder.push_back(PortGroup::Other);
        groupOrder.push_back(PortGroup::Unnamed);
    }
    for (PortGroup group : groupOrder) order.insert(order.end(), groups[group].begin(), groups[group].end());
    return order;
}
