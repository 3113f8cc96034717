// Settings of the window: the fresh defaults used when no settings file exists.
//
// FIXME: reading and writing the settings files (and the device-type presets
// and factory reset) land with the settings change. Until then the window
// always starts from the fresh defaults and keeps its settings for the run only.
#include <algorithm>

#include "model/number_text.h"
#include "window/ui_renderer.h"

bool UIRenderer::loadConfig() { return false; }

void UIRenderer::saveConfig() {}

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
    decimalPlaces = 2;
    ohmsThreshold = 100.0f;
    ohmsThresholdEnabled = false;
    ohmsThresholdColor = ImVec4(1.0f, 0.5f, 0.0f, 1.0f);
    csvAutoRecord = false;
    csvSavePath.clear();
    csvSampleIntervalValue = 0.0;
    csvSampleIntervalUnit = 2;
    csvHasLastRow = false;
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

    // No typeface is chosen on a fresh start: the readout uses the UI font.
    selectedFontIdx = 0;
    selectedFontPath.clear();
    pendingFontPath.clear();
    fontReloadPending = true;

    readoutColumnWidthPx = std::max(100, windowWidth - kControlsColumnWidth - columnGapPx());
    cSnprintf(displayWidthText, sizeof(displayWidthText), "%d", readoutColumnWidthPx);
    cSnprintf(displayHeightText, sizeof(displayHeightText), "%d", windowHeight);
}
