// The OPEN METER list of the control column: the instruments this window's
// presence and probe threads found, each a button that starts a further window
// for it (one window per instrument), with this window's own instrument shown
// green and inert. While the list is shown it asks the probe thread for a sweep
// every 2 s (6 s while the serial link runs), never while the user scrolls or
// drags over the column.
//
// Labels come from instruments and are drawn as text: a button label is never a
// format string, and each entry has an id of its own (its port or transport), so
// two identical meters on two ports are two buttons.
#include <algorithm>

#include "base/error_log.h"
#include "model/steady_clock.h"
#include "window/device_identity.h"
#include "window/fitted_label.h"
#include "window/ui_renderer.h"

namespace {

constexpr int64_t kProbeEveryNs = 2'000'000'000;
constexpr int64_t kProbeEveryWhileSerialNs = 6'000'000'000;
const ImVec4 kConnectedEntry{0.1f, 0.4f, 0.1f, 1.0f};
const ImVec4 kScanningText{0.7f, 0.7f, 0.3f, 1.0f};
constexpr const char* kConnectedSuffix = "  (connected)";

// "##" in a label would hide the rest of it and change the button's id.
std::string visibleLabel(std::string label) {
    for (size_t at = label.find("##"); at != std::string::npos; at = label.find("##", at + 2))
        label.replace(at, 2, "# #");
    return label;
}

// A full-width entry under its own id; true when clicked. A label too long for
// the button is cut and ends in "..."; the button keeps the id of its whole
// label, whatever the column's width.
bool entry(const std::string& id, const std::string& label, bool connected) {
    ImGui::PushID(id.c_str());
    if (connected) {
        ImGui::PushStyleColor(ImGuiCol_Button, kConnectedEntry);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kConnectedEntry);
    }
    const ImVec2 size(-1.0f, 0.0f);
    const std::string whole = visibleLabel(label);
    const std::string shown = ellipsizeToWidth(whole, buttonLabelRoom(size.x));
    const bool clicked = ImGui::Button((shown == whole ? whole : shown + "###" + whole).c_str(), size);
    if (connected) ImGui::PopStyleColor(2);
    ImGui::PopID();
    return clicked;
}

bool linkConnected(const UsbLink& link) {
    return link.running.load() && link.status.load() == LinkStatus::Connected;
}

std::string orDefault(const std::string& text, const char* fallback) {
    return text.empty() ? std::string(fallback) : text;
}

// The identity's second comma-separated field without its leading blanks; the
// whole identity when it has fewer than two commas.
std::string usbtmcConnectedName(const std::string& identity) {
    const size_t first = identity.find(',');
    const bool twoCommas = first != std::string::npos && identity.find(',', first + 1) != std::string::npos;
    std::string name = twoCommas ? identityField(identity, 2) : identity;
    name.erase(0, std::min(name.find_first_not_of(' '), name.size()));
    return name;
}

} // namespace

void UIRenderer::launchInstance(const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"--instance",
                                          std::to_string(allocateNextMervaneInstanceId(discovery.runningWindows))};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::string error;
    if (!discovery.startWindow || !discovery.startWindow(arguments, error)) {
        if (!error.empty()) logErrorLine(error);
    }
}

std::vector<OpenMeterItem> UIRenderer::openMeterItems() {
    std::vector<OpenMeterItem> items;
    const auto add = [&](std::string id, std::string label, bool connected, std::vector<std::string> launch) {
        items.push_back({OpenMeterItem::Kind::Entry, std::move(id), std::move(label), connected, std::move(launch)});
    };
    const auto spacing = [&] { items.push_back({OpenMeterItem::Kind::Spacing, {}, {}, false, {}}); };
    const bool ownIdentified = serialLinkIdentified(); // before the identity: see there
    const std::string ownPort = meterState.getPortName();
    const std::string identity = meterState.getDeviceId();
    const bool serialRunning = serialThread.running.load();

    if (ownIdentified && !identity.empty())
        add("own-serial", orDefault(extractModelName(identity), "Meter") + kConnectedSuffix, true, {});
    bool anyNamed = false;
    {
        std::lock_guard<std::mutex> lock(probeMutex);
        for (const auto& [port, name] : probeDisplayNames) {
            anyNamed = anyNamed || !name.empty();
            if (serialRunning && port == ownPort) continue;
            add("port:" + port, name, false, {"--port", port});
        }
    }
    if (!serialRunning && identity.empty() && !anyNamed)
        items.push_back({OpenMeterItem::Kind::Scanning, {}, "SCANNING...", false, {}});

    spacing();
    const bool bleConnected =
        bleThread.isRunning() && bleThread.getStatus() == static_cast<int32_t>(LinkStatus::Connected);
    if (bleConnected)
        add("ble", std::string("BLE Meter") + kConnectedSuffix, true, {});
    else
        add("ble", "BLE Meter", false, {"--ble"});

    spacing();
    const bool fnirsiConnected = linkConnected(fnirsiThread);
    if (fnirsiPresent.load() || fnirsiConnected) {
        add("fnirsi",
            fnirsiConnected ? orDefault(extractModelName(identity), "FNIRSI") + kConnectedSuffix : "FNIRSI USB Meter",
            fnirsiConnected, fnirsiEnabled || fnirsiForced ? std::vector<std::string>{} : std::vector<std::string>{"--fnirsi"});
        spacing();
    }
    const bool unitConnected = linkConnected(unitHidThread);
    if (unitHidPresent.load() || unitConnected) {
        add("unit",
            unitConnected ? orDefault(extractModelName(identity), "UNI-T") + kConnectedSuffix
                          : "UNI-T UT61+ / UT161 / UT171 / UT181 / UT8802 / UT8804",
            unitConnected, unitHidEnabled || unitHidForced ? std::vector<std::string>{} : std::vector<std::string>{"--unit"});
        spacing();
    }
    const bool usbtmcConnected = linkConnected(usbtmcThread);
    if (siglentPresent.load() || usbtmcConnected) {
        std::string label;
        if (usbtmcConnected) {
            label = usbtmcConnectedName(identity) + kConnectedSuffix;
        } else {
            std::lock_guard<std::mutex> lock(presenceMutex);
            label = orDefault(presentSiglentModel, "Siglent DMM");
        }
        add("usbtmc", label, usbtmcConnected,
            usbtmcEnabled || siglentForced ? std::vector<std::string>{} : std::vector<std::string>{"--siglent"});
    }
    return items;
}

void UIRenderer::renderOpenMeterList(bool columnBusy) {
    ImGui::TextUnformatted("OPEN METER");
    ImGui::Spacing();

    // Probe scheduling: whole seconds since the last request, counted from the
    // first time the list is drawn.
    const bool serialRunning = serialThread.running.load();
    const int64_t now = steadyNowNs();
    if (!openMeterProbeClockNs) openMeterProbeClockNs = now;
    const int64_t wholeSecondsNs = (now - *openMeterProbeClockNs) / 1'000'000'000 * 1'000'000'000;
    if (!columnBusy && wholeSecondsNs >= (serialRunning ? kProbeEveryWhileSerialNs : kProbeEveryNs)) {
        openMeterProbeClockNs = now;
        startProbeThread(serialPortsForOpenMeterPicker(), serialRunning ? meterState.getPortName() : std::string());
    }

    for (const OpenMeterItem& item : openMeterItems()) {
        switch (item.kind) {
        case OpenMeterItem::Kind::Spacing: ImGui::Spacing(); break;
        case OpenMeterItem::Kind::Scanning: ImGui::TextColored(kScanningText, "%s", item.label.c_str()); break;
        case OpenMeterItem::Kind::Entry:
            if (entry(item.id, item.label, item.connected) && !item.launch.empty()) launchInstance(item.launch);
            break;
        }
    }
}
