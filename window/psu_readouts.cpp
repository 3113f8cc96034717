// The power-supply readouts: a supply's or power meter's voltage, current and
// power in large fixed-pitch digits, with an optional heading, row labels and
// peak line, and a status line (a supply's output, regulation and protection
// trips, or a FNIRSI meter's data-line voltages and temperature). Also the
// supply's output limits from its model name and the one-time seeding of the
// control column's set-point fields from the instrument.
#include "window/psu_readouts.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>

#include "base/number_text.h"
#include "model/steady_clock.h"
#include "window/readout_text.h"
#include "window/ui_renderer.h"

namespace {

constexpr float kPxPerScale = 18.0f;
constexpr float kMaxPx = 540.0f;
constexpr float kLinePitch = 1.15f;
constexpr float kHeadingScale = 0.6f;
constexpr float kLabelScale = 0.5f;
constexpr float kPeakScale = 0.45f;
constexpr float kStatusScale = 0.35f;
constexpr float kHeadingRise = 1.4f; // the heading's top above the rows', in heading sizes
constexpr float kPeakDrop = 0.15f;   // the peak line's gap below its place in the rows, in readout sizes
constexpr float kStatusDrop = 0.3f;  // the status line's, likewise
constexpr float kDefaultVoltageLimit = 30.0f;
constexpr float kDefaultCurrentLimit = 10.0f;
constexpr int64_t kSeedWaitNs = 2'000'000'000;
constexpr int kTemplateChars = 10; // "00000.00" + " " + unit, as "%8s %s" lays it out

const ImVec4 kStatusGrey{0.6f, 0.6f, 0.6f, 0.9f};
const ImVec4 kStatusTripped{1.0f, 0.3f, 0.3f, 1.0f};
const ImVec4 kStatusOutputOn{0.3f, 0.9f, 0.3f, 0.9f};
const ImVec4 kStatusOutputOff{0.6f, 0.6f, 0.6f, 0.8f};

float clampPx(float px) { return std::clamp(px, 1.0f, kMaxPx); }

// The heading of the section by device type.
const char* headingText(DeviceType type) {
    switch (type) {
    case DeviceType::UulPowerMac:
    case DeviceType::MbmMeter: return "POWER METER";
    case DeviceType::PldUsbCMeter: return "PLD USB-C METER";
    case DeviceType::QianliIBridgeA3: return "iBRIDGE A3";
    case DeviceType::UsbPowerMeter:
    case DeviceType::FnirsiUsbMeter: return "USB POWER METER";
    default: return "DC POWER SUPPLY";
    }
}

// A status line under the rows: a supply's output and protection state, a
// FNIRSI meter's data lines and temperature. The serial power meters have none.
bool hasStatusLine(DeviceType type) {
    return !deviceTypeIsUsbPowerMeter(type) || type == DeviceType::FnirsiUsbMeter;
}

struct Row {
    const char* unit;
    const char* label;
    bool UIRenderer::*shown;
    ImVec4 UIRenderer::*color;
};
constexpr Row kRows[] = {
    {"V", "Vbus", &UIRenderer::psuShowVoltage, &UIRenderer::psuVoltageColor},
    {"A", "Ibus", &UIRenderer::psuShowCurrent, &UIRenderer::psuCurrentColor},
    {"W", "Pbus", &UIRenderer::psuShowPower, &UIRenderer::psuPowerColor},
};

// Model-name prefixes that carry the supply's voltage rating in their first two digits.
constexpr const char* kRatedPrefixes[] = {"SPM", "SPE", "SPS", "P4"};

float textWidth(ImFont* font, float px, const std::string& text) {
    return font ? font->CalcTextSizeA(px, FLT_MAX, 0.0f, text.c_str()).x : 0.0f;
}

// What the link stored of the instrument's measurements, with when it stored
// them. Read between two looks at the stamp: values that the link clears as it
// loses the instrument are never taken for a reading.
struct StoredReadings {
    double values[3] = {}; // voltage, current, power
    bool outputOn = false;
    int32_t regulation = static_cast<int32_t>(PsuRegulation::Unknown);
    bool ovp = false, ocp = false, otp = false;
    double dataPlusVolts = 0.0, dataMinusVolts = 0.0, celsius = 0.0;
    int64_t storedNs = MeterState::kNothingStored; // nothing since the link connected
};

StoredReadings readStoredReadings(const MeterState& state) {
    StoredReadings r;
    const int64_t storedNs = state.valuesStoredNs.load();
    r.values[0] = state.voltage.load();
    r.values[1] = state.current.load();
    r.values[2] = state.power.load();
    r.outputOn = state.outputOn.load();
    r.regulation = state.regulation.load();
    r.ovp = state.ovpTripped.load();
    r.ocp = state.ocpTripped.load();
    r.otp = state.otpTripped.load();
    r.dataPlusVolts = state.dataPlusVoltage.load();
    r.dataMinusVolts = state.dataMinusVoltage.load();
    r.celsius = state.temperature.load();
    if (state.valuesStoredNs.load() != MeterState::kNothingStored) r.storedNs = storedNs;
    return r;
}

} // namespace

float psuVoltageLimitFromIdentity(const std::string& identity) {
    const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    for (const char* prefix : kRatedPrefixes) {
        const size_t at = identity.find(prefix);
        if (at == std::string::npos) continue;
        const size_t digits = at + std::char_traits<char>::length(prefix);
        if (digits >= identity.size() || !isDigit(identity[digits])) continue;
        // The first prefix followed by a digit decides, even with one digit only.
        if (digits + 1 < identity.size() && isDigit(identity[digits + 1]))
            return static_cast<float>((identity[digits] - '0') * 10 + (identity[digits + 1] - '0'));
        return kDefaultVoltageLimit;
    }
    return kDefaultVoltageLimit;
}

void UIRenderer::getPsuOutputLimits(float& voltageLimit, float& currentLimit) const {
    voltageLimit = psuVoltageLimitFromIdentity(meterState.getDeviceId());
    currentLimit = kDefaultCurrentLimit;
}

void UIRenderer::updatePSUMaxWindow(double voltage, double current, double power, bool connected) {
    if (!connected) {
        psuMaxVoltage = psuMaxCurrent = psuMaxPower = 0.0;
        psuMaxValid = false;
        return;
    }
    if (psuMaxValid) {
        psuMaxVoltage = std::max(psuMaxVoltage, voltage);
        psuMaxCurrent = std::max(psuMaxCurrent, current);
        psuMaxPower = std::max(psuMaxPower, power);
    } else {
        psuMaxVoltage = voltage;
        psuMaxCurrent = current;
        psuMaxPower = power;
        psuMaxValid = true;
    }
}

void UIRenderer::maybeSeedPsuSetpointsFromDevice() {
    if (!meterState.connected.load()) {
        psuSetpointsSeeded = false;
        psuSeedTimerArmed = false;
        return;
    }
    const DeviceType type = meterState.deviceType.load();
    if (!deviceTypeIsPsu(type) || psuSetpointsSeeded) return;
    const int64_t now = steadyNowNs();
    if (!psuSeedTimerArmed) {
        psuSeedDeadlineNs = now + kSeedWaitNs;
        psuSeedTimerArmed = true;
    }
    const bool setpointsValid = meterState.setpointsValid.load();
    if (!setpointsValid && now <= psuSeedDeadlineNs) return;

    float voltageLimit = 0.0f, currentLimit = 0.0f;
    getPsuOutputLimits(voltageLimit, currentLimit);
    const double voltage = setpointsValid ? meterState.voltageSetpoint.load() : meterState.voltage.load();
    const double current = setpointsValid ? meterState.currentSetpoint.load() : meterState.current.load();
    psuSetVoltage = voltage < 0.0 ? 0.0f : std::min(static_cast<float>(voltage), voltageLimit);
    psuSetCurrent = current < 0.0 ? 0.0f : std::min(static_cast<float>(current), currentLimit);
    psuSetpointsSeeded = true;
    psuSeedTimerArmed = false;
}

PsuReadoutFrame UIRenderer::composePsuReadouts(DeviceType type, ImVec2 avail) {
    return composePsuReadouts(type, avail, steadyNowNs());
}

PsuReadoutFrame UIRenderer::composePsuReadouts(DeviceType type, ImVec2 avail, int64_t nowNs) {
    const bool fnirsi = type == DeviceType::FnirsiUsbMeter;
    const bool connected = meterState.connected.load();
    // What the instrument measured is shown only while its link stored it
    // within the staleness limit: dashes until its first reading since it
    // connected, and once it has stored nothing for a while (a silent
    // instrument, or one whose replies cannot be read), not its last values as
    // if they were live.
    const StoredReadings stored = readStoredReadings(meterState);
    const bool valuesShown = connected && storedValuesFresh(stored.storedNs, type, nowNs);
    const double* values = stored.values;
    const int decimals = std::clamp(decimalPlaces, 0, 20);

    PsuReadoutFrame frame;
    int rows = psuShowMax ? 1 : 0;
    for (const Row& row : kRows) rows += (this->*row.shown) ? 1 : 0;
    if (rows == 0) return frame;

    std::string rowTexts[3];
    for (size_t r = 0; r < 3; ++r) {
        if (!(this->*kRows[r].shown)) continue;
        rowTexts[r] = valuesShown ? cFormat("%8.*f %s", decimals, values[r], kRows[r].unit)
                                  : cFormat("%8s %s", "----", kRows[r].unit);
    }
    const float W = avail.x, H = avail.y;
    // Where the rows and their labels reach from the rows' x at a size. The
    // rows move together, so that their digits stay in line.
    const auto rowsReachAt = [&](ImFont* f, float size) {
        const float b = textWidth(f, size, " ");
        TextReach group;
        bool any = false;
        for (size_t r = 0; r < 3; ++r) {
            if (rowTexts[r].empty()) continue;
            TextReach reach = readoutTextReach(f, size, rowTexts[r].c_str(), true);
            if (psuShowLabels) {
                const float labelRight = 0.6f * b + psuLabelsOffsetX * b;
                reach.from =
                    std::min(reach.from, labelRight - textWidth(f, kLabelScale * size, kRows[r].label));
            }
            group.from = any ? std::min(group.from, reach.from) : reach.from;
            group.to = any ? std::max(group.to, reach.to) : reach.to;
            any = true;
        }
        return group;
    };
    const bool statusShown = connected && hasStatusLine(type);
    // Rows wider than the section are drawn at the largest size at which the
    // widest of them fits with its label; the other lines shrink with them.
    const float setPx = clampPx(psuFontScale * kPxPerScale);
    const float widePx = fitReadoutPx(setPx, W, [&](float size) {
        ImFont* f = sharpReadoutFontForPx(size);
        return rowsReachAt(f, size).width() + kReadoutRightMarginBlanks * textWidth(f, size, " ");
    });
    const float setHpx = clampPx(psuFontScale * kHeadingScale * kPxPerScale);
    // The status line's size at a readout size: a FNIRSI meter's follows the
    // readout, a supply's its own setting, shrunk with the rows.
    const auto statusPxAt = [&](float size) {
        return fnirsi ? kStatusScale * size
                      : clampPx(clampPx(psuFontScale * kStatusScale * kPxPerScale) * size / setPx);
    };
    // How far the section's lines reach above the rows' top (the heading) and
    // below it (down to the end of the last line) at a readout size. A line
    // too wide for the section is drawn smaller still, so it takes no more.
    const int valueRows = rows - (psuShowMax ? 1 : 0);
    const auto reachAt = [&](float size) {
        const float linePitch = kLinePitch * size;
        const float above = psuShowHeading ? kHeadingRise * clampPx(setHpx * size / setPx) : 0.0f;
        float below = valueRows > 0 ? static_cast<float>(valueRows - 1) * linePitch + size : 0.0f;
        int lines = valueRows;
        if (psuShowMax)
            below =
                std::max(below, static_cast<float>(lines++) * linePitch + (kPeakDrop + kPeakScale) * size);
        if (statusShown)
            below = std::max(below,
                             static_cast<float>(lines) * linePitch + kStatusDrop * size + statusPxAt(size));
        return std::pair{above, below};
    };
    // A section too low for them is drawn at the largest size at which they
    // fit in its height.
    const float px = fitReadoutPx(widePx, H, [&](float size) {
        const auto [above, below] = reachAt(size);
        return above + below;
    });
    const float shrink = px / setPx;
    ImFont* font = sharpReadoutFontForPx(px);
    frame.font = font;
    const float blank = textWidth(font, px, " ");
    const float pitch = kLinePitch * px;
    const bool topAligned = type == DeviceType::PsuPlusMeter || deviceTypeIsUsbPowerMeter(type);
    const float placedTop =
        (topAligned ? 0.05f * H : 0.4f * (H - static_cast<float>(rows) * pitch)) + psuReadoutOffsetY * px;
    // Moved as little as it takes for the heading not to start above the
    // section and the last line not to end below it; the heading wins.
    const auto [above, below] = reachAt(px);
    const float top = std::max(std::min(placedTop, H - below), above);
    const float advance = getFixedAdvance(font, px);
    const float valueX =
        W - kReadoutRightMarginBlanks * blank + psuReadoutOffsetX * blank - kTemplateChars * advance;
    // A line of its own size that is still too wide is shrunk further, and none
    // starts left of the section.
    const auto fitLine = [&](float linePx, const std::string& text) {
        return fitReadoutPx(linePx, W,
                            [&](float size) { return readoutTextRoom(font, size, text.c_str(), false); });
    };
    const auto inside = [&](float x, float linePx, const std::string& text, bool shrunk) {
        return keepReachInside(x, readoutTextReach(font, linePx, text.c_str(), false), 0.0f, W, shrunk);
    };

    if (psuShowHeading) {
        const std::string text = headingText(type);
        const float hpx = fitLine(clampPx(setHpx * shrink), text);
        const float offset = (psuHeadingOffsetX + psuReadoutOffsetX) * blank;
        const float x =
            inside((W - textWidth(font, hpx, text)) * 0.5f - kReadoutRightMarginBlanks * blank + offset, hpx,
                   text, hpx < setHpx);
        const float y = top - kHeadingRise * hpx;
        frame.items.push_back(
            {text, ImVec2(std::floor(x + 0.5f), std::floor(y + 0.5f)), hpx, psuLabelColor, false});
        const float centre = 0.5f * W - kReadoutRightMarginBlanks * blank + offset;
        frame.underline = true;
        frame.underlineFrom = ImVec2(centre - 0.35f * W, y + hpx + 2.0f);
        frame.underlineTo = ImVec2(centre + 0.35f * W, y + hpx + 2.0f);
        frame.underlineColor = psuLabelColor;
    }

    const float rowX = keepReachInside(valueX, rowsReachAt(font, px), 0.0f, W, px < setPx);

    int n = 0;
    for (size_t r = 0; r < 3; ++r) {
        const Row& row = kRows[r];
        if (!(this->*row.shown)) continue;
        const float y = top + static_cast<float>(n) * pitch;
        const ImVec4 color = valuesShown ? this->*row.color : openColor;
        if (psuShowLabels) {
            const float lpx = kLabelScale * px;
            const float right = rowX + 0.6f * blank + psuLabelsOffsetX * blank;
            frame.items.push_back({row.label,
                                   ImVec2(right - textWidth(font, lpx, row.label), y + 0.78f * (px - lpx)),
                                   lpx, color, false});
        }
        frame.items.push_back({rowTexts[r], ImVec2(rowX, y), px, color, true});
        ++n;
    }

    if (psuShowMax) {
        const bool peaksShown = connected && psuMaxValid;
        const std::string text = peaksShown
                                     ? cFormat("MAX:  %.*f V   %.*f A   %.*f W", decimals, psuMaxVoltage,
                                               decimals, psuMaxCurrent, decimals, psuMaxPower)
                                     : "MAX:  ---- V   ---- A   ---- W";
        const float mpx = fitLine(kPeakScale * px, text);
        const float x = inside((W - textWidth(font, mpx, text)) * 0.5f - kReadoutRightMarginBlanks * blank +
                                   (psuReadoutOffsetX + psuMaxOffsetX) * blank,
                               mpx, text, mpx < kPeakScale * setPx);
        frame.items.push_back({text, ImVec2(x, top + static_cast<float>(n) * pitch + kPeakDrop * px), mpx,
                               peaksShown ? psuMaxColor : openColor, false});
        ++n;
    }

    if (!statusShown) return frame;
    std::string status;
    const float setSpx = statusPxAt(setPx);
    float spx = statusPxAt(px);
    ImVec4 color;
    if (fnirsi) {
        status = valuesShown ? cFormat("D+ %.2f V   D- %.2f V   TEMP %.1f \xC2\xB0"
                                       "C",
                                       stored.dataPlusVolts, stored.dataMinusVolts, stored.celsius)
                             : "D+ ---- V   D- ---- V   TEMP ---- \xC2\xB0"
                               "C";
        color = kStatusGrey;
    } else if (!valuesShown) {
        status = "OUTPUT: ---   MODE: ---";
        color = kStatusOutputOff;
    } else {
        status = cFormat("OUTPUT: %s   MODE: %s", stored.outputOn ? "ON" : "OFF",
                         psuRegulationText(stored.regulation));
        if (stored.ovp) status += "   OVP!";
        if (stored.ocp) status += "   OCP!";
        if (stored.otp) status += "   OTP!";
        color = (stored.ovp || stored.ocp || stored.otp) ? kStatusTripped
                : stored.outputOn                        ? kStatusOutputOn
                                                         : kStatusOutputOff;
    }
    spx = fitLine(spx, status);
    const float x = inside((W - textWidth(font, spx, status)) * 0.5f + psuStatusOffsetX * blank, spx, status,
                           spx < setSpx);
    frame.items.push_back(
        {status, ImVec2(x, top + static_cast<float>(n) * pitch + kStatusDrop * px), spx, color, false});
    return frame;
}

void UIRenderer::renderPSUReadouts(DeviceType type) {
    // The peaks take only what the instrument sent since it connected, never
    // the zeros before its first reading.
    const StoredReadings stored = readStoredReadings(meterState);
    updatePSUMaxWindow(stored.values[0], stored.values[1], stored.values[2],
                       meterState.connected.load() && stored.storedNs != MeterState::kNothingStored);
    const PsuReadoutFrame frame = composePsuReadouts(type, ImGui::GetContentRegionAvail());
    if (!frame.font) return;
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    const ImVec2 windowPos = ImGui::GetWindowPos(), contentMin = ImGui::GetWindowContentRegionMin();
    const ImVec2 origin(windowPos.x + contentMin.x, windowPos.y + contentMin.y);
    const auto at = [&](ImVec2 p) { return ImVec2(origin.x + p.x, origin.y + p.y); };
    if (frame.underline)
        drawList->AddLine(at(frame.underlineFrom), at(frame.underlineTo),
                          ImGui::ColorConvertFloat4ToU32(frame.underlineColor), 2.0f);
    for (const PsuTextItem& item : frame.items) {
        const ImU32 color = ImGui::ColorConvertFloat4ToU32(item.color);
        if (item.fixedPitch)
            renderTextWithFixedAdvance(drawList, frame.font, item.px, at(item.pos), color, item.text.c_str());
        else
            drawList->AddText(frame.font, item.px, at(item.pos), color, item.text.c_str());
    }
}
