// The control column: a heading naming the attached instrument, a supply's
// output switch and set points, a multimeter's measuring-function buttons, the
// Graph and CUSTOM toggles, then the other-meters list and the settings panels.
// Commands are queued on the links and never waited for: the instrument's next
// reply brings its real state back through the meter state.
#include "window/instrument_controls.h"

#include <cmath>

#include "base/number_text.h"
#include "window/device_identity.h"
#include "window/ui_renderer.h"

namespace {

constexpr float kButtonHeight = 40.0f;
const ImVec2 kStandardButton(-1.0f, kButtonHeight);
constexpr float kDimmedAlpha = 0.4f;
constexpr float kHintFontScale = 0.8f;

const ImVec4 kIdentityColor{0.5f, 0.8f, 0.5f, 1.0f};
const ImVec4 kOutputOnText{0.2f, 1.0f, 0.2f, 1.0f};
const ImVec4 kOutputOffText{0.6f, 0.6f, 0.6f, 0.8f};
const ImVec4 kTurnOffButton{0.6f, 0.0f, 0.0f, 1.0f}, kTurnOffHovered{0.8f, 0.0f, 0.0f, 1.0f};
const ImVec4 kTurnOnButton{0.0f, 0.5f, 0.0f, 1.0f}, kTurnOnHovered{0.0f, 0.7f, 0.0f, 1.0f};
const ImVec4 kTripped{1.0f, 0.2f, 0.2f, 1.0f};
const ImVec4 kCurrentFunction{0.0f, 0.6f, 0.6f, 1.0f};
const ImVec4 kGraphOn{0.0f, 0.6f, 0.0f, 1.0f};
const ImVec4 kCustomOn{0.6f, 0.0f, 0.6f, 1.0f};
const ImVec4 kHintColor{0.5f, 0.5f, 0.5f, 1.0f};

struct RegulationStyle {
    int regulation;
    ImVec4 color;
};
const RegulationStyle kRegulationStyles[] = {
    {1, {0.2f, 0.8f, 0.2f, 1.0f}}, // CV
    {2, {1.0f, 0.6f, 0.0f, 1.0f}}, // CC
    {3, {1.0f, 0.2f, 0.2f, 1.0f}}, // FAULT
};
const ImVec4 kRegulationOther{0.5f, 0.5f, 0.5f, 1.0f};

struct FunctionButton {
    const char* label;
    MeterMode mode;
    const char* functionDialect; // a supply with built-in meter; nullptr: no button
    const char* confDialect;     // the multimeters
};
constexpr FunctionButton kFunctionButtons[] = {
    {"Volts DC", MeterMode::VoltsDc, "FUNCtion:VOLT:DC\r\n", "CONF:VOLT:DC AUTO\n"},
    {"Volts AC", MeterMode::VoltsAc, "FUNCtion:VOLT:AC\r\n", "CONF:VOLT:AC AUTO\n"},
    {"Amps DC", MeterMode::AmpsDc, "FUNCtion:CURR:DC\r\n", "CONF:CURR:DC AUTO\n"},
    {"Amps AC", MeterMode::AmpsAc, "FUNCtion:CURR:AC\r\n", "CONF:CURR:AC AUTO\n"},
    {"Ohms", MeterMode::Ohms, "FUNCtion:RES\r\n", "CONF:RES AUTO\n"},
    {"Cap", MeterMode::Capacitance, "FUNCtion:CAP\r\n", "CONF:CAP AUTO\n"},
    {"Freq", MeterMode::Frequency, nullptr, "CONF:FREQ\n"},
    {"Period", MeterMode::Period, nullptr, "CONF:PER\n"},
    {"Diode", MeterMode::Diode, "FUNCtion:DIOD\r\n", "CONF:DIOD\n"},
    {"Cont", MeterMode::Continuity, "FUNCtion:CONT\r\n", "CONF:CONT\n"},
    {"Temp", MeterMode::Temperature, nullptr, "CONF:TEMP:RTD PT100\n"},
};
// The Siglent and UNI-T bench meters take the plain temperature function.
constexpr const char* kBenchMeterTemperature = "CONF:TEMP\n";

bool isUnitType(DeviceType t) {
    return t == DeviceType::UnitDmm || t == DeviceType::UnitUt880;
}

// Device types with CONF-dialect buttons: the SCPI meters. A UNI-T identity
// is a SCPI meter only on the USBTMC link; behind a HID bridge it takes no
// commands.
bool usesConfDialect(DeviceType t, bool onUsbtmc) {
    return t == DeviceType::Unknown || t == DeviceType::Multimeter || t == DeviceType::SiglentDmm ||
           (onUsbtmc && isUnitType(t));
}

// Dims a section while the instrument is not connected.
class DimmedWhile {
  public:
    explicit DimmedWhile(bool dim) : dim_(dim) {
        if (dim_) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * kDimmedAlpha);
    }
    ~DimmedWhile() {
        if (dim_) ImGui::PopStyleVar();
    }
    DimmedWhile(const DimmedWhile&) = delete;
    DimmedWhile& operator=(const DimmedWhile&) = delete;

  private:
    bool dim_;
};

// "label value" with the value in its own colour.
void labelledValue(const char* label, const char* value, const ImVec4& color) {
    ImGui::TextUnformatted(label);
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::TextColored(color, "%s", value);
}

// A standard button drawn in color while highlighted; the colour is pushed and
// popped exactly when highlighted.
bool highlightedButton(const char* label, bool highlighted, const ImVec4& color) {
    if (highlighted) ImGui::PushStyleColor(ImGuiCol_Button, color);
    const bool clicked = ImGui::Button(label, kStandardButton);
    if (highlighted) ImGui::PopStyleColor();
    return clicked;
}

} // namespace

// [SECTION] Decisions

const char* functionButtonCommand(DeviceType type, MeterMode mode, bool onUsbtmc) {
    for (const FunctionButton& button : kFunctionButtons) {
        if (button.mode != mode) continue;
        if (type == DeviceType::PsuPlusMeter) return button.functionDialect;
        if (!usesConfDialect(type, onUsbtmc)) return nullptr;
        if ((type == DeviceType::SiglentDmm || isUnitType(type)) && mode == MeterMode::Temperature)
            return kBenchMeterTemperature;
        return button.confDialect;
    }
    return nullptr;
}

std::string controlsHeading(DeviceType type, const std::string& identity) {
    switch (type) {
    case DeviceType::PsuPlusMeter: return "DC PSU + DMM";
    case DeviceType::Psu: return "DC Power Supply";
    case DeviceType::UsbPowerMeter:
    case DeviceType::FnirsiUsbMeter: return "USB power meter";
    case DeviceType::UulPowerMac: return "POWER METER";
    case DeviceType::MbmMeter: return "MBM Meter";
    case DeviceType::PldUsbCMeter: return "PLD USB-C Meter";
    case DeviceType::QianliIBridgeA3: return "iBridge A3";
    case DeviceType::UnitDmm:
    case DeviceType::UnitUt880: {
        const std::string model = extractModelName(identity);
        return model.empty() ? "UNI-T DMM" : model;
    }
    case DeviceType::SiglentDmm: {
        const std::string model = extractModelName(identity);
        return model.empty() ? "DMM" : model;
    }
    case DeviceType::BleMeter: return "BLE Meter";
    default: return "Meter Control";
    }
}

std::string controlsIdentityLine(DeviceType type, const std::string& identity) {
    if (identity.empty()) return {};
    std::string model = extractModelName(identity);
    if (model.empty()) model = identity;
    const std::string serial = ridenSerialField(identity);
    if (type == DeviceType::SiglentDmm) return serial;
    return serial.empty() ? model : model + "  " + serial;
}

std::string setpointCommand(const char* keyword, float& field, float limit) {
    float value = field;
    if (std::isnan(value) || value < 0.0f) value = 0.0f;
    if (value > limit) value = limit;
    field = value;
    return cFormat("%s %.2f\r\n", keyword, static_cast<double>(value));
}

// [SECTION] The column

namespace {

void psuControlSection(UIRenderer& ui, bool connected) {
    MeterState& state = ui.meterState;
    ImGui::TextUnformatted("PSU Control");
    ImGui::Separator();
    const DimmedWhile dimmed(!connected);

    const bool outputOn = state.outputOn.load();
    labelledValue("Output: ", outputOn ? "ON" : "OFF", outputOn ? kOutputOnText : kOutputOffText);
    ImGui::PushStyleColor(ImGuiCol_Button, outputOn ? kTurnOffButton : kTurnOnButton);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, outputOn ? kTurnOffHovered : kTurnOnHovered);
    const bool toggled = ImGui::Button(outputOn ? "Turn OFF" : "Turn ON", kStandardButton);
    ImGui::PopStyleColor(2);
    if (toggled && connected) {
        ui.serialThread.sendCommand(outputOn ? "OUTP OFF\r\n" : "OUTP ON\r\n");
        // Shown at once; the supply's next status reply confirms or corrects it.
        state.outputOn.store(!outputOn);
    }

    const int regulation = state.regulation.load();
    ImVec4 regulationColor = kRegulationOther;
    for (const RegulationStyle& style : kRegulationStyles)
        if (style.regulation == regulation) regulationColor = style.color;
    labelledValue("Mode: ", psuRegulationText(regulation), regulationColor);
    if (state.ovpTripped.load()) ImGui::TextColored(kTripped, "OVP TRIGGERED");
    if (state.ocpTripped.load()) ImGui::TextColored(kTripped, "OCP TRIGGERED");
    if (state.otpTripped.load()) ImGui::TextColored(kTripped, "OTP TRIGGERED");

    ImGui::Spacing();
    float maxVolts = 0.0f, maxAmps = 0.0f;
    ui.getPsuOutputLimits(maxVolts, maxAmps);
    struct SetPoint {
        const char* label;
        const char* id;
        float& field;
        float limit;
        const char* keyword;
    };
    const SetPoint setPoints[] = {{"Set Voltage (V):", "##SetV", ui.psuSetVoltage, maxVolts, "VOLT"},
                                  {"Set Current (A):", "##SetA", ui.psuSetCurrent, maxAmps, "CURR"}};
    for (const SetPoint& sp : setPoints) {
        ImGui::TextUnformatted(sp.label);
        ImGui::SetNextItemWidth(-1.0f);
        if (ImGui::InputFloat(sp.id, &sp.field, 0.01f, 0.1f, "%.2f", ImGuiInputTextFlags_EnterReturnsTrue) &&
            connected)
            ui.serialThread.sendCommand(setpointCommand(sp.keyword, sp.field, sp.limit).c_str());
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
}

// onUsbtmc: the USBTMC link is the active one; the commands go to it, whatever
// maker the meter's identity names, and otherwise to the serial link.
void functionButtonsSection(UIRenderer& ui, DeviceType type, bool connected, MeterMode mode, bool onUsbtmc) {
    const DimmedWhile dimmed(!connected); // the buttons still act
    for (const FunctionButton& button : kFunctionButtons) {
        const char* command = functionButtonCommand(type, button.mode, onUsbtmc);
        if (!command) continue;
        const bool current = button.mode == mode;
        if (!highlightedButton(button.label, current, kCurrentFunction) || current) continue;
        if (onUsbtmc)
            ui.usbtmcThread.sendCommand(std::string(command));
        else
            ui.serialThread.sendCommand(command);
        // Shown at once; the meter's next function reply restores the real mode.
        ui.meterState.mode.store(button.mode);
    }
}

} // namespace

void UIRenderer::renderModeButtonsColumn() {
    const bool connected = meterState.connected.load();
    const MeterMode mode = meterState.mode.load();
    const DeviceType type = meterState.deviceType.load();
    const int t = static_cast<int>(type);
    const std::string identity = meterState.getDeviceId();

    if (uiFontLarge) ImGui::PushFont(uiFontLarge);
    ImGui::PushTextWrapPos(0.0f);
    // Scrolling or dragging over the column holds the other-meters list's probes back.
    const bool busy = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                      (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f || ImGui::IsMouseDragging(ImGuiMouseButton_Left));

    ImGui::TextUnformatted(controlsHeading(type, identity).c_str());
    const std::string identityLine = connected ? controlsIdentityLine(type, identity) : std::string();
    if (!identityLine.empty()) {
        if (uiFontLarge) ImGui::PopFont();
        ImGui::TextColored(kIdentityColor, "%s", identityLine.c_str());
        if (uiFontLarge) ImGui::PushFont(uiFontLarge);
    }
    ImGui::Separator();

    if (deviceTypeIsPsu(type)) psuControlSection(*this, connected);
    // The links run one at a time: while the USBTMC link runs, or is about to,
    // it carries the meter.
    const bool onUsbtmc = usbtmcEnabled || usbtmcThread.running.load();
    if (t == 2 || usesConfDialect(type, onUsbtmc))
        functionButtonsSection(*this, type, connected, mode, onUsbtmc);

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    if (highlightedButton("Graph", showGraph, kGraphOn)) {
        showGraph = !showGraph;
        syncGlfwWindowForGraphToggle(showGraph);
        saveConfig();
    }
    if (highlightedButton("CUSTOM", showCustom, kCustomOn)) showCustom = !showCustom; // saved with the next save

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    renderOpenMeterList(busy);
    ImGui::Spacing();
    ImGui::Separator();
    if (uiFontLarge) ImGui::PopFont();

    if (showCustom) renderCustomPanels();

    ImGui::Spacing();
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::SetWindowFontScale(kHintFontScale);
    // The window frame takes these shortcuts with the Ctrl key on Linux.
    ImGui::TextColored(kHintColor, "CTRL-O OBS MODE");
    ImGui::TextColored(kHintColor, "CTRL-G GRAPH TOGGLE");
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopTextWrapPos();
}
