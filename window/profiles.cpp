// Instance numbers, per-device profiles and binding a window to one device.
// Instance 0 keeps its settings in the base file and every further instance in
// a file of its own; each instrument may have its own profile beside them. The
// instance's own file always holds the bound device and the reconnect memory.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "instances/instance_paths.h"
#include "platform/atomic_file.h"
#include "window/device_identity.h"
#include "window/settings_keys.h"
#include "window/ui_renderer.h"

namespace {

constexpr const char* kOldPldProfilePrefix = ".ravlet-USB-C-Meter-";
constexpr const char* kOldUulProfile = ".ravlet-2UUL-POWERMAX.conf";
constexpr const char* kProfileSuffix = ".conf";

bool canRead(const std::string& path) {
    return readFileText(path).has_value();
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The PLD meter's profile used to be keyed by the port's serial; one such file
// becomes the shared PLD profile (with two or more it is unclear which).
void migrateOldPldProfile(const std::string& home, const std::string& target) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(target, ec)) return;
    std::string found;
    int count = 0;
    for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= std::strlen(kOldPldProfilePrefix) + std::strlen(kProfileSuffix) ||
            name.rfind(kOldPldProfilePrefix, 0) != 0 || !endsWith(name, kProfileSuffix))
            continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        found = it->path().string();
        ++count;
    }
    if (count != 1) return;
    if (const auto content = readFileText(found)) (void)writeFileAtomically(target, *content);
}

// The 2UUL meter's profile carried its older model name.
void migrateOldUulProfile(const std::string& home, const std::string& target) {
    const std::string old = home + "/" + kOldUulProfile;
    if (!canRead(target) && canRead(old)) (void)std::rename(old.c_str(), target.c_str());
}

// A UNI-T instrument's profile was named after the maker's name in its
// identity ("Technologies"); the profile under its model's name starts as a
// copy of it. The old file stays as it is.
void migrateFormerProfile(const std::string& home, const std::string& identity, const std::string& target) {
    const std::string former = formerDeviceProfileFileName(identity);
    std::error_code ec;
    if (former.empty() || std::filesystem::exists(target, ec) || ec) return;
    if (const auto content = readFileText(home + "/" + former)) (void)writeFileAtomically(target, *content);
}

} // namespace

void UIRenderer::setInstanceId(int32_t instance) {
    instanceId = instance;
    if (instance < 1) return;
    configPath = baseConfigPath = ravletConfigPathForInstance(instance);
    configDeviceId.clear();
    publishedLinkInUse.reset(); // the new file has yet to be told
    // Only instance 0 switches the USBTMC link on by itself.
    bleEnabled = fnirsiEnabled = unitHidEnabled = usbtmcEnabled = usbtmcStarted = false;
    usbtmcThread.stop();
    // The constructor read instance 0's files. A further instance starts from
    // its own file only: nothing of instance 0 may carry over, least of all its
    // reconnect memory, which would switch this window to instance 0's power
    // meter profile and overwrite it.
    if (constructionDefaults) restoreSettingValues(*this, *constructionDefaults);
    for (const ReconnectKey& key : reconnectKeys()) (this->*key.member).clear();
    clearPendingResize();
    clearPendingPos();
    pendingFontPath.clear(); // instance 0's typeface goes too, unless this instance's file names one
    fontReloadPending = true;
    if (!loadConfig()) applyFreshDisconnectedDefaults();
    tryLoadDedicatedPerDeviceProfileAfterBaseLoad();
}

void UIRenderer::tryLoadDedicatedPerDeviceProfileAfterBaseLoad() {
    std::string bound = readConfigKeyValue(baseConfigPath, "bind_device_id");
    // Without a bound device, the remembered power meter names the profile.
    const struct {
        const std::string& identity;
        const char* prefix;
    } remembered[] = {{lastUulPowermacReconnectDeviceId, "2UUL,"},
                      {lastPldReconnectDeviceId, "PLD,"},
                      {lastMbmReconnectDeviceId, "MBM,"},
                      {lastQianliReconnectDeviceId, "QIANLI,"}};
    for (const auto& meter : remembered) {
        if (!bound.empty()) break;
        if (meter.identity.rfind(meter.prefix, 0) == 0) bound = meter.identity;
    }
    if (bound.empty()) return;

    const std::string path = deviceConfigPath(bound);
    if (path == configPath || !canRead(path)) return;
    configPath = path;
    configDeviceId = bound;
    loadConfig();
    std::printf("Loaded dedicated device profile from %s\n", configPath.c_str());
    std::fflush(stdout);
}

std::string UIRenderer::deviceConfigPath(const std::string& identity) {
    const auto home = homeDirectory();
    if (!home) return {};
    const std::string path = *home + "/" + deviceProfileFileName(identity);
    if (identity.rfind("PLD,", 0) == 0) migrateOldPldProfile(*home, path);
    if (identity.rfind("2UUL,", 0) == 0) migrateOldUulProfile(*home, path);
    migrateFormerProfile(*home, identity, path);
    return path;
}

void UIRenderer::loadDeviceProfileForBindIfPresent(const std::string& bindIdentity) {
    const std::string id = sanitizeConfigOneLineValue(bindIdentity);
    if (id.empty()) return;
    const std::string path = deviceConfigPath(id);
    if (path == configPath || !canRead(path)) return;
    configPath = path;
    configDeviceId = id;
    if (!loadConfig()) applyFreshDisconnectedDefaults();
}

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
    const std::map<std::string, std::string>* const maps[] = {&probeScpiIds, &probeRidenIds, &probeUulIds,
                                                              &probePldIds,  &probeMbmIds,   &probeQianliIds,
                                                              &probeAvhzyIds};
    for (const auto* map : maps)
        for (const auto& [port, identity] : *map)
            if (deviceIdBindMatch(bindIdentity, identity)) return port;

    // The made-up identities of these families carry a serial made from the port
    // name: a meter that moved to another port is still found when it is the only one.
    const struct {
        const char* prefix;
        const std::map<std::string, std::string>* map;
    } portSerialFamilies[] = {{"AVHzY,", &probeAvhzyIds},
                              {"PLD,", &probePldIds},
                              {"MBM,", &probeMbmIds},
                              {"QIANLI,", &probeQianliIds}};
    for (const auto& family : portSerialFamilies) {
        if (bindIdentity.rfind(family.prefix, 0) == 0) {
            if (family.map->size() == 1) return family.map->begin()->first;
            break;
        }
    }
    return {};
}
