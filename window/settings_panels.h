// The settings panels below the control column's CUSTOM toggle: the panel rows
// as a table (label, widget, member, range, format, when shown) that one loop
// draws, and the plain decisions of the panels that are more than a widget.
// The drawing is in settings_panels.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "model/meter_state.h"
#include "window/ui_renderer.h"

// Which panels and ranges the attached instrument gets.
struct PanelChoice {
    bool powerLayout = false;     // types 3 to 9: size and position edit the supply readout
    bool powerPanels = false;     // types 2 to 9: graph source and supply readout controls
    bool supplyWithMeter = false; // type 2: DMM graph source, section visibility, supply font and offsets
    bool supplyStatus = false;    // types 2 and 3: the status line offset
};
PanelChoice panelChoiceFor(DeviceType type);

enum class PanelShow { Always, PowerLayout, NotPowerLayout, PowerPanels, SupplyWithMeter, SupplyStatus };
enum class PanelWidget { Heading, Colour, Slider, Checkbox, Custom };

// What one frame of the panels did.
struct PanelFrame {
    DeviceType type = DeviceType::Unknown;
    PanelChoice choice;
    bool changed = false; // a setting changed: saved once after the panels
    bool reset = false;   // "Reset to Defaults" was pressed (it saved by itself)
};

// One row of the panels. A label is a text line above the widget (or on its
// line with labelSameLine); a checkbox's label is its own.
struct PanelRow {
    PanelWidget widget;
    const char* label = nullptr;
    const char* id = nullptr; // the widget's identifier; for custom rows the name of their widget
    PanelShow show = PanelShow::Always;
    bool UIRenderer::*whileOn = nullptr; // shown only while this setting is on
    bool sameLine = false;               // on the line of the row before
    bool labelSameLine = false;
    ImVec4 UIRenderer::*colour = nullptr;
    float UIRenderer::*value = nullptr;
    float lo = 0.0f, hi = 0.0f;
    const char* format = nullptr;
    bool fullWidth = false;
    bool UIRenderer::*flag = nullptr;
    void (*draw)(UIRenderer&, PanelFrame&) = nullptr; // custom rows
};

// Every row in drawing order.
std::span<const PanelRow> settingsPanelRows();
bool panelRowShown(const PanelRow& row, const PanelChoice& choice, const UIRenderer& ui);

// The names of the CSV interval units, by unit index.
inline constexpr const char* kCsvIntervalUnits[] = {"us", "ms", "s", "min", "hr"};

// The grey line under the interval: "0 = every reading", or the interval the
// recorder uses in its largest whole unit, as "(1.5 min)".
std::string csvIntervalRestatement(double value, int32_t unit);
// An edited interval: a negative value, or one that is not a finite number, is 0.
double editedCsvInterval(double value);
// An edited ohms threshold: below 0.1 (or not a number) it is 0.1; above the
// largest float (infinity) it is the largest float.
float editedOhmsThreshold(float value);
// What a slider over lo..hi stores after an edit gave value: value within the
// range; one that is not a number keeps the previous value (itself brought
// into the range).
float slidValue(float value, float previous, float lo, float hi);

// Unticking one readout section while the other is off turns the other on, so
// at least one of the two stays visible.
void keepOneSectionVisible(bool turnedSection, bool& otherSection);

// The largest width the Display size field takes: the monitor's width, less
// the control column while it is shown (at least 100).
int displayWidthLimit(int monitorWidth, bool columnShown);
// An entered size that is a number from 100 to the limit; nullopt otherwise.
std::optional<int> acceptedDisplayEntry(const char* text, int limit);

// Changes are written at most this often while they keep coming; the last
// one is always written.
constexpr int64_t kSettingsSaveIntervalNs = 250'000'000;
