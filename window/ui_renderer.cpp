// The window object as a whole: construction in its fixed order, teardown, the
// continuity icons and the small persistence entry points of the entry point.
#include "window/ui_renderer.h"

#include <GL/gl.h>
#include <algorithm>
#include <GLFW/glfw3.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stb_image.h>

#include "base/error_log.h"
#include "instances/window_set.h"
#include "model/steady_clock.h"
#include "platform/atomic_file.h"
#include "telemetry/telemetry.h"
#include "window/device_identity.h"
#include "window/settings_keys.h"

namespace {
constexpr int64_t kFirstCheckHeadStartNs = 10'000'000'000; // the first auto-connect check is due at once
} // namespace

int columnGapPx() {
    if (!ImGui::GetCurrentContext()) return 42;
    return static_cast<int>(std::lround(ImGui::GetStyle().ColumnsMinSpacing + 36.0f));
}

UIRenderer::UIRenderer(MeterState& state, MeasurementQueue& queue, SerialThread& serial, BLEThread& ble,
                       FnirsiHIDThread& fnirsi, UnitHidThread& unitHid, UsbtmcThread& usbtmc,
                       std::atomic<bool>& connectedFlag, ImGuiIO& guiIo, bool suppressUsbtmcAutoEnable,
                       DiscoverySources sources)
    : meterState(state), measurementQueue(queue), serialThread(serial), bleThread(ble), fnirsiThread(fnirsi),
      unitHidThread(unitHid), usbtmcThread(usbtmc), transportConnected(connectedFlag), io(guiIo),
      discovery(std::move(sources)) {
    readoutColumnInsets = layoutReadoutInsets();
    serialPorts = enumerateSerialPorts();

    startTimeNs = steadyNowNs();
    lastAutoConnectCheckNs = startTimeNs - kFirstCheckHeadStartNs;

    if (const char* home = std::getenv("HOME")) configPath = std::string(home) + "/.ravlet.conf";
    baseConfigPath = configPath;

    enumerateSystemFonts();
    constructionDefaults = std::make_shared<const SettingValues>(currentSettingValues(*this));
    if (!loadConfig()) applyFreshDisconnectedDefaults();
    tryLoadDedicatedPerDeviceProfileAfterBaseLoad();

    reloadFont((!selectedFontPath.empty() && selectedFontIdx > 0) ? selectedFontPath : std::string());
    fontReloadPending = false; // the atlas was just built

    if (discovery.siglentPresent && discovery.siglentPresent(nullptr) && !suppressUsbtmcAutoEnable) {
        std::printf("USBTMC instrument detected \xE2\x80\x94 enabling transport\n");
        std::fflush(stdout);
        usbtmcEnabled = true;
    }

    loadIcons();

    // Threads start last: when anything before throws, no thread is running yet
    // and the fatal handler gets the exception instead of std::terminate.
    presenceSerialPorts = serialPorts;
    startPresenceThread();
}

UIRenderer::~UIRenderer() {
    usbtmcThread.stop();
    stopPresenceThread();
    stopProbeThread();
    if (recording) stopRecording();
    // Nothing is drawn any more: a write that another window's lock holds up
    // may wait longer now (within what the entry point's exit has left of it).
    const FileEditWaitScope exitWait(kExitLockWaitMs);
    exiting = true;
    saveConfig();
    retryPendingWrites();
    if (settingsSavePending)
        logErrorLine(printableLine("Gave up saving config to " + configPath + " at exit: " + configSaveError));
    for (const auto& [what, pending] : pendingLineEdits) {
        if (keptSaveOutdated(pending)) continue; // said by the line above
        logErrorLine(printableLine(pending.wholeSave
                                       ? "Gave up saving config to " + pending.path + " at exit: " + pending.error
                                       : "Gave up recording " + what + " in " + pending.path + " at exit: " +
                                             pending.error));
    }
    for (const auto& [key, line] : unwrittenOwnLines) {
        std::string error;
        if (!persistOwnLineToBase(key.c_str(), line.value, error))
            logErrorLine(printableLine("Gave up recording " + line.what + " in " + baseConfigPath + " at exit: " + error));
    }
    if (std::string error; !quennor_write_pending_update_choice(&error))
        logErrorLine(printableLine("Gave up writing " + home_config_path() + " at exit: " + error));
}

bool UIRenderer::LoadTexture(const char* path, uint32_t& texture, int32_t& width, int32_t& height) {
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load(path, &w, &h, &channels, 4);
    if (!pixels) return false;
    // Without a current OpenGL context (a headless test) there is nothing to upload to.
    if (!glGetString(GL_VERSION)) {
        stbi_image_free(pixels);
        return false;
    }
    texture = createTexture(w, h, pixels, false);
    stbi_image_free(pixels);
    width = w;
    height = h;
    return true;
}

uint32_t UIRenderer::createTexture(int width, int height, const unsigned char* pixels, bool alphaOnly) {
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (alphaOnly) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
        // Sampled as (1, 1, 1, a): what an RGBA font atlas holds, at a quarter of the memory.
        const GLint whiteWithAlpha[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, whiteWithAlpha);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return name;
}

void UIRenderer::loadIcons() {
    const std::string resources = discovery.resourcesDir ? discovery.resourcesDir() : std::string();
    struct Icon {
        const char* file;
        uint32_t& texture;
        int32_t& width;
        int32_t& height;
        const char* message;
    };
    Icon icons[] = {
        {"cont-on.png", contOnTexture, contOnWidth, contOnHeight, "Loaded cont-on icon: "},
        {"cont-off.png", contOffTexture, contOffWidth, contOffHeight, "Loaded cont-off icon: "},
    };
    for (Icon& icon : icons) {
        // The resource folder first, then the working directory and the source tree's folder.
        std::vector<std::string> candidates;
        if (!resources.empty()) candidates.push_back(resources + "/" + icon.file);
        candidates.push_back(icon.file);
        candidates.push_back(std::string("resources/") + icon.file);
        for (const std::string& candidate : candidates) {
            if (LoadTexture(candidate.c_str(), icon.texture, icon.width, icon.height)) {
                std::printf("%s%dx%d\n", icon.message, icon.width, icon.height);
                std::fflush(stdout);
                break;
            }
        }
    }
}

void UIRenderer::releaseTextures() {
    releaseFontTexture();
    for (uint32_t* texture : {&contOnTexture, &contOffTexture}) {
        if (*texture != 0) {
            const GLuint name = *texture;
            glDeleteTextures(1, &name);
            *texture = 0;
        }
    }
}

void UIRenderer::saveConfigNow() { saveConfig(); }

void UIRenderer::saveWindowState(int32_t x, int32_t y, int32_t width, int32_t height) {
    if (x != windowPosX || y != windowPosY || width != windowWidth || height != windowHeight) {
        std::printf("Window state changed: %dx%d at (%d,%d)\n", width, height, x, y);
        std::fflush(stdout);
        windowPosX = x;
        windowPosY = y;
        windowWidth = width;
        windowHeight = height;
        saveConfig();
    }
    // Also when unchanged: the entry point's first call publishes the place the window opened at.
    windowPlaceStep();
}

int32_t UIRenderer::fullWindowWidthForPersistence() const {
    if (controlsColumnVisible) return windowWidth;
    return std::max(windowWidth, 100) + kControlsColumnWidth + columnGapPx();
}

bool UIRenderer::saveStartupWindowSet(std::string& error) {
    int32_t x = windowPosX, y = windowPosY, width = fullWindowWidthForPersistence(), height = windowHeight;
    if (window) {
        int gx = 0, gy = 0, gw = 0, gh = 0;
        glfwGetWindowPos(window, &gx, &gy);
        glfwGetWindowSize(window, &gw, &gh);
        if (gw >= 100 && gh >= 100) {
            saveWindowState(gx, gy, gw, gh);
            x = gx;
            y = gy;
            height = gh;
            width = fullWindowWidthForPersistence();
        }
    }
    saveConfig();

    // The window's own word on its bound device, also when it names none.
    const LaunchSpec self = windowSetSelf();
    return saveRunningInstancesSnapshot(instanceId, self.port, self.ble, self.siglent, self.fnirsi, self.unit, x, y,
                                        width, height, &self.bindDeviceId, error, discovery.runningWindows);
}

bool UIRenderer::serialLinkIdentified() const {
    return serialThread.running.load() && serialThread.identified.load();
}

LaunchSpec UIRenderer::windowSetSelf() const {
    const auto linkConnected = [](bool running, LinkStatus status) { return running && status == LinkStatus::Connected; };
    LaunchSpec self;
    self.instanceId = instanceId;
    // A port is the window's link when it was given, or once the serial link
    // identified an instrument on it: a port that auto-connect is only trying
    // (a silent adapter among others, whatever identity another link left on
    // show) would tie the window to it at the next start.
    self.port = forcedPort;
    if (self.port.empty() && serialLinkIdentified()) self.port = meterState.getPortName();
    self.port = portForRow(self.port);
    self.ble = bleForced ||
               (bleEnabled && bleThread.isRunning() && bleThread.getStatus() == static_cast<int32_t>(LinkStatus::Connected));
    self.siglent = siglentForced || (usbtmcEnabled && linkConnected(usbtmcThread.running.load(), usbtmcThread.status.load()));
    self.fnirsi = fnirsiForced || (fnirsiEnabled && linkConnected(fnirsiThread.running.load(), fnirsiThread.status.load()));
    self.unit = unitHidForced || (unitHidEnabled && linkConnected(unitHidThread.running.load(), unitHidThread.status.load()));
    // An identity binds the row only while a link holds its instrument: a
    // link that lost its meter may leave the identity on show (the USBTMC link
    // does), and a row bound to a meter that is gone keeps the window from the
    // link it was using.
    self.bindDeviceId = bindDeviceId;
    if (self.bindDeviceId.empty() && linkHoldsInstrument())
        self.bindDeviceId = sanitizeConfigOneLineValue(meterState.getDeviceId());
    return self;
}

bool UIRenderer::linkHoldsInstrument() const {
    const auto holds = [](bool running, LinkStatus status) { return running && status == LinkStatus::Connected; };
    return serialLinkIdentified() ||
           holds(bleThread.isRunning(), static_cast<LinkStatus>(bleThread.getStatus())) ||
           holds(fnirsiThread.running.load(), fnirsiThread.status.load()) ||
           holds(unitHidThread.running.load(), unitHidThread.status.load()) ||
           holds(usbtmcThread.running.load(), usbtmcThread.status.load());
}

void UIRenderer::linkInUseStep() {
    const LaunchSpec self = windowSetSelf();
    keepOwnLine(kLinkInUseKey, "the link in use", linkInUseValue(ownProcessId(), self), publishedLinkInUse,
                linkInUseRetryAtNs, linkInUseCheckAtNs);
    keepOwnLine(kInstrumentInUseKey, "the instrument in use", instrumentInUseValue(ownProcessId(), self.bindDeviceId),
                publishedInstrumentInUse, instrumentInUseRetryAtNs, instrumentInUseCheckAtNs);
}

void UIRenderer::windowPlaceStep() {
    keepOwnLine(kWindowPlaceKey, "the window's place",
                windowPlaceValue(ownProcessId(), windowPosX, windowPosY, fullWindowWidthForPersistence(), windowHeight),
                publishedWindowPlace, windowPlaceRetryAtNs, windowPlaceCheckAtNs);
}

void UIRenderer::keepOwnLine(const char* key, const char* what, const std::string& value,
                             std::optional<std::string>& published, std::optional<int64_t>& retryAtNs,
                             int64_t& checkAtNs) {
    const int64_t now = steadyNowNs();
    if (const auto unwritten = unwrittenOwnLines.find(key); unwritten != unwrittenOwnLines.end())
        unwritten->second.value = value; // what the exit writes when no later try does
    if (published == value) {
        // Nothing is left to write: a run of failures is over.
        retryAtNs.reset();
        unwrittenOwnLines.erase(key);
        if (now < checkAtNs) return;
        checkAtNs = now + kLinkInUseCheckNs;
        if (ownLineRecorded(key, value)) return;
        published.reset();
    }
    if (retryAtNs && now < *retryAtNs) return;
    std::string error;
    if (persistOwnLineToBase(key, value, error)) {
        published = value;
        retryAtNs.reset();
        unwrittenOwnLines.erase(key);
        checkAtNs = now + kLinkInUseCheckNs;
        return;
    }
    // A retry already set means this run of failures has been said.
    const bool said = retryAtNs.has_value();
    retryAtNs = now + kLinkInUseRetryNs;
    unwrittenOwnLines[key] = {what, value};
    // At exit it is tried once more, and said only if that fails too.
    if (said || exiting) return;
    // The frames try again at that pace, and the exit once more.
    logErrorLine(printableLine(std::string("Could not record ") + what + " in " + baseConfigPath + " yet: " + error +
                               " (trying again)"));
}
