// The values the window starts from when no settings file exists, the layout
// presets chosen by the kind of instrument, and the factory reset.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/number_text.h"
#include "window/ui_renderer.h"

namespace {

// The typeface a fresh window prefers for its readout, when the font list has it.
constexpr const char* kFreshReadoutFamily = "DejaVu Sans";

// A preset sets these members; an empty optional leaves its member as it is.
struct DeviceTypePreset {
    int32_t x, y, width, height;
    bool transparentBackground;
    float backgroundOpacity;
    std::optional<float> measurementFontScale;
    float modeFontScale;
    std::optional<float> readoutOffsetX, readoutOffsetY;
    bool showGraph;
    int32_t graphSource;
    float psuVoltageColor[3];
    float psuFontScale;
    float psuReadoutOffsetY;
};

constexpr int kGraphSourceVoltage = 1;

// USB and USB-C power meters (device types 4 to 9).
constexpr DeviceTypePreset kPowerMeterPreset{
    100,  90,  1200, 500, true, 0.63f, {}, 5.0f, {}, {}, false, kGraphSourceVoltage, {0.8f, 0.2f, 0.2f},
    5.1f, 0.3f};
constexpr DeviceTypePreset kPsuPreset{
    100, 90, 1200, 500, true, 0.63f, 12.3f, 5.0f, -0.7f, -0.2f, false, 0, {0.8f, 0.2f, 0.2f}, 5.1f, 0.3f};
constexpr DeviceTypePreset kPsuWithMeterPreset{
    95, 270, 1200, 800, false, 0.3f, 10.8f, 3.1f, -0.4f, -0.1f, false, 0, {0.2f, 0.8f, 0.2f}, 3.8f, 0.7f};
// No device, multimeters, the HID, USBTMC and Bluetooth LE meters.
constexpr DeviceTypePreset kMeterPreset{
    136, 240, 1200, 800, false, 0.3f, 10.7f, 3.4f, -0.4f, 0.0f, true, 0, {0.2f, 0.8f, 0.2f}, 3.8f, 0.0f};

const DeviceTypePreset& presetFor(DeviceType type) {
    const auto n = static_cast<int32_t>(type);
    if (n >= static_cast<int32_t>(DeviceType::UsbPowerMeter) &&
        n <= static_cast<int32_t>(DeviceType::FnirsiUsbMeter))
        return kPowerMeterPreset;
    if (type == DeviceType::Psu) return kPsuPreset;
    if (type == DeviceType::PsuPlusMeter) return kPsuWithMeterPreset;
    return kMeterPreset;
}

// Decimal places, the resistance threshold and CSV recording: the same in the
// fresh defaults and after a factory reset.
void resetReadoutAndRecording(UIRenderer& ui) {
    ui.decimalPlaces = 2;
    ui.ohmsThreshold = 100.0f;
    ui.ohmsThresholdEnabled = false;
    ui.ohmsThresholdColor = ImVec4(1.0f, 0.5f, 0.0f, 1.0f);
    ui.csvAutoRecord = false;
    ui.csvSavePath.clear();
    ui.csvSampleIntervalValue = 0.0;
    ui.csvSampleIntervalUnit = 2;
    ui.csvHasLastRow = false;
}

} // namespace

void UIRenderer::applyFreshDisconnectedDefaults() {
    measurementColor = openColor = measurementBorderColor = graphBorderColor = psuBorderColor =
        ImVec4(1.0f, 0.6f, 0.0f, 1.0f);
    graphLineColor = ImVec4(0.46332f, 0.423249f, 0.363143f, 1.0f);
    continuityColor = ImVec4(1.0f, 0.0f, 0.0f, 1.0f);
    modeTextColor = psuLabelColor = ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
    backgroundColor = ImVec4(0.114f, 0.114f, 0.125f, 1.0f);
    transparentBackground = false;
    backgroundOpacity = 0.63f;
    measurementFontScale = 20.0f;
    modeFontScale = 5.0f;
    measurementBorderThickness = graphBorderThickness = 8.0f;
    splitRatio = 0.614673f;
    psuDmmSplit = 0.515574f;
    windowPosX = 135;
    windowPosY = 101;
    windowWidth = 1411;
    windowHeight = 900;
    readoutOffsetX = readoutOffsetY = 0.0f;
    modeTextOffsetX = modeTextOffsetY = 0.0f;
    resetReadoutAndRecording(*this);
    showGraph = graphResizes = showStats = false;
    showCustom = true;
    windowWidthBeforeHide = 0;
    graphSource = 0;
    psuShowVoltage = psuShowCurrent = psuShowPower = true;
    psuShowMax = false;
    psuMaxColor = ImVec4(0.3f, 0.6f, 1.0f, 1.0f);
    psuMaxOffsetX = 0.0f;
    psuSectionVisible = dmmSectionVisible = psuOnTop = true;
    psuVoltageColor = ImVec4(0.2f, 0.8f, 0.2f, 1.0f);
    psuCurrentColor = ImVec4(0.3f, 0.6f, 1.0f, 1.0f);
    psuPowerColor = ImVec4(1.0f, 0.85f, 0.0f, 1.0f);
    psuFontScale = 3.8f;
    psuReadoutOffsetX = psuReadoutOffsetY = 0.7f;
    psuShowHeading = psuShowLabels = true;
    psuHeadingOffsetX = psuLabelsOffsetX = psuStatusOffsetX = 0.0f;
    controlsColumnVisible = true;
    startInObsMode = false;
    tabularSpacing = false;

    // The readout's preferred typeface when the font list has it, else the built-in font.
    selectedFontIdx = 0;
    selectedFontPath.clear();
    const std::string preferred =
        discovery.fontFileForFamily ? discovery.fontFileForFamily(kFreshReadoutFamily) : std::string();
    for (size_t i = 1; i < systemFonts.size() && !preferred.empty(); ++i) {
        if (systemFonts[i].second == preferred) {
            selectedFontIdx = static_cast<int32_t>(i);
            selectedFontPath = preferred;
            break;
        }
    }
    pendingFontPath = selectedFontPath;
    fontReloadPending = true;

    readoutColumnWidthPx = std::max(100, windowWidth - kControlsColumnWidth - columnGapPx());
    cSnprintf(displayWidthText, sizeof(displayWidthText), "%d", readoutColumnWidthPx);
    cSnprintf(displayHeightText, sizeof(displayHeightText), "%d", windowHeight);
    // Called where the settings file is not there: another window that makes
    // it meanwhile keeps what it writes there, but for what this window changes.
    rememberSettingsAsInFile();
}

void UIRenderer::applyDeviceTypeDefaults(DeviceType type) {
    const DeviceTypePreset& preset = presetFor(type);
    windowPosX = preset.x;
    windowPosY = preset.y;
    windowWidth = preset.width;
    windowHeight = preset.height;
    splitRatio = 0.614673f;
    psuDmmSplit = 0.515574f;
    transparentBackground = preset.transparentBackground;
    backgroundOpacity = preset.backgroundOpacity;
    if (preset.measurementFontScale) measurementFontScale = *preset.measurementFontScale;
    modeFontScale = preset.modeFontScale;
    measurementBorderThickness = graphBorderThickness = 8.0f;
    if (preset.readoutOffsetX) readoutOffsetX = *preset.readoutOffsetX;
    if (preset.readoutOffsetY) readoutOffsetY = *preset.readoutOffsetY;
    modeTextOffsetX = modeTextOffsetY = 0.0f;
    showGraph = preset.showGraph;
    graphResizes = false;
    graphSource = preset.graphSource;
    psuVoltageColor =
        ImVec4(preset.psuVoltageColor[0], preset.psuVoltageColor[1], preset.psuVoltageColor[2], 1.0f);
    psuCurrentColor = ImVec4(0.3f, 0.6f, 1.0f, 1.0f);
    psuPowerColor = ImVec4(1.0f, 0.85f, 0.0f, 1.0f);
    psuFontScale = preset.psuFontScale;
    psuReadoutOffsetX = 0.0f;
    psuReadoutOffsetY = preset.psuReadoutOffsetY;
    selectedFontIdx = 0;
    selectedFontPath.clear();
    pendingFontPath.clear();
    fontReloadPending = true;
}

void UIRenderer::resetDefaults() {
    measurementColor = openColor = measurementBorderColor = graphBorderColor = ImVec4(1.0f, 0.6f, 0.0f, 1.0f);
    graphLineColor = ImVec4(0.46332f, 0.423249f, 0.363143f, 1.0f);
    continuityColor = ImVec4(1.0f, 0.0f, 0.0f, 1.0f);
    modeTextColor = ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
    backgroundColor = ImVec4(0.114f, 0.114f, 0.125f, 1.0f);
    graphScaleRight = true;
    graphLineThickness = 3.0f;
    resetReadoutAndRecording(*this);
    psuSetVoltage = psuSetCurrent = 0.0f;
    psuShowVoltage = psuShowCurrent = psuShowPower = true;
    psuShowMax = false;
    psuMaxOffsetX = 0.0f;
    psuSectionVisible = dmmSectionVisible = psuOnTop = true;
    bleEnabled = false;

    const auto type = meterState.deviceType.load();
    const auto n = static_cast<int32_t>(type);
    if (n >= static_cast<int32_t>(DeviceType::Multimeter) && n <= static_cast<int32_t>(DeviceType::BleMeter))
        applyDeviceTypeDefaults(type);
    else
        applyFreshDisconnectedDefaults();

    // Forget every reconnect target, each group written at once.
    lastRidenRd60xxReconnectId.clear();
    persistRidenReconnectToBase();
    lastUulPowermacReconnectPort.clear();
    lastUulPowermacReconnectDeviceId.clear();
    persistUulReconnectToBase();
    lastPldReconnectPort.clear();
    lastPldReconnectDeviceId.clear();
    persistPldReconnectToBase();
    lastMbmReconnectPort.clear();
    lastMbmReconnectDeviceId.clear();
    persistMbmReconnectToBase();
    lastQianliReconnectPort.clear();
    lastQianliReconnectDeviceId.clear();
    persistQianliReconnectToBase();

    startInObsMode = false;
    // Asked of the entry point, which keeps the window on the screen as it
    // places it: a preset's place suits one screen size, not every one.
    pendingWindowWidth = windowWidth < 100 ? 1274 : windowWidth;
    pendingWindowHeight = windowHeight < 100 ? 775 : windowHeight;
    if (windowPosX >= 0 && windowPosY >= 0) {
        pendingWindowX = windowPosX;
        pendingWindowY = windowPosY;
        pendingWindowPosValid = true;
    }
    settingsAsInFilePath.clear(); // a reset writes every setting, whatever another window changed
    saveConfig();
    std::printf("Reset to factory defaults\n");
    std::fflush(stdout);
}
