// The measurement readout: the latest reading in large digits with its prefix
// and unit, right-aligned, and under it the line naming the measuring function.
// Dashes while nothing is connected or the reading is stale, "O.L", "open" or
// "no probe" for an overload, and the continuity icon in diode and continuity.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <imgui_internal.h>

#include "base/number_text.h"
#include "model/steady_clock.h"
#include "window/readout_text.h"
#include "window/ui_renderer.h"

namespace {

// Compared byte for byte with the unit in both formatters below; a unit spelled with other bytes
// would take the general prefix path instead of formatOhms.
const std::string kOhm = "\xCE\xA9";
const char* const kMicro = "\xC2\xB5";
constexpr float kMaxReadoutPx = 540.0f;
// Pixels per step of font scale: scale 10 gives 180 px, and from scale 30 on kMaxReadoutPx holds
// the size at 540.
constexpr float kPxPerScale = 18.0f;
constexpr float kModeLineGapPx = 20.0f;
constexpr float kNoProbeScale = 0.55f;
constexpr float kConnectDeviceScale = 0.38f;
constexpr double kDiodeClosedBelowV = 0.7;
// A text that does not fit is shrunk in a few steps at most: the first step
// is right for one font, the next makes up for the next smaller baked size's
// rounding.
constexpr int kMaxFitSteps = 8;

// The width of eight covers sign, digits and point, not the prefix or unit: 12.345 with three
// decimals, "m" and "V" gives "  12.345mV". The zero test also catches negative zero, which would
// otherwise print with a minus sign.
std::string printNumber(double value, int decimals, const char* prefix, const std::string& unit) {
    char out[64];
    cSnprintf(out, sizeof(out), "%8.*f%s%s", decimals, value == 0.0 ? 0.0 : value, prefix, unit.c_str());
    return out;
}

std::string formatOhms(double value, int decimals) {
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e6) return printNumber(value / 1e6, decimals, "", "M" + kOhm);
    if (magnitude >= 1e3) return printNumber(value / 1e3, decimals, "", "k" + kOhm);
    return printNumber(value, decimals, "", " " + kOhm);
}

// printf treats a negative precision as if none were given and prints six decimals, so negatives
// become 0 here. The upper bound keeps the fraction digits from filling printNumber's 64-byte
// buffer.
int clampDecimals(int decimals) { return std::clamp(decimals, 0, 20); }

std::string trimBlanks(const std::string& text) {
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

} // namespace

// Infinities and NaN leave first, as the range tests below mean nothing for them. Ohms go before
// the zero test so that zero ohms keeps the blank formatOhms puts before the unit.
std::string formatMeasurement(double value, const std::string& unit, int decimals) {
    if (!std::isfinite(value)) return "  ------  ";
    const int d = clampDecimals(decimals);
    const double magnitude = std::fabs(value);
    if (unit == kOhm) return formatOhms(value, d);
    // Zero is below every threshold, so in a unit other than volts or amps it would fall through
    // to the exponent form at the end.
    if (value == 0.0) return printNumber(0.0, d, "", unit);
    if (magnitude >= 1e9) return printNumber(value / 1e9, d, "G", unit);
    if (magnitude >= 1e6) return printNumber(value / 1e6, d, "M", unit);
    if (magnitude >= 1e3) return printNumber(value / 1e3, d, "k", unit);
    if (unit == "V") return printNumber(value, d, "", unit); // volts never take a small prefix
    // Amps know only milli below 1: 0.0123 A becomes 12.3 mA, while 0.0005 A stays in amps and
    // needs four decimals to show.
    if (unit == "A") {
        if (magnitude >= 0.001 && magnitude < 1) return printNumber(value * 1e3, d, "m", unit);
        return printNumber(value, d, "", unit);
    }
    if (magnitude >= 1) return printNumber(value, d, "", unit);
    if (magnitude >= 1e-3) return printNumber(value * 1e3, d, "m", unit);
    if (magnitude >= 1e-6) return printNumber(value * 1e6, d, kMicro, unit);
    if (magnitude >= 1e-9) return printNumber(value * 1e9, d, "n", unit);
    // Only non-zero magnitudes below 1e-9 get here, for example 5e-12 with two decimals as
    // "5.00e-12".
    char out[64];
    cSnprintf(out, sizeof(out), "%8.*e%s", d, value, unit.c_str());
    return out;
}

// Decimals outside 2 to 4 become 2 rather than the nearest bound, so 5 gives 2. Volts are not an
// exception here as they are in formatMeasurement: 0.0123 V reads 12.30 mV.
std::string formatMeasurementForTabular(double value, const std::string& unit, int decimals) {
    if (!std::isfinite(value)) return "  ------   ";
    const int d = (decimals >= 2 && decimals <= 4) ? decimals : 2;
    if (unit == kOhm) return formatOhms(value, d);
    struct Scale {
        double from;
        double factor;
        const char* prefix;
    };
    // Ordered from large to small, because the loop takes the first row whose threshold the
    // magnitude reaches. The micro sign is two bytes by itself and so has no blank before it.
    static constexpr Scale kScales[] = {{1e9, 1e-9, " G"}, {1e6, 1e-6, " M"}, {1e3, 1e-3, " k"}, {1, 1, "  "},
                                        {1e-3, 1e3, " m"}, {1e-6, 1e6, "\xC2\xB5"}, {1e-9, 1e9, " n"}};
    const double magnitude = std::fabs(value);
    if (value != 0.0) {
        for (const Scale& scale : kScales)
            if (magnitude >= scale.from) return printNumber(value * scale.factor, d, scale.prefix, unit);
    }
    // Zero and magnitudes below 1e-9 end here without a prefix; 5e-10 prints as 0.00.
    return printNumber(value, d, "  ", unit);
}

float getFixedAdvance(ImFont* font, float sizePx) {
    static const char* const kGlyphs[] = {"0", "1", "2", "3", "4", "5", "6", "7",
                                          "8", "9", ".", " ", "M", "k", "-", "+"};
    float widest = 0.0f;
    if (font) {
        for (const char* glyph : kGlyphs) widest = std::max(widest, font->CalcTextSizeA(sizePx, FLT_MAX, 0.0f, glyph).x);
    }
    if (widest <= 0.0f) widest = sizePx * 0.6f;
    return widest * 0.85f;
}

// Each code point takes one cell, however many bytes it has, and its glyph is placed from the
// cell's left edge. Blanks move the pen like any other character, so padding shifts the digits by
// whole cells.
void renderTextWithFixedAdvance(ImDrawList* drawList, ImFont* font, float sizePx, ImVec2 pos, ImU32 color,
                                const char* text) {
    if (!drawList || !font || !text) return;
    const float pitch = getFixedAdvance(font, sizePx);
    float x = pos.x;
    for (const char* s = text; *s;) {
        unsigned int c = 0;
        const int used = ImTextCharFromUtf8(&c, s, nullptr);
        // With no bytes consumed s would stay where it is and the loop would never end.
        if (used <= 0) break;
        s += used;
        if (c != 0) font->RenderChar(drawList, sizePx, ImVec2(x, pos.y), color, static_cast<ImWchar>(c));
        x += pitch;
    }
}

// Walks the text just as renderTextWithFixedAdvance does, so the two must change together. It
// counts code points, not bytes: "4.70k" followed by the two-byte ohm sign is six cells, not
// seven. A null text has width 0.
float fixedAdvanceTextWidth(ImFont* font, float sizePx, const char* text) {
    int codePoints = 0;
    for (const char* s = text; s && *s;) {
        unsigned int c = 0;
        const int used = ImTextCharFromUtf8(&c, s, nullptr);
        if (used <= 0) break;
        s += used;
        if (c != 0) ++codePoints;
    }
    return getFixedAdvance(font, sizePx) * static_cast<float>(codePoints);
}

// Follows the pen through the text and widens the reach at each visible glyph. With a pitch of 10
// and ink inside its cell, "  5 " reaches from 20 to 30: the leading blanks move the start, the
// trailing one adds nothing. A text of blanks alone keeps 0 to 0.
TextReach readoutTextReach(ImFont* font, float sizePx, const char* text, bool fixedPitch) {
    TextReach reach;
    if (!font || !text) return reach;
    const float pitch = fixedPitch ? getFixedAdvance(font, sizePx) : 0.0f;
    // Glyph edges and advances are stored at the font's baked size, so they are scaled to the size
    // drawn. The test keeps a font of size zero from dividing.
    const float scale = font->FontSize > 0.0f ? sizePx / font->FontSize : 0.0f;
    bool seen = false;
    float pen = 0.0f;
    for (const char* s = text; *s;) {
        unsigned int c = 0;
        const int used = ImTextCharFromUtf8(&c, s, nullptr);
        if (used <= 0) break;
        s += used;
        const float advance = fixedPitch ? pitch : font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
        if (c != ' ' && c != 0) {
            // The fixed pitch is narrower than the widest glyphs, so a glyph's
            // ink can reach past its advance: "W" at the end of a supply row.
            const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
            // Ink that begins left of the pen extends the reach, but ink that begins right of it
            // does not shorten it: the glyph then counts from the pen.
            const float inkFrom = pen + std::min(0.0f, glyph ? glyph->X0 * scale : 0.0f);
            const float inkTo = pen + std::max(advance, glyph ? glyph->X1 * scale : 0.0f);
            // The first visible glyph sets both ends. Taking the minimum with the initial 0 would
            // count leading blanks as part of the reach.
            reach.from = seen ? std::min(reach.from, inkFrom) : inkFrom;
            reach.to = seen ? std::max(reach.to, inkTo) : inkTo;
            seen = true;
        }
        pen += advance;
    }
    return reach;
}

// The margin is measured in blanks at the same size, so it shrinks along with the text: a reach of
// 100 and a blank of 20 need 115.
float readoutTextRoom(ImFont* font, float sizePx, const char* text, bool fixedPitch) {
    const float blank = font ? font->CalcTextSizeA(sizePx, FLT_MAX, 0.0f, " ").x : 0.0f;
    return readoutTextReach(font, sizePx, text, fixedPitch).width() + kReadoutRightMarginBlanks * blank;
}

// Shrinks in proportion to the overshoot and measures again: 200 px needing 500 in a room of 400
// becomes 160 px, which is then checked with the metrics of that size.
float fitReadoutPx(float px, float room, const std::function<float(float size)>& needed) {
    float size = px;
    for (int step = 0; step < kMaxFitSteps && size > 1.0f; ++step) {
        const float need = needed(size);
        if (need <= room) return size;
        // Whole pixels: glyphs scaled to a whole size stay crisper.
        const float shrunk = room > 0.0f ? std::floor(size * room / need) : 1.0f;
        // Each step loses at least one pixel, so rounding cannot repeat the same size, and the
        // result never drops below 1.
        size = std::max(1.0f, std::min(shrunk, size - 1.0f));
    }
    // Reached at size 1 or when the steps run out; this last size has not been measured, so the
    // text may still be wider than the room.
    return size;
}

float keepReachInside(float x, const TextReach& reach, float left, float right, bool shrunk) {
    // Whole pixels, as the text is drawn at whole pixels: rounding must not
    // carry it back over an edge.
    if (shrunk) x = std::min(x, std::floor(right - reach.to));
    // Applied last, so the left edge wins when both cannot be kept. It is the ink that is held,
    // not x: with left at 100 and a reach starting at 12, x may go down to 88.
    return std::max(x, std::ceil(left - reach.from));
}

float UIRenderer::sharpReadoutPx(float scale) { return std::max(1.0f, std::min(kMaxReadoutPx, scale * kPxPerScale)); }

// The search expects the ladder to rise in size: the first of the four lower rungs at least as
// large as px wins, so glyphs are scaled down rather than up. The small allowance absorbs float
// rounding. Anything larger takes the top rung, or failing that the highest one loaded, then the
// general fonts. Without an ImGui context the result may be nullptr.
ImFont* UIRenderer::sharpReadoutFontForPx(float px) const {
    for (int i = 0; i < 4; ++i) {
        ImFont* f = readoutFontLadder[i];
        if (f && f->FontSize + 0.01f >= px) return f;
    }
    if (readoutFontLadder[4]) return readoutFontLadder[4];
    for (int i = 3; i >= 0; --i)
        if (readoutFontLadder[i]) return readoutFontLadder[i];
    for (ImFont* f : {readoutFont, customFont, uiFont})
        if (f) return f;
    return ImGui::GetCurrentContext() ? ImGui::GetFont() : nullptr;
}

// Halves go up on both sides of zero: 10.5 becomes 11 and -1.5 becomes -1.
ImVec2 UIRenderer::snapFontPx(ImVec2 pos) { return ImVec2(std::floor(pos.x + 0.5f), std::floor(pos.y + 0.5f)); }

// The marker for nothing stored is tested first because it is not a time to subtract. The age is
// cut to whole milliseconds, so a value is still fresh up to almost one millisecond past the
// limit.
bool UIRenderer::storedValuesFresh(int64_t storedNs, DeviceType type, int64_t nowNs) {
    return storedNs != MeterState::kNothingStored && (nowNs - storedNs) / 1'000'000 <= staleLimitMs(type);
}

// Decides everything that depends on the meter state, leaving only fitting and placing to
// renderMeasurementDisplay. Mode, connection and type are loaded once, so one frame cannot mix two
// modes. The cases go in order: no connection or stale, overload, the level modes, then a number.
ReadoutFrame UIRenderer::composeReadout(int64_t nowNs) {
    const MeterMode mode = meterState.mode.load();
    const bool connected = meterState.connected.load();
    const DeviceType type = meterState.deviceType.load();

    ReadoutFrame frame;
    frame.powerMeterLayout = deviceTypeIsUsbPowerMeter(type);
    // A supply's meter and a power meter's bus voltage come through the meter
    // state: shown while their link stored them within the limit, counted from
    // when it stored them. The value is read between two looks at its stamp, so
    // a value the link clears as it loses the instrument is never taken.
    // Everything else is the latest reading the window took from the queue.
    MeasurementData reading = lastMeasurement;
    // followHistoryInstrument clears valid when the instrument changes, so the old one's last
    // reading gives dashes even while it is still recent.
    bool stale = (nowNs - lastSampleTimeNs) / 1'000'000 > staleLimitMs(type) || !lastMeasurement.valid;
    if (type == DeviceType::PsuPlusMeter || frame.powerMeterLayout) {
        const bool supply = type == DeviceType::PsuPlusMeter;
        const std::atomic<int64_t>& stamp = supply ? meterState.meterValueStoredNs : meterState.valuesStoredNs;
        const int64_t storedNs = stamp.load();
        reading = {supply ? meterState.meterValue.load() : meterState.voltage.load(), storedNs,
                   supply ? mode : MeterMode::VoltsDc, true};
        // The second look only asks whether the link has cleared the stamp meanwhile; a newer
        // stamp is no reason to drop the value.
        stale = !storedValuesFresh(storedNs, type, nowNs) || stamp.load() == MeterState::kNothingStored;
        // After a function button the supply's meter value is the old
        // function's until the meter reports in the new one: not a reading in
        // the unit the readout now names.
        if (supply && meterState.meterValueMode.load() != mode) stale = true;
    }

    const double v = reading.value;
    // Staleness comes first, so an overload that is no longer renewed turns into dashes.
    const bool overload = !stale && (std::isnan(v) || meterModeIsOverload(mode, v));
    const float readingPx = sharpReadoutPx(measurementFontScale);
    frame.readingPx = readingPx;
    frame.readingColor = openColor;
    frame.fixedPitch = tabularSpacing; // every reading text, the labels too

    if (!connected || stale) {
        frame.readingText = tabularSpacing ? "  ----   " : " ---- ";
    } else if (overload) {
        switch (mode) {
        case MeterMode::Ohms:
        case MeterMode::Capacitance:
        case MeterMode::Diode:
        case MeterMode::Continuity: frame.readingText = "   open   "; break;
        case MeterMode::Temperature:
            frame.readingText = "  no probe  ";
            frame.readingPx = sharpReadoutPx(measurementFontScale * kNoProbeScale);
            break;
        default: frame.readingText = "   O.L   "; break;
        }
        // Centring goes by the whole text width, blanks included, so the padding meant for right
        // alignment is removed first.
        if (type == DeviceType::UnitDmm || type == DeviceType::UnitUt880) {
            frame.readingText = trimBlanks(frame.readingText);
            frame.centred = true;
        }
    } else if (mode == MeterMode::Ncv || mode == MeterMode::Live) {
        // Rounded to a level from 1 to 5 and shown as that many dashes: 0.4 gives "EF", 2.5 gives
        // three dashes and 9 gives five. NaN has already been taken as an overload, so lround gets
        // a number.
        const long n = std::lround(v);
        frame.readingText = n < 1 ? "EF" : std::string(static_cast<size_t>(std::min(n, 5L)), '-');
        frame.centred = true;
        frame.readingColor = measurementColor;
    } else {
        const std::string unit = meterModeUnit(mode);
        frame.readingText = tabularSpacing ? formatMeasurementForTabular(v, unit, decimalPlaces)
                                           : formatMeasurement(v, unit, decimalPlaces);
        if (mode == MeterMode::Continuity)
            frame.readingColor = continuityColor;
        else if (mode == MeterMode::Ohms && ohmsThresholdEnabled && v < ohmsThreshold)
            frame.readingColor = ohmsThresholdColor;
        else
            frame.readingColor = measurementColor;
    }

    if (frame.powerMeterLayout) return frame;
    if (connected) {
        frame.modeText = meterModeName(mode);
        frame.modePx = sharpReadoutPx(modeFontScale);
    } else {
        frame.modeText = "CONNECT DEVICE";
        frame.modePx = sharpReadoutPx(modeFontScale * kConnectDeviceScale);
    }
    // In diode mode a fresh 0.65 V is below 0.7 and takes the closed icon; 0.7 V or a stale
    // reading takes the open one.
    if (connected && (contOnTexture != 0 || contOffTexture != 0)) {
        if (mode == MeterMode::Continuity)
            frame.icon = overload ? ReadoutFrame::Icon::Open : ReadoutFrame::Icon::Closed;
        else if (mode == MeterMode::Diode)
            frame.icon = (!stale && v < kDiodeClosedBelowV) ? ReadoutFrame::Icon::Closed : ReadoutFrame::Icon::Open;
    }
    return frame;
}

void UIRenderer::renderMeasurementDisplay() {
    const ReadoutFrame frame = composeReadout(steadyNowNs());
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float W = avail.x, H = avail.y;
    // The reading is centred in what the function line leaves free. With a height of 300, a mode
    // scale of 2 (36 px) and no offset the band is 244 px; a negative offset lifts the line and
    // makes the band smaller.
    const float band = frame.powerMeterLayout
                           ? H
                           : std::max(1.0f, H - (sharpReadoutPx(modeFontScale) + kModeLineGapPx - modeTextOffsetY));
    // A text wider than the section is drawn at the largest size at which it
    // fits, never starting left of the section: a clipped "-888.8888V" would
    // read "888.8888V".
    const auto fittedPx = [&](float px, const char* text, bool fixedPitch) {
        // A smaller size may come from another rung of the ladder with its own glyph widths, so
        // each trial is measured with the font that would draw it.
        return fitReadoutPx(px, W, [&](float size) {
            return readoutTextRoom(sharpReadoutFontForPx(size), size, text, fixedPitch);
        });
    };

    // The reading.
    const char* text = frame.readingText.c_str();
    const float px = fittedPx(frame.readingPx, text, frame.fixedPitch);
    ImFont* font = sharpReadoutFontForPx(px);
    const float w = frame.fixedPitch ? fixedAdvanceTextWidth(font, px, text)
                                     : font->CalcTextSizeA(px, FLT_MAX, 0.0f, text).x;
    const float blank = font->CalcTextSizeA(px, FLT_MAX, 0.0f, " ").x;
    // The horizontal offset is counted in blanks and the vertical one in text heights, so both
    // scale with the size. Right-aligned, a width of 400, a text of 300 and a blank of 20 put x at
    // 85 from the left when the offset is 0.
    const float placedX = frame.centred
                              ? pos.x + (W - w) / 2.0f + readoutOffsetX * blank
                              : pos.x + W - w - kReadoutRightMarginBlanks * blank + readoutOffsetX * blank;
    const float x = keepReachInside(placedX, readoutTextReach(font, px, text, frame.fixedPitch), pos.x,
                                    pos.x + W, px < frame.readingPx);
    const float y = pos.y + (band - px) / 2.0f + readoutOffsetY * px;
    const ImU32 readingColor = ImGui::ColorConvertFloat4ToU32(frame.readingColor);
    const ImVec2 at = snapFontPx(ImVec2(x, y));
    if (frame.fixedPitch)
        renderTextWithFixedAdvance(drawList, font, px, at, readingColor, text);
    else
        drawList->AddText(font, px, at, readingColor, text);

    if (frame.powerMeterLayout) return;

    // The function line, with the continuity icon to its left.
    const char* modeText = frame.modeText.c_str();
    const float modePx = fittedPx(frame.modePx, modeText, false);
    ImFont* modeFont = sharpReadoutFontForPx(modePx);
    const ImVec2 size = modeFont->CalcTextSizeA(modePx, FLT_MAX, 0.0f, modeText);
    // Unlike the reading's offsets, those of the function line are plain pixels and do not change
    // with its size.
    const float mx = keepReachInside(pos.x + (W - size.x) / 2.0f + modeTextOffsetX,
                                     readoutTextReach(modeFont, modePx, modeText, false), pos.x, pos.x + W,
                                     modePx < frame.modePx);
    const float my = pos.y + H - size.y - kModeLineGapPx + modeTextOffsetY;
    if (frame.icon != ReadoutFrame::Icon::None) {
        const bool closed = frame.icon == ReadoutFrame::Icon::Closed;
        const uint32_t texture = closed ? contOnTexture : contOffTexture;
        const int32_t tw = closed ? contOnWidth : contOffWidth, th = closed ? contOnHeight : contOffHeight;
        // composeReadout asks for an icon as soon as either texture exists, so the one chosen may
        // still be absent. The height test protects the division below.
        if (texture != 0 && th > 0) {
            // Taken from the set scale, not from the fitted modePx: at scale 2 the icon stays 26
            // px high even when the line beside it was shrunk.
            const float ih = modeFontScale * 10.0f * 1.3f;
            const float iw = static_cast<float>(tw) / static_cast<float>(th) * ih;
            const float modeBlank = modeFont->CalcTextSizeA(modePx, FLT_MAX, 0.0f, " ").x;
            const ImVec2 corner(mx - ih - 3.0f * modeBlank, my + (size.y - ih) / 2.0f);
            drawList->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)), corner,
                               ImVec2(corner.x + iw, corner.y + ih));
        }
    }
    drawList->AddText(modeFont, modePx, snapFontPx(ImVec2(mx, my)),
                      ImGui::ColorConvertFloat4ToU32(modeTextColor), modeText);
}
