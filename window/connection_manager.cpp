// The connection manager: once per frame it decides which of the five links
// runs, starts and stops them, keeps the shared connected flag up to date,
// switches a USB link on when its instrument is plugged in, and then runs serial
// auto-connect and the reading intake. The reading queue takes one producer at
// a time: before any link starts, every other link is stopped and joined.
#include <GLFW/glfw3.h>

#include "base/error_log.h"
#include "model/steady_clock.h"
#include "window/ui_renderer.h"

namespace {
constexpr int64_t kBleScanRestartNs = 5'000'000'000; // a helper scanning this long without a meter is restarted
constexpr int32_t kSerialBaud = 115200;
} // namespace

// The switch steps run first, so connectedFlagStep judges links already started or asked to stop
// in this frame. hotPlugStep has to come before autoConnectStep: the switch it sets makes the
// serial choice return early, although the USB link itself starts only in the next frame.
void UIRenderer::update() {
    bleSwitchStep();
    bleScanRestartStep();
    usbtmcSwitchStep();
    hidSwitchStep(Link::Fnirsi);
    hidSwitchStep(Link::UnitHid);
    connectedFlagStep();
    hotPlugStep();
    deviceProfileStep();
    autoConnectStep();
    graphToggleKeyStep();
    drainReadingsStep();
    samplePowerValuesStep();
    maybeSeedPsuSetpointsFromDevice();
    linkInUseStep();
}

// Acts on the threads only. The callers in the connection manager clear the enabled switches
// themselves, since one left on with its started flag unset would start its link again.
void UIRenderer::stopOtherLinks(Link keep) {
    // stop() also joins a thread that was only asked to stop earlier, or that
    // ended by itself and was not joined yet; on an idle link it is harmless.
    if (keep != Link::Ble) {
        if (bleThread.isRunning()) bleThread.requestStop();
        bleThread.stop();
    }
    // The kept link's slot is null and is skipped below, so a link that already runs is not
    // interrupted.
    UsbLink* const usbLinks[] = {keep != Link::Fnirsi ? &fnirsiThread : nullptr,
                                 keep != Link::UnitHid ? &unitHidThread : nullptr,
                                 keep != Link::Usbtmc ? &usbtmcThread : nullptr};
    for (UsbLink* link : usbLinks) {
        if (!link) continue;
        if (link->running.load()) link->requestStop();
        link->stop();
    }
    if (keep != Link::Serial) serialThread.stop();
}

bool UIRenderer::anyLinkRunning() const {
    return serialThread.running.load() || bleThread.isRunning() || fnirsiThread.running.load() ||
           unitHidThread.running.load() || usbtmcThread.running.load();
}

void UIRenderer::bleSwitchStep() {
    if (bleEnabled && !bleStarted && !bleThread.isRunning()) {
        stopOtherLinks(Link::Ble);
        // With both flags clear, the USB steps later in this frame do nothing; if two switches
        // were turned on together, Bluetooth LE wins.
        usbtmcEnabled = usbtmcStarted = fnirsiEnabled = fnirsiStarted = unitHidEnabled = unitHidStarted = false;
        // stopOtherLinks skipped this link, so a helper that ended by itself is joined here before
        // the new start.
        bleThread.stop();
        bleThread.start(transportConnected);
        bleStarted = true;
        bleScanTimerArmed = false;
    } else if (!bleEnabled && bleStarted) {
        bleThread.requestStop();
        bleThread.stop();
        bleStarted = false;
        bleScanTimerArmed = false;
    }
    // Enabled and started: nothing, also when the helper ended by itself; the
    // user switches Bluetooth LE off and on to try again.
}

void UIRenderer::bleScanRestartStep() {
    const bool scanning = bleEnabled && bleThread.isRunning() &&
                          bleThread.getStatus() == static_cast<int32_t>(LinkStatus::Scanning);
    if (!scanning) {
        bleScanTimerArmed = false;
        return;
    }
    const int64_t now = steadyNowNs();
    // Only an unbroken scan counts, because a frame in another state disarms the timer. First seen
    // at 10 s, a scan is restarted by the first frame at 15 s or later, and the count then begins
    // anew.
    if (!bleScanTimerArmed) {
        bleScanStartNs = now;
        bleScanTimerArmed = true;
    } else if (now - bleScanStartNs >= kBleScanRestartNs) {
        bleThread.stop();
        bleThread.start(transportConnected);
        bleScanTimerArmed = false;
    }
}

void UIRenderer::usbtmcSwitchStep() {
    // The running check delays a switch turned off and on quickly until the old thread has ended.
    if (usbtmcEnabled && !usbtmcStarted && !usbtmcThread.running.load()) {
        stopOtherLinks(Link::Usbtmc);
        bleEnabled = bleStarted = fnirsiEnabled = fnirsiStarted = unitHidEnabled = unitHidStarted = false;
        usbtmcThread.stop();
        // Drops a connected state left by the previous link; done after the start, this could wipe
        // out what the new thread reports.
        transportConnected.exchange(false);
        usbtmcThread.start(transportConnected);
        usbtmcStarted = true;
    } else if (!usbtmcEnabled && usbtmcStarted) {
        // Only asks, so the frame does not wait; the stop() before a later start joins the thread.
        usbtmcThread.requestStop();
        usbtmcStarted = false;
    }
    // A link that ended by itself turns its switch off, so hotPlugStep can turn it on again while
    // the instrument is present. For a forced link both flags stay set, which prevents a second
    // start and keeps serial auto-connect away.
    if (usbtmcEnabled && usbtmcStarted && !usbtmcThread.running.load() && !siglentForced)
        usbtmcEnabled = usbtmcStarted = false;
}

void UIRenderer::hidSwitchStep(Link which) {
    const bool fnirsi = which == Link::Fnirsi;
    UsbLink& link = fnirsi ? static_cast<UsbLink&>(fnirsiThread) : static_cast<UsbLink&>(unitHidThread);
    // References, so the assignments below reach the members of the chosen link.
    bool& enabled = fnirsi ? fnirsiEnabled : unitHidEnabled;
    bool& started = fnirsi ? fnirsiStarted : unitHidStarted;
    const bool forced = fnirsi ? fnirsiForced : unitHidForced;

    if (enabled && !started && !link.running.load()) {
        stopOtherLinks(which);
        bleEnabled = bleStarted = usbtmcEnabled = usbtmcStarted = false;
        (fnirsi ? unitHidEnabled : fnirsiEnabled) = false;
        (fnirsi ? unitHidStarted : fnirsiStarted) = false;
        link.stop();
        transportConnected.exchange(false);
        link.start(transportConnected);
        started = true;
    } else if (!enabled && started) {
        link.requestStop();
        started = false;
    }
    if (enabled && started && !link.running.load() && !forced) enabled = started = false;
}

void UIRenderer::connectedFlagStep() {
    // For USBTMC the flag is only lowered here: a running thread without a connected instrument
    // does not count.
    if ((usbtmcEnabled || siglentForced) && usbtmcThread.running.load() &&
        usbtmcThread.status.load() != LinkStatus::Connected && transportConnected.load()) {
        transportConnected.exchange(false);
    }
    // A running serial thread counts as connected by itself, unless USBTMC or UNI-T HID is enabled
    // or forced.
    if (serialThread.running.load() && !transportConnected.load() && !usbtmcEnabled && !siglentForced &&
        !unitHidEnabled && !unitHidForced) {
        transportConnected.exchange(true);
    } else if (!anyLinkRunning() && transportConnected.load()) {
        transportConnected.exchange(false);
    }
}

void UIRenderer::hotPlugStep() {
    const bool transportOn = bleEnabled || fnirsiEnabled || unitHidEnabled || usbtmcEnabled || bleForced ||
                             siglentForced || fnirsiForced || unitHidForced;
    if (transportOn || anyLinkRunning() || !forcedPort.empty() || !bindDeviceId.empty()) return;
    // At most one switch is set per call, in this order of preference; once set, it makes later
    // calls return above.
    if (siglentPresent.load()) {
        printOut("USBTMC instrument hotplug \xE2\x80\x94 enabling transport");
        usbtmcEnabled = true;
    } else if (fnirsiPresent.load()) {
        printOut("FNIRSI USB meter hotplug \xE2\x80\x94 enabling transport");
        fnirsiEnabled = true;
    } else if (unitHidPresent.load()) {
        printOut("UNI-T HID meter hotplug \xE2\x80\x94 enabling transport");
        unitHidEnabled = true;
    }
}

void UIRenderer::graphToggleKeyStep() {
    // ImGui's key query needs a current context and would crash without one.
    if (!ImGui::GetCurrentContext()) return;
    // The true asks for key repeat, so holding the keys keeps toggling.
    if (io.KeyCtrl && ImGui::IsKeyPressed(GLFW_KEY_G, true)) {
        showGraph = !showGraph;
        syncGlfwWindowForGraphToggle(showGraph);
        saveConfig();
    }
}

void UIRenderer::setForcedPort(const std::string& port) {
    forcedPort = stablePortPath(port);
    bleEnabled = fnirsiEnabled = unitHidEnabled = usbtmcEnabled = usbtmcStarted = false;
    stopOtherLinks(Link::Serial);
    // stopOtherLinks left serial alone, so a link on an earlier port is ended here.
    if (serialThread.running.load()) serialThread.stop();
    serialThread.forgetReportedOpenFailures(); // chosen anew: why it cannot open is news again
    // If the start fails, forcedPort stays set and autoConnectStep retries it, unless a device is
    // bound, which takes precedence.
    if (serialThread.start(forcedPort, kSerialBaud)) transportConnected.exchange(true);
}

// The helper itself is started by bleSwitchStep in the next update(). While bleForced is set,
// hotPlugStep and autoConnectStep do nothing, even with bleEnabled off.
void UIRenderer::setForcedBLE() {
    bleForced = bleEnabled = true;
    usbtmcEnabled = usbtmcStarted = fnirsiEnabled = unitHidEnabled = false;
    stopOtherLinks(Link::Ble);
    transportConnected.exchange(false);
}

// Started flags of other links that are still set here are cleared by the switch steps of the next
// update(), which also starts this link.
void UIRenderer::setForcedFnirsi() {
    fnirsiForced = fnirsiEnabled = true;
    bleEnabled = unitHidEnabled = usbtmcEnabled = usbtmcStarted = false;
    stopOtherLinks(Link::Fnirsi);
    transportConnected.exchange(false);
}

void UIRenderer::setForcedUnit() {
    unitHidForced = unitHidEnabled = true;
    bleEnabled = fnirsiEnabled = usbtmcEnabled = usbtmcStarted = false;
    stopOtherLinks(Link::UnitHid);
    transportConnected.exchange(false);
}

// siglentForced also stops usbtmcSwitchStep from turning the switch off when the thread ends, and
// connectedFlagStep from raising the flag for serial.
void UIRenderer::setForcedSiglent() {
    siglentForced = usbtmcEnabled = true;
    bleEnabled = fnirsiEnabled = unitHidEnabled = false;
    stopOtherLinks(Link::Usbtmc);
    transportConnected.exchange(false);
}
