// The settings panels of the control column, shown while CUSTOM is on:
// colours, font sizes and typeface, readout and function-line position,
// borders, graph, the supply readout controls, decimal places, the ohms alert,
// CSV recording, display size, Bluetooth LE, the overlay start option, the
// factory reset and the multi-instance panel. Every widget edits a member of
// the window directly; a changed setting is saved once after the panels, and
// while changes keep coming (a slider being dragged) at most a few times a
// second, the last change always.
//
// Index of this file:
// [SECTION] Decisions
// [SECTION] Rows drawn by their own code
// [SECTION] The row table
// [SECTION] Drawing
// [SECTION] Each frame: the folder dialog and the coalesced save
#include "window/settings_panels.h"

#include <GLFW/glfw3.h>
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/number_text.h"
#include "model/steady_clock.h"
#include "telemetry/telemetry.h"
#include "window/csv_recording.h"
#include "window/fitted_label.h"

namespace {

constexpr float kWideButton = 180.0f;
constexpr float kTypefaceComboWidth = 180.0f;
constexpr float kOhmsFieldWidth = 180.0f;
constexpr float kIntervalFieldWidth = 110.0f;
constexpr float kIntervalUnitWidth = 70.0f;
constexpr float kDisplayFieldWidth = 120.0f;
constexpr float kOhmsMinimum = 0.1f;
// The same 100 as the lower bound of window_width and window_height in the settings table. A
// smaller side accepted here would be replaced by the fallback on the next load.
constexpr int kMinDisplaySide = 100;
constexpr const char* kFolderDialogTitle = "Choose folder for CSV recording";

const ImVec4 kIntervalGrey{0.55f, 0.55f, 0.55f, 1.0f};
const ImVec4 kHintOrange{1.0f, 0.5f, 0.0f, 1.0f};
const ImVec4 kRecordingGreen{0.0f, 1.0f, 0.0f, 1.0f};
const ImVec4 kBleOff{0.5f, 0.5f, 0.5f, 1.0f};
const ImVec4 kBleConnected{0.0f, 1.0f, 0.0f, 1.0f};
const ImVec4 kBleScanning{1.0f, 1.0f, 0.0f, 1.0f};
const ImVec4 kBleDisconnected{1.0f, 0.3f, 0.3f, 1.0f};
const ImVec4 kResetButton{0.8f, 0.1f, 0.1f, 1.0f};
const ImVec4 kResetHovered{1.0f, 0.2f, 0.2f, 1.0f};
const ImVec4 kResetPressed{0.6f, 0.0f, 0.0f, 1.0f};

struct IntervalUnit {
    double micros;    // at least this many microseconds...
    const char* name; // ...are shown in this unit
};
// Largest unit first, because csvIntervalRestatement takes the first one the interval reaches. In
// ascending order every interval from one millisecond up would be shown in ms.
constexpr IntervalUnit kRestatementUnits[] = {{3.6e9, "hr"}, {6e7, "min"}, {1e6, "s"}, {1e3, "ms"}};

} // namespace

// [SECTION] Decisions

PanelChoice panelChoiceFor(DeviceType type) {
    // The tests use the numeric values of DeviceType, so renumbering the enum changes which panels
    // a device gets. Type 2 gets the power panels, the section controls and the status offset but
    // keeps the ordinary layout; type 3 gets the power layout, power panels and status offset; 4
    // to 9 get the layout and panels only. Any other value gets none of the four.
    const int t = static_cast<int>(type);
    PanelChoice choice;
    choice.powerLayout = t >= 3 && t <= 9;
    choice.powerPanels = t >= 2 && t <= 9;
    choice.supplyWithMeter = t == 2;
    choice.supplyStatus = t == 2 || t == 3;
    return choice;
}

bool panelRowShown(const PanelRow& row, const PanelChoice& choice, const UIRenderer& ui) {
    // A row without a flag skips this test. With one, both the flag and the device condition have
    // to hold, so an ohms row stays hidden in the power layout even with the threshold enabled.
    if (row.whileOn && !(ui.*row.whileOn)) return false;
    switch (row.show) {
    case PanelShow::Always: return true;
    case PanelShow::PowerLayout: return choice.powerLayout;
    case PanelShow::NotPowerLayout: return !choice.powerLayout;
    case PanelShow::PowerPanels: return choice.powerPanels;
    case PanelShow::SupplyWithMeter: return choice.supplyWithMeter;
    case PanelShow::SupplyStatus: return choice.supplyStatus;
    }
    return false;
}

// Gives the interval in the largest unit it fills. 90,000,000 microseconds pass the minute's 6e7
// but not the hour's 3.6e9, so the text is "(1.5 min)". Below 1000 no unit matches and the whole
// count is shown, such as "(250 us)".
std::string csvIntervalRestatement(double value, int32_t unit) {
    if (!std::isfinite(value) || value <= 0.0) return "0 = every reading";
    // The recorder's own conversion, so the line says what the recording does.
    const int64_t us = csvIntervalMicros(value, unit);
    const double micros = static_cast<double>(us);
    for (const IntervalUnit& u : kRestatementUnits)
        if (micros >= u.micros) return cFormat("(%.3g %s)", micros / u.micros, u.name);
    return cFormat("(%lld us)", static_cast<long long>(us));
}

double editedCsvInterval(double value) { return (std::isfinite(value) && value > 0.0) ? value : 0.0; }

// 0.05 becomes 0.1, and so does a not-a-number value, for which the comparison is false. The cap
// at the largest float matters for the file: parseSettingFloat refuses anything bigger, so the
// saved setting would be skipped on load.
float editedOhmsThreshold(float value) {
    // Typed past the largest float ("1e39" reads as infinity) is the largest a setting holds.
    return value >= kOhmsMinimum ? std::min(value, std::numeric_limits<float>::max()) : kOhmsMinimum;
}

// previous is the value before the edit. With limits 1 and 20, a 25 gives 20, and not-a-number
// after a 7 gives 7. If neither is a number, lo is returned; std::clamp alone would let
// not-a-number through, as its comparisons are false.
float slidValue(float value, float previous, float lo, float hi) {
    // 0 times a typed "*1e39" is not a number: nothing to keep of it.
    if (std::isnan(value)) value = previous;
    return std::isnan(value) ? lo : std::clamp(value, lo, hi);
}

// Call it after the turned section's flag has changed. Hiding the only visible section shows the
// other one, so the click stands and at least one section is visible afterwards.
void keepOneSectionVisible(bool turnedSection, bool& otherSection) {
    if (!turnedSection && !otherSection) otherSection = true;
}

// With the column shown the entry is the readout's width alone, so the column's share is taken off
// the monitor width. The floor of 100 leaves one acceptable entry on a monitor too narrow for
// both.
int displayWidthLimit(int monitorWidth, bool columnShown) {
    return columnShown ? std::max(kMinDisplaySide, monitorWidth - kControlsColumnWidth) : monitorWidth;
}

// Refuses rather than clamps: 99 gives nullopt, as does anything over limit, while 100 and limit
// itself are accepted. Reading stops at the first character that is not part of a whole number, so
// "800.5" is taken as 800. Null or text without a leading number also gives nullopt.
std::optional<int> acceptedDisplayEntry(const char* text, int limit) {
    int value = 0;
    if (!text || std::sscanf(text, "%d", &value) != 1) return std::nullopt;
    if (value < kMinDisplaySide || value > limit) return std::nullopt;
    return value;
}

// [SECTION] Rows drawn by their own code

namespace {

void heading(const char* text) {
    ImGui::Spacing();
    ImGui::TextUnformatted(text);
    ImGui::Separator();
}

// A slider whose edits never leave lo..hi, also when typed after a Ctrl+click.
// A value it is not edited to stays as it is.
bool rangedSlider(const char* id, float& value, float lo, float hi, const char* format) {
    // SliderFloat writes into value directly, so the old one is kept for slidValue and for the
    // last comparison. That comparison means an edit that ends at the same value asks for no save.
    const float before = value;
    if (!ImGui::SliderFloat(id, &value, lo, hi, format, ImGuiSliderFlags_AlwaysClamp)) return false;
    value = slidValue(value, before, lo, hi);
    return value != before;
}

void opacitySlider(UIRenderer& ui, PanelFrame& frame) {
    // The slider works on a copy in percent and writes back only after an edit, 40 becoming 0.4.
    // Writing back every frame could shift the stored value by rounding.
    float percent = ui.backgroundOpacity * 100.0f;
    if (rangedSlider("##Opacity", percent, 0.0f, 100.0f, "%.0f%%")) {
        ui.backgroundOpacity = percent / 100.0f;
        frame.changed = true;
    }
}

void typefaceCombo(UIRenderer& ui, PanelFrame& frame) {
    const auto& fonts = ui.systemFonts;
    const int count = static_cast<int>(fonts.size());
    // An index outside the list, as with an empty list, gives an empty preview instead of a read
    // past the end.
    const bool inList = ui.selectedFontIdx >= 0 && ui.selectedFontIdx < count;
    ImGui::SetNextItemWidth(kTypefaceComboWidth);
    const std::string preview =
        inList ? ellipsizeToWidth(fonts[static_cast<size_t>(ui.selectedFontIdx)].first, comboPreviewRoom()) : "";
    if (!ImGui::BeginCombo("##FontSelect", preview.c_str())) return;
    for (int i = 0; i < count; ++i) {
        const bool selected = i == ui.selectedFontIdx;
        // Keeps two fonts with the same name apart, since ImGui derives a widget's identity from
        // its label.
        ImGui::PushID(i);
        if (ImGui::Selectable(fonts[static_cast<size_t>(i)].first.c_str(), selected) && !selected) {
            ui.selectedFontIdx = i;
            // Entry 0 is stored with an empty path; the others keep theirs beside the index, so
            // index and path must be set together.
            ui.selectedFontPath = i > 0 ? fonts[static_cast<size_t>(i)].second : std::string();
            // The atlas is rebuilt between this frame and the next.
            ui.pendingFontPath = ui.selectedFontPath;
            ui.fontReloadPending = true;
            frame.changed = true;
        }
        if (selected) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

// A radio button that sets value to its own; a change only when it differs.
template <class T>
void radio(const char* label, T& value, T own, PanelFrame& frame) {
    if (ImGui::RadioButton(label, value == own) && value != own) {
        value = own;
        frame.changed = true;
    }
}

void graphScaleRadios(UIRenderer& ui, PanelFrame& frame) {
    radio("Left##GraphScale", ui.graphScaleRight, false, frame);
    ImGui::SameLine();
    radio("Right##GraphScale", ui.graphScaleRight, true, frame);
}

void graphResizesCheckbox(UIRenderer& ui, PanelFrame& frame) {
    if (ImGui::Checkbox("Graph Resizes Window", &ui.graphResizes)) {
        // The checkbox has already flipped graphResizes here, so the call sees the new preference.
        ui.syncGlfwWindowForGraphResizePref();
        frame.changed = true;
    }
}

void graphSourceRadios(UIRenderer& ui, PanelFrame& frame) {
    // The numbers 0 to 3 are what graph_source holds in the file, and its row in the settings
    // table refuses others. The meter choice is offered only for a supply with a meter; if the
    // source is 0 on another device, no button is marked.
    if (frame.choice.supplyWithMeter) {
        radio("DMM", ui.graphSource, 0, frame);
        ImGui::SameLine();
    }
    radio("Voltage", ui.graphSource, 1, frame);
    radio("Current", ui.graphSource, 2, frame);
    ImGui::SameLine();
    radio("Power", ui.graphSource, 3, frame);
}

void resetMaxButton(UIRenderer& ui, PanelFrame&) {
    if (!ImGui::Button("Reset Max")) return;
    ui.psuMaxVoltage = ui.psuMaxCurrent = ui.psuMaxPower = 0.0;
    ui.psuMaxValid = false; // the peaks are not settings
}

void sectionVisibility(UIRenderer& ui, PanelFrame& frame) {
    if (ImGui::Checkbox("Show PSU Section", &ui.psuSectionVisible)) {
        keepOneSectionVisible(ui.psuSectionVisible, ui.dmmSectionVisible);
        frame.changed = true;
    }
    if (ImGui::Checkbox("Show DMM Section", &ui.dmmSectionVisible)) {
        keepOneSectionVisible(ui.dmmSectionVisible, ui.psuSectionVisible);
        frame.changed = true;
    }
    if (ui.psuSectionVisible && ui.dmmSectionVisible && ImGui::Checkbox("PSU On Top", &ui.psuOnTop))
        frame.changed = true;
}

void decimalRadios(UIRenderer& ui, PanelFrame& frame) {
    // These are the whole range that decimal_places accepts in the settings table, 2 to 4; another
    // choice here would fall back to 2 on the next load.
    radio("2", ui.decimalPlaces, 2, frame);
    ImGui::SameLine();
    radio("3", ui.decimalPlaces, 3, frame);
    ImGui::SameLine();
    radio("4", ui.decimalPlaces, 4, frame);
}

void ohmsField(UIRenderer& ui, PanelFrame& frame) {
    ImGui::SetNextItemWidth(kOhmsFieldWidth);
    if (ImGui::InputFloat("##OhmsThresh", &ui.ohmsThreshold, 0.0f, 0.0f, "%.1f")) {
        ui.ohmsThreshold = editedOhmsThreshold(ui.ohmsThreshold);
        frame.changed = true;
    }
}

void ohmsHint(UIRenderer&, PanelFrame&) {
    ImGui::TextWrapped("%s", "When resistance drops below threshold, measurement displays in alert color.");
}

void csvPanel(UIRenderer& ui, PanelFrame& frame) {
    ImGui::TextUnformatted("Save Folder:");
    // A folder name is drawn as it is, never read as a format.
    ImGui::TextUnformatted(ui.csvSavePath.empty() ? "(not set)" : ui.csvSavePath.c_str());
    // The dialog's answer is not available here; settingsPanelsStep polls for it and stores the
    // folder.
    if (ImGui::Button("Choose Folder...", ImVec2(kWideButton, 0))) ui.openFolderPicker();
    if (ui.folderDialog.unavailable())
        ImGui::TextColored(kHintOrange, "%s", "No folder dialog: install zenity or kdialog");

    ImGui::TextUnformatted("Sample every");
    ImGui::SetNextItemWidth(kIntervalFieldWidth);
    if (ImGui::InputDouble("##csv_interval_val", &ui.csvSampleIntervalValue, 0.0, 0.0, "%.6g")) {
        ui.csvSampleIntervalValue = editedCsvInterval(ui.csvSampleIntervalValue);
        frame.changed = true;
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(kIntervalUnitWidth);
    // The index into kCsvIntervalUnits is what gets stored, so reordering that list would change
    // the meaning of saved files.
    int unit = ui.csvSampleIntervalUnit;
    if (ImGui::Combo("##csv_interval_unit", &unit, kCsvIntervalUnits, IM_ARRAYSIZE(kCsvIntervalUnits))) {
        ui.csvSampleIntervalUnit = unit;
        frame.changed = true;
    }
    ImGui::TextColored(kIntervalGrey, "%s",
                       csvIntervalRestatement(ui.csvSampleIntervalValue, ui.csvSampleIntervalUnit).c_str());

    // Starting and stopping are not settings changes.
    if (!ui.recording) {
        // The button is drawn without a folder too, but pressing it then does nothing; the hint
        // below says why.
        if (ImGui::Button("Record CSV", ImVec2(kWideButton, 0)) && !ui.csvSavePath.empty()) ui.startRecording();
        if (ui.csvSavePath.empty()) ImGui::TextColored(kHintOrange, "%s", "Select folder first");
    } else {
        if (ImGui::Button("Stop Recording", ImVec2(kWideButton, 0))) ui.stopRecording();
        // Asked again because stopRecording may have ended the recording within this frame.
        if (ui.recording)
            ImGui::TextColored(kRecordingGreen, "Recording: %llu samples",
                               static_cast<unsigned long long>(ui.csvRowIndex));
    }
}

void monitorSize(const UIRenderer& ui, int& width, int& height) {
    // Set first, so that every way out without a video mode (no window, no monitor, no mode)
    // leaves sizes for the limits in displaySizePanel.
    width = kNoMonitorWidth;
    height = kNoMonitorHeight;
    if (!ui.window) return; // no window: GLFW may not even run (headless)
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
            width = mode->width;
            height = mode->height;
        }
    }
}

void displaySizePanel(UIRenderer& ui, PanelFrame&) {
    const bool columnShown = ui.controlsColumnVisible;
    // While the field is being edited its text belongs to the user; refreshing it would overwrite
    // what is typed. The flag was taken right after the field was drawn in the previous frame.
    if (!ui.displayWidthEditing) {
        int width = ui.windowWidth;
        // With the column shown, the field means the readout alone. A stored readout width of at
        // least 100 is used as it is; otherwise the width is worked out from the window less the
        // column and the gap, and is never below 100.
        if (columnShown)
            width = ui.readoutColumnWidthPx >= kMinDisplaySide
                        ? ui.readoutColumnWidthPx
                        : std::max(kMinDisplaySide, ui.windowWidth - (kControlsColumnWidth + columnGapPx()));
        cSnprintf(ui.displayWidthText, sizeof(ui.displayWidthText), "%d", width);
    }
    if (!ui.displayHeightEditing)
        cSnprintf(ui.displayHeightText, sizeof(ui.displayHeightText), "%d", ui.windowHeight);
    int monitorWidth = 0, monitorHeight = 0;
    monitorSize(ui, monitorWidth, monitorHeight);
    // An entry is acted on only when Enter is pressed, so half-typed numbers such as the 80 of 800
    // are not judged yet.
    const ImGuiInputTextFlags flags = ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_EnterReturnsTrue;

    ImGui::TextUnformatted("Width:");
    ImGui::SetNextItemWidth(kDisplayFieldWidth);
    if (ImGui::InputText("##DisplayReadoutW", ui.displayWidthText, sizeof(ui.displayWidthText), flags)) {
        if (const auto v = acceptedDisplayEntry(ui.displayWidthText, displayWidthLimit(monitorWidth, columnShown))) {
            cSnprintf(ui.displayWidthText, sizeof(ui.displayWidthText), "%d", *v);
            if (!ui.window) {
                ui.windowWidth = std::max(kMinDisplaySide, *v) + (columnShown ? kControlsColumnWidth + columnGapPx() : 0);
            } else if (columnShown) {
                ui.pendingReadoutWidthPx = *v; // the window frame widens the window by the difference
            } else {
                ui.windowWidth = std::max(kMinDisplaySide, *v);
                glfwSetWindowSize(ui.window, ui.windowWidth, ui.windowHeight);
            }
            // Saves directly instead of through frame.changed, so this does not wait for the pace
            // of settingsSaveStep.
            ui.saveConfig();
        }
    }
    // Refers to the last widget drawn, so it has to stay ahead of the next one.
    ui.displayWidthEditing = ImGui::IsItemActive();

    ImGui::TextUnformatted("Height:");
    ImGui::SetNextItemWidth(kDisplayFieldWidth);
    if (ImGui::InputText("##DisplayWinH", ui.displayHeightText, sizeof(ui.displayHeightText), flags)) {
        if (const auto v = acceptedDisplayEntry(ui.displayHeightText, monitorHeight)) {
            ui.windowHeight = *v;
            cSnprintf(ui.displayHeightText, sizeof(ui.displayHeightText), "%d", *v);
            if (ui.window) glfwSetWindowSize(ui.window, ui.windowWidth, *v);
            ui.saveConfig();
        }
    }
    ui.displayHeightEditing = ImGui::IsItemActive();
}

void bluetoothPanel(UIRenderer& ui, PanelFrame& frame) {
    if (ImGui::Checkbox("Enable BLE", &ui.bleEnabled)) {
        frame.changed = true;
        // Unticked: the helper program ends at once; ticked: the connection manager starts the link.
        if (!ui.bleEnabled && ui.bleStarted) {
            ui.bleThread.requestStop();
            ui.bleStarted = false;
        }
    }
    const int32_t status = ui.bleThread.getStatus();
    // Tested first, so a switched-off link shows grey whatever its last status was; enabled but
    // not linked shows the same word in red.
    if (!ui.bleEnabled)
        ImGui::TextColored(kBleOff, "%s", "Disconnected");
    else if (status == static_cast<int32_t>(LinkStatus::Connected))
        ImGui::TextColored(kBleConnected, "%s", "Connected");
    else if (status == static_cast<int32_t>(LinkStatus::Scanning))
        ImGui::TextColored(kBleScanning, "%s", "Scanning...");
    else
        ImGui::TextColored(kBleDisconnected, "%s", "Disconnected");
    // The helper's text is drawn as it is, never read as a format.
    const std::string error = ui.bleThread.getLastError();
    if (!error.empty()) ImGui::TextUnformatted(error.c_str());
}

void factoryReset(UIRenderer& ui, PanelFrame& frame) {
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Button, kResetButton);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kResetHovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, kResetPressed);
    const bool pressed = ImGui::Button("Reset to Defaults", ImVec2(kWideButton, 0));
    // Popped before the early return, so the three pushes are matched in every frame.
    ImGui::PopStyleColor(3);
    if (!pressed) return;
    ui.resetDefaults(); // saves by itself
    // Tells renderCustomPanels not to save a second time, even if another row changed something in
    // the same frame.
    frame.reset = true;
}

void multiInstance(UIRenderer& ui, PanelFrame&) {
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    ui.renderMultiInstancePanel();
}

// [SECTION] The row table

using U = UIRenderer;
using W = PanelWidget;
using S = PanelShow;

constexpr PanelRow colourRow(const char* label, const char* id, ImVec4 U::*colour, S show = S::Always) {
    return {.widget = W::Colour, .label = label, .id = id, .show = show, .colour = colour};
}
constexpr PanelRow sliderRow(const char* label, const char* id, float U::*value, float lo, float hi,
                             const char* format, S show = S::Always) {
    return {.widget = W::Slider, .label = label, .id = id, .show = show, .value = value, .lo = lo, .hi = hi,
            .format = format};
}
// There is no id: drawRow passes the label to ImGui, so the label also has to be unique among the
// widgets drawn.
constexpr PanelRow checkboxRow(const char* label, bool U::*flag, S show = S::Always) {
    return {.widget = W::Checkbox, .label = label, .show = show, .flag = flag};
}
constexpr PanelRow headingRow(const char* text, S show = S::Always) {
    return {.widget = W::Heading, .label = text, .show = show};
}
// drawRow does not hand the id to the draw function, which names its widgets itself, so a change
// to the id here leaves the widget's identity as it is.
constexpr PanelRow customRow(const char* label, const char* id, void (*draw)(U&, PanelFrame&), S show = S::Always,
                             bool U::*whileOn = nullptr) {
    return {.widget = W::Custom, .label = label, .id = id, .show = show, .whileOn = whileOn, .draw = draw};
}
constexpr PanelRow onSameLine(PanelRow row) {
    row.sameLine = true;
    return row;
}
constexpr PanelRow shownWhile(PanelRow row, bool U::*flag) {
    row.whileOn = flag;
    return row;
}
constexpr PanelRow fullWidth(PanelRow row) {
    row.fullWidth = true;
    return row;
}
constexpr PanelRow labelOnItsLine(PanelRow row) {
    row.labelSameLine = true;
    return row;
}

// Drawn from top to bottom. A row joined by onSameLine follows whatever was drawn last, so it has
// to be shown under the same condition as the row before it; otherwise it would attach to an
// unrelated widget. Some ids occur twice, such as ##MeasSize, but with PowerLayout and
// NotPowerLayout, so only one of them is drawn in a frame. psuFontScale has two sliders too, one
// for types 3 to 9 and one for type 2.
constexpr PanelRow kRows[] = {
    headingRow("Color Options"),
    colourRow("Measurement:", "##MeasColor", &U::measurementColor, S::NotPowerLayout),
    colourRow("Continuity:", "##ContColor", &U::continuityColor),
    colourRow("Open Circuit:", "##OpenColor", &U::openColor),
    colourRow("Mode Text:", "##ModeTextColor", &U::modeTextColor, S::NotPowerLayout),
    colourRow("Background:", "##BgColor", &U::backgroundColor),
    onSameLine(checkboxRow("Transparent", &U::transparentBackground)),
    customRow(nullptr, "##Opacity", opacitySlider, S::Always, &U::transparentBackground),

    headingRow("Font Options"),
    sliderRow("Measurement Size:", "##MeasSize", &U::psuFontScale, 1, 20, "%.1f", S::PowerLayout),
    sliderRow("Measurement Size:", "##MeasSize", &U::measurementFontScale, 5, 30, "%.1f", S::NotPowerLayout),
    sliderRow("Mode Text Size:", "##ModeSize", &U::modeFontScale, 1, 10, "%.1f", S::NotPowerLayout),
    headingRow("Typeface"),
    customRow(nullptr, "##FontSelect", typefaceCombo),
    checkboxRow("Fixed character spacing", &U::tabularSpacing),

    headingRow("Readout Position"),
    sliderRow("Horizontal Offset:", "##ReadoutX", &U::psuReadoutOffsetX, -20, 20, "%.1f", S::PowerLayout),
    sliderRow("Horizontal Offset:", "##ReadoutX", &U::readoutOffsetX, -10, 10, "%.1f", S::NotPowerLayout),
    sliderRow("Vertical Offset:", "##ReadoutY", &U::psuReadoutOffsetY, -20, 20, "%.1f", S::PowerLayout),
    sliderRow("Vertical Offset:", "##ReadoutY", &U::readoutOffsetY, -5, 5, "%.1f", S::NotPowerLayout),
    headingRow("Mode Text Position", S::NotPowerLayout),
    sliderRow("Horizontal Offset:", "##ModeX", &U::modeTextOffsetX, -200, 400, "%.0f", S::NotPowerLayout),
    sliderRow("Vertical Offset:", "##ModeY", &U::modeTextOffsetY, -200, 200, "%.0f", S::NotPowerLayout),

    headingRow("Border Thickness"),
    sliderRow("Measurement Border:", "##MeasBorder", &U::measurementBorderThickness, 0, 50, "%.0f"),
    onSameLine(colourRow(nullptr, "##MeasBorderColor", &U::measurementBorderColor)),

    headingRow("Graph"),
    colourRow("Trace Color:", "##GraphTraceColor", &U::graphLineColor),
    fullWidth(sliderRow("Trace Thickness:", "##GraphTraceThick", &U::graphLineThickness, 0.5f, 12, "%.1f")),
    colourRow("Border Color:", "##GraphBorderColor", &U::graphBorderColor),
    fullWidth(sliderRow("Border Thickness:", "##GraphBorderThick", &U::graphBorderThickness, 0, 50, "%.0f")),
    customRow("Scale:", "##GraphScale", graphScaleRadios),
    customRow(nullptr, "Graph Resizes Window", graphResizesCheckbox),

    headingRow("Graph Source", S::PowerPanels),
    customRow(nullptr, "##GraphSource", graphSourceRadios, S::PowerPanels),

    headingRow("PSU Readout Controls", S::PowerPanels),
    checkboxRow("Show Voltage", &U::psuShowVoltage, S::PowerPanels),
    onSameLine(colourRow(nullptr, "##PSU_V_Color", &U::psuVoltageColor, S::PowerPanels)),
    checkboxRow("Show Current", &U::psuShowCurrent, S::PowerPanels),
    onSameLine(colourRow(nullptr, "##PSU_A_Color", &U::psuCurrentColor, S::PowerPanels)),
    checkboxRow("Show Power", &U::psuShowPower, S::PowerPanels),
    onSameLine(colourRow(nullptr, "##PSU_W_Color", &U::psuPowerColor, S::PowerPanels)),
    checkboxRow("Show Max", &U::psuShowMax, S::PowerPanels),
    onSameLine(colourRow(nullptr, "##PSU_Max_Color", &U::psuMaxColor, S::PowerPanels)),
    shownWhile(sliderRow(nullptr, "##MaxOffX", &U::psuMaxOffsetX, -20, 20, "%.1f", S::PowerPanels), &U::psuShowMax),
    customRow(nullptr, "Reset Max", resetMaxButton, S::PowerPanels, &U::psuShowMax),
    headingRow("Section Visibility", S::SupplyWithMeter),
    customRow(nullptr, "##SectionVisibility", sectionVisibility, S::SupplyWithMeter),
    checkboxRow("Show Heading", &U::psuShowHeading, S::PowerPanels),
    onSameLine(colourRow(nullptr, "##PSULabelColor", &U::psuLabelColor, S::PowerPanels)),
    shownWhile(sliderRow(nullptr, "##HeadingOffX", &U::psuHeadingOffsetX, -20, 20, "%.1f", S::PowerPanels),
            &U::psuShowHeading),
    checkboxRow("Show Labels", &U::psuShowLabels, S::PowerPanels),
    shownWhile(sliderRow(nullptr, "##LabelsOffX", &U::psuLabelsOffsetX, -20, 20, "%.1f", S::PowerPanels),
            &U::psuShowLabels),
    sliderRow("Status Line Offset:", "##StatusOffX", &U::psuStatusOffsetX, -20, 20, "%.1f", S::SupplyStatus),
    labelOnItsLine(colourRow("PSU Border:", "##PSUBorderColor", &U::psuBorderColor, S::PowerPanels)),
    sliderRow("PSU Font Scale:", "##PSUFontScale", &U::psuFontScale, 1, 20, "%.1f", S::SupplyWithMeter),
    sliderRow("PSU Offset X:", "##PSUOffX", &U::psuReadoutOffsetX, -20, 20, "%.1f", S::SupplyWithMeter),
    sliderRow("PSU Offset Y:", "##PSUOffY", &U::psuReadoutOffsetY, -20, 20, "%.1f", S::SupplyWithMeter),

    headingRow("Decimal Places"),
    customRow(nullptr, "##Decimals", decimalRadios),

    headingRow("Ohms Threshold Alert", S::NotPowerLayout),
    checkboxRow("Enable Threshold", &U::ohmsThresholdEnabled, S::NotPowerLayout),
    customRow("Minimum Ohms:", "##OhmsThresh", ohmsField, S::NotPowerLayout, &U::ohmsThresholdEnabled),
    shownWhile(colourRow("Alert Color:", "##OhmsAlertColor", &U::ohmsThresholdColor, S::NotPowerLayout),
            &U::ohmsThresholdEnabled),
    customRow(nullptr, "##OhmsHint", ohmsHint, S::NotPowerLayout, &U::ohmsThresholdEnabled),

    headingRow("CSV Recording"),
    customRow(nullptr, "##CsvRecording", csvPanel),
    headingRow("Display size"),
    customRow(nullptr, "##DisplaySize", displaySizePanel),
    headingRow("Bluetooth"),
    customRow(nullptr, "##Bluetooth", bluetoothPanel),
    headingRow("OBS"),
    checkboxRow("Start in OBS mode", &U::startInObsMode),
    customRow(nullptr, "Reset to Defaults", factoryReset),
    // The multi-instance panel (the window-set preview and its save button).
    customRow(nullptr, "##MultiInstance", multiInstance),
};

void drawRow(UIRenderer& ui, const PanelRow& row, PanelFrame& frame) {
    if (row.widget == W::Heading) {
        heading(row.label);
        return;
    }
    // Has to come before the label or widget it is to place, as ImGui applies it to the next item
    // only.
    if (row.sameLine) ImGui::SameLine();
    if (row.label && row.widget != W::Checkbox) {
        ImGui::TextUnformatted(row.label);
        if (row.labelSameLine) ImGui::SameLine();
    }
    switch (row.widget) {
    // The |= always evaluates its right side, so the widget is drawn even when an earlier row has
    // already changed something; a short-circuiting || would skip it. The address of x serves as
    // an array of three floats: x, y and z.
    case W::Colour:
        // A swatch that opens the picker; red, green and blue only, alpha as it is.
        frame.changed |= ImGui::ColorEdit3(row.id, &(ui.*row.colour).x, ImGuiColorEditFlags_NoInputs);
        break;
    case W::Slider:
        if (row.fullWidth) ImGui::SetNextItemWidth(-1.0f);
        frame.changed |= rangedSlider(row.id, ui.*row.value, row.lo, row.hi, row.format);
        break;
    case W::Checkbox: frame.changed |= ImGui::Checkbox(row.label, &(ui.*row.flag)); break;
    case W::Custom: row.draw(ui, frame); break;
    case W::Heading: break;
    }
}

} // namespace

std::span<const PanelRow> settingsPanelRows() { return kRows; }

// [SECTION] Drawing

void UIRenderer::renderCustomPanels() {
    PanelFrame frame;
    // Loaded once, so every row of the frame is judged by the same device even if the type changes
    // during drawing.
    frame.type = meterState.deviceType.load();
    frame.choice = panelChoiceFor(frame.type);
    // Each row is tested just before it is drawn, so ticking a box shows the rows that depend on
    // it within the same frame if they come later in the table.
    for (const PanelRow& row : kRows)
        if (panelRowShown(row, frame.choice, *this)) drawRow(*this, row, frame);
    // One save for every change of this frame; the reset has saved already.
    if (frame.changed && !frame.reset) requestSettingsSave(steadyNowNs());
}

// [SECTION] Each frame: the folder dialog and the coalesced save

void UIRenderer::openFolderPicker() { folderDialog.open(kFolderDialogTitle); }

// Marks first, then tries. After a quiet spell the change is written at once; within the interval
// the mark stays set and a later step writes it, with whatever changed meanwhile.
void UIRenderer::requestSettingsSave(int64_t nowNs) {
    settingsSavePending = true;
    settingsSaveStep(nowNs);
}

// With nothing owed it returns without touching the time of the last save. With interval T, a
// change at 0 is saved at once, changes at 0.3 T and 0.6 T are only marked, and the first step at
// or after T saves both together.
void UIRenderer::settingsSaveStep(int64_t nowNs) {
    // Writes not done yet are tried again at the pace of the saves.
    const bool owed = settingsSavePending || !pendingLineEdits.empty() || quennor_update_choice_pending();
    if (!owed || nowNs - lastSettingsSaveNs < kSettingsSaveIntervalNs) return;
    // Stamped before the write, so a write that fails is tried again only after a full interval
    // and not on each frame.
    lastSettingsSaveNs = nowNs;
    if (settingsSavePending)
        saveConfig(); // clears the pending mark and tries the other writes again
    else
        retryPendingWrites();
}

void UIRenderer::settingsPanelsStep(int64_t nowNs) {
    std::string folder;
    // A cancelled dialog leaves the folder as it was.
    if (folderDialog.poll(folder) == FolderDialog::Result::Chosen) {
        csvSavePath = folder;
        requestSettingsSave(nowNs);
    }
    // Called without a new folder too, which is what writes the last change after edits stop;
    // right after the request above it finds the interval not yet over.
    settingsSaveStep(nowNs);
}
