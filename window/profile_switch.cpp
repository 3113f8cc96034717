// Following the connected instrument, once per frame: a new identity switches
// the window to that instrument's own profile (the window stays where it is),
// a serial power meter or RD60xx supply is remembered so the next start tries
// its port first, and the window title names the instrument.
#include <GLFW/glfw3.h>
#include <algorithm>
#include <tuple>

#include "base/version.h"
#include "platform/atomic_file.h"
#include "window/device_identity.h"
#include "window/ui_renderer.h"

namespace {

constexpr int32_t kMinKeptSide = 100;
constexpr int32_t kFallbackWidth = 1274;
constexpr int32_t kFallbackHeight = 775;

// The third comma-separated field, trailing blanks and line breaks and then
// leading blanks removed.
std::string serialForTitle(const std::string& id) {
    const size_t first = id.find(',');
    if (first == std::string::npos) return {};
    const size_t second = id.find(',', first + 1);
    if (second == std::string::npos) return {};
    const size_t third = id.find(',', second + 1);
    std::string serial =
        id.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\r' || serial.back() == '\n'))
        serial.pop_back();
    serial.erase(0, std::min(serial.find_first_not_of(' '), serial.size()));
    return serial;
}

bool linkConnected(bool running, LinkStatus status) {
    return running && status == LinkStatus::Connected;
}

} // namespace

void UIRenderer::deviceProfileStep() {
    const bool serialIdentified = serialLinkIdentified(); // before the identity: see there
    // The identity and the type as one link published them together.
    const MeterState::DeviceIdAndType device = meterState.getDeviceIdAndType();
    const std::string& id = device.id;
    profileSwitchStep(id, device.type);
    reconnectMemoryStep(id, device.type, serialIdentified);
    if (window) {
        const std::string title = windowTitleText(id);
        if (title != lastWindowTitle) {
            lastWindowTitle = title;
            glfwSetWindowTitle(window, title.c_str());
        }
    }
}

void UIRenderer::profileSwitchStep(const std::string& id, DeviceType type) {
    if (id.empty() || id == lastDeviceId) return;
    const std::string path = deviceConfigPath(id);
    // The settings in use go to the file being left, which keeps naming its own
    // instrument; a save that another window's lock holds up still goes there.
    if (path != configPath) {
        saveConfig();
        keepUnsavedSettingsForLater();
    }
    lastDeviceId = id;
    configDeviceId = id;
    if (path == configPath) return;

    int32_t x = windowPosX, y = windowPosY, width = windowWidth, height = windowHeight;
    if (window) {
        int gx = 0, gy = 0, gw = 0, gh = 0;
        glfwGetWindowSize(window, &gw, &gh);
        glfwGetWindowPos(window, &gx, &gy);
        if (gw > 99 && gh > 99) {
            x = gx;
            y = gy;
            width = gw;
            height = gh;
        }
    }
    // Loading asks for the window rectangle of the layout the profile was saved
    // in; at run time the window keeps its place, its size and its column.
    const bool columnVisible = controlsColumnVisible;
    const auto pendingRequests = [this] {
        return std::tie(pendingWindowWidth, pendingWindowHeight, pendingWindowX, pendingWindowY,
                        pendingWindowPosValid);
    };
    const std::tuple<int32_t, int32_t, int32_t, int32_t, bool> requestsBefore = pendingRequests();
    // A save kept for the file taken up goes there first, so that loading finds it.
    if (!pendingLineEdits.empty()) retryPendingWrites();
    const bool hasProfile = readFileText(path).has_value();
    configPath = path;
    if (hasProfile)
        loadConfig();
    else
        applyDeviceTypeDefaults(type);
    controlsColumnVisible = columnVisible;
    pendingRequests() = requestsBefore;

    windowPosX = x;
    windowPosY = y;
    windowWidth = width < kMinKeptSide ? kFallbackWidth : width;
    windowHeight = height < kMinKeptSide ? kFallbackHeight : height;
    readoutColumnWidthPx = controlsColumnVisible
                               ? std::max(100, windowWidth - kControlsColumnWidth - columnGapPx())
                               : windowWidth;
    saveConfig();
}

void UIRenderer::reconnectMemoryStep(const std::string& id, DeviceType deviceType, bool serialIdentified) {
    struct Family {
        std::string* port; // null for the RD60xx supply, remembered by identity alone
        std::string* identity;
        void (UIRenderer::*persist)();
    };
    Family families[] = {
        {nullptr, &lastRidenRd60xxReconnectId, &UIRenderer::persistRidenReconnectToBase},
        {&lastUulPowermacReconnectPort, &lastUulPowermacReconnectDeviceId,
         &UIRenderer::persistUulReconnectToBase},
        {&lastPldReconnectPort, &lastPldReconnectDeviceId, &UIRenderer::persistPldReconnectToBase},
        {&lastMbmReconnectPort, &lastMbmReconnectDeviceId, &UIRenderer::persistMbmReconnectToBase},
        {&lastQianliReconnectPort, &lastQianliReconnectDeviceId, &UIRenderer::persistQianliReconnectToBase},
    };
    enum { kRiden, kUul, kPld, kMbm, kQianli, kNone };
    const auto forgetAllBut = [&](int keep) {
        for (int i = 0; i < kNone; ++i) {
            if (i == keep) continue;
            Family& f = families[i];
            if ((!f.port || f.port->empty()) && f.identity->empty()) continue;
            if (f.port) f.port->clear();
            f.identity->clear();
            (this->*f.persist)();
        }
    };

    const bool otherLinkHasInstrument =
        linkConnected(bleThread.isRunning(), static_cast<LinkStatus>(bleThread.getStatus())) ||
        linkConnected(fnirsiThread.running.load(), fnirsiThread.status.load()) ||
        linkConnected(unitHidThread.running.load(), unitHidThread.status.load()) ||
        ((usbtmcEnabled || siglentForced) && usbtmcThread.running.load());
    if (otherLinkHasInstrument) {
        forgetAllBut(kNone);
        return;
    }
    // A serial instrument is one the serial link identified on its port, not an
    // identity that another link left on show.
    if (!serialIdentified || id.empty()) return;

    if (ridenDeviceIdIsRd60xxFamily(id)) {
        if (lastRidenRd60xxReconnectId != id) {
            lastRidenRd60xxReconnectId = id;
            persistRidenReconnectToBase();
        }
        forgetAllBut(kRiden);
        return;
    }
    // The serial power meters remembered by port and identity, by device type.
    const std::pair<DeviceType, int> byType[] = {{DeviceType::UulPowerMac, kUul},
                                                 {DeviceType::MbmMeter, kMbm},
                                                 {DeviceType::PldUsbCMeter, kPld},
                                                 {DeviceType::QianliIBridgeA3, kQianli}};
    int remembered = kNone;
    for (const auto& [type, family] : byType)
        if (deviceType == type) remembered = family;
    forgetAllBut(remembered);
    if (remembered == kNone) return;
    Family& f = families[remembered];
    const std::string port = meterState.getPortName();
    if (*f.port != port || *f.identity != id) {
        *f.port = port;
        *f.identity = id;
        (this->*f.persist)();
    }
}

std::string UIRenderer::windowTitleText(const std::string& id) {
    std::string title = kMervaneWindowTitle;
    if (!id.empty()) {
        std::string model = extractModelName(id);
        if (model.empty()) model = id;
        const std::string serial = serialForTitle(id);
        title += " - " + model;
        if (!serial.empty()) title += " " + serial;
        return title;
    }
    const auto linkState = [](LinkStatus status, const char* name) -> std::string {
        if (status == LinkStatus::Idle) return std::string(" | ") + name + " (disconnected)";
        if (status == LinkStatus::Scanning) return std::string(" | ") + name + " (scanning...)";
        return {};
    };
    if (fnirsiEnabled) return title + linkState(fnirsiThread.status.load(), "FNIRSI");
    if (unitHidEnabled) return title + linkState(unitHidThread.status.load(), "UNI-T");
    if (usbtmcEnabled) {
        std::string model;
        {
            std::lock_guard<std::mutex> lock(presenceMutex);
            model = presentSiglentModel;
        }
        const char* name = model.find("UNI-T") != std::string::npos ? "UNI-T" : "Siglent";
        if (usbtmcThread.status.load() == LinkStatus::Scanning)
            return title + " | " + name + " (scanning...)";
        if (!usbtmcThread.running.load()) return title + " | " + name + " (disconnected)";
    }
    return title;
}
