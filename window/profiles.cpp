// Instance numbers, per-device profiles and binding a window to one device.
//
// FIXME: instance and profile files are read by the settings change; until then
// a window keeps its fresh defaults whatever instance or device it serves.
#include <cstdlib>

#include "window/device_identity.h"
#include "window/ui_renderer.h"

void UIRenderer::setInstanceId(int32_t instance) {
    instanceId = instance;
    if (instance < 1) return;
    const char* home = std::getenv("HOME");
    const std::string path = home ? std::string(home) + "/.ravlet-" + std::to_string(instance) + ".conf" : "";
    configPath = path;
    baseConfigPath = path;
    // Only instance 0 switches the USBTMC link on by itself.
    bleEnabled = fnirsiEnabled = unitHidEnabled = usbtmcEnabled = usbtmcStarted = false;
    usbtmcThread.stop();
    if (!loadConfig()) applyFreshDisconnectedDefaults();
    tryLoadDedicatedPerDeviceProfileAfterBaseLoad();
}

void UIRenderer::tryLoadDedicatedPerDeviceProfileAfterBaseLoad() {}

void UIRenderer::loadDeviceProfileForBindIfPresent(const std::string& bindIdentity) { (void)bindIdentity; }

void UIRenderer::setForcedBindDeviceId(const std::string& bindIdentity) {
    bindDeviceId = sanitizeConfigOneLineValue(bindIdentity);
    siglentForced = bleEnabled = usbtmcEnabled = usbtmcStarted = false;
    usbtmcThread.stop();
    if (bleThread.isRunning()) {
        bleThread.requestStop();
        bleThread.stop();
        bleStarted = false;
    }
    if (serialThread.running.load()) serialThread.stop();
    transportConnected.exchange(false);
}

std::string UIRenderer::findSerialPortForBindDeviceId(const std::string& bindIdentity) {
    if (bindIdentity.empty()) return {};
    std::lock_guard<std::mutex> lock(probeMutex);
    const std::map<std::string, std::string>* const maps[] = {&probeScpiIds,  &probeRidenIds,  &probeUulIds,
                                                              &probePldIds,   &probeMbmIds,    &probeQianliIds,
                                                              &probeAvhzyIds};
    for (const auto* map : maps)
        for (const auto& [port, identity] : *map)
            if (deviceIdBindMatch(bindIdentity, identity)) return port;

    // The made-up identities of these families carry a serial made from the port
    // name: a meter that moved to another port is still found when it is the only one.
    const struct {
        const char* prefix;
        const std::map<std::string, std::string>* map;
    } portSerialFamilies[] = {
        {"AVHzY,", &probeAvhzyIds}, {"PLD,", &probePldIds}, {"MBM,", &probeMbmIds}, {"QIANLI,", &probeQianliIds}};
    for (const auto& family : portSerialFamilies) {
        if (bindIdentity.rfind(family.prefix, 0) == 0) {
            if (family.map->size() == 1) return family.map->begin()->first;
            break;
        }
    }
    return {};
}
