// The multi-instance panel, last of the CUSTOM panels: a preview of the window
// set as a save would write it now (one grey line per window: its instrument,
// its link and its number), "Save window set", and when the set was last saved.
//
// The preview needs the process list and other windows' settings files; both
// are read at most about once a second, not on every frame.
#include <cstdio>

#include "instances/instance_paths.h"
#include "instances/window_set.h"
#include "model/steady_clock.h"
#include "window/device_identity.h"
#include "window/settings_keys.h"
#include "window/ui_renderer.h"

namespace {

constexpr int64_t kPreviewRefreshNs = 1'000'000'000;
constexpr float kPreviewFontScale = 0.62f;
constexpr float kSaveButtonWidth = 180.0f;
const ImVec4 kPreviewText{0.42f, 0.42f, 0.42f, 1.0f};
constexpr const char* kMiddleDot = " \xC2\xB7 ";   // " · "
constexpr const char* kNoLabel = "\xE2\x80\x94";    // "—"

const char* transportName(const SnapshotSaveRow& row) {
    if (row.ble) return "BLE";
    if (row.siglent) return "Siglent (USBTMC)";
    if (row.fnirsi) return "FNIRSI (HID)";
    if (row.unit) return "UNI-T (HID)";
    if (!row.port.empty()) return "serial (saved path hint)";
    return "serial";
}

std::string boundDeviceLabel(const std::string& bound) {
    const std::string model = extractModelName(bound);
    if (model.empty()) return sanitizeConfigOneLineValue(bound);
    const std::string serial = sanitizeConfigOneLineValue(identityField(bound, 3));
    return serial.empty() ? model : model + kMiddleDot + "s/n " + serial;
}

} // namespace

std::vector<std::string> UIRenderer::multiInstancePreviewLines() {
    const LaunchSpec self = windowSetSelf();
    const OwnWindow own{self.instanceId, self.port, self.ble, self.siglent, self.fnirsi, self.unit, &self.bindDeviceId};
    const std::vector<SnapshotSaveRow> rows =
        snapshotRowsForSave(collectRunningInstanceRows(discovery.runningWindows), ownProcessId(), own);
    const bool connected = linkHoldsInstrument();
    const std::string identity = meterState.getDeviceId();

    std::vector<std::string> lines;
    for (const SnapshotSaveRow& row : rows) {
        std::string label;
        if (!row.bindDeviceId.empty()) {
            label = boundDeviceLabel(row.bindDeviceId);
        } else if (row.instanceId == instanceId) {
            if (connected && !identity.empty()) label = deviceModelForDisplay(identity);
            if (label.empty()) label = readConfigKeyValue(configPath, "last_device_model");
        } else {
            label = readConfigKeyValue(ravletInstanceConfigPath(row.instanceId), "last_device_model");
        }
        if (label.empty()) label = kNoLabel;
        lines.push_back(label + kMiddleDot + transportName(row) + "  (#" + std::to_string(row.instanceId) + ")");
    }
    return lines;
}

void UIRenderer::renderMultiInstancePanel() {
    ImGui::TextUnformatted("Multi-instance");
    ImGui::Separator();

    const int64_t now = steadyNowNs();
    if (!multiInstancePreview.takenNs || now - *multiInstancePreview.takenNs >= kPreviewRefreshNs) {
        multiInstancePreview.lines = multiInstancePreviewLines();
        multiInstancePreview.lastSavedHint = windowSetLastSavedHint();
        multiInstancePreview.takenNs = now;
    }

    ImGui::SetWindowFontScale(kPreviewFontScale);
    ImGui::PushStyleColor(ImGuiCol_Text, kPreviewText);
    if (multiInstancePreview.lines.empty()) ImGui::TextUnformatted("(no instances in preview)");
    for (const std::string& line : multiInstancePreview.lines)
        ImGui::TextUnformatted(line.c_str());
    ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1.0f);

    if (ImGui::Button("Save window set", ImVec2(kSaveButtonWidth, 0.0f))) {
        std::string error;
        if (saveStartupWindowSet(error)) {
            std::printf("Window set saved for next launch.\n");
            std::fflush(stdout);
        } else if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
        multiInstancePreview.takenNs.reset(); // the hint and the rows as saved, next frame
    }

    if (!multiInstancePreview.lastSavedHint.empty()) {
        ImGui::SetWindowFontScale(kPreviewFontScale);
        ImGui::TextColored(kPreviewText, "%s", multiInstancePreview.lastSavedHint.c_str());
        ImGui::SetWindowFontScale(1.0f);
    }
}
