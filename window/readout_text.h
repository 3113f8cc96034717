// Text of the big readouts: how a reading is formatted, and fixed-pitch drawing
// for the tabular spacing, shared by the measurement and power-supply readouts.
#pragma once

#include <string>

#include <imgui.h>

// The reading with an SI prefix and its unit, at least eight characters for the
// number, ordinary (proportional) spacing. Dashes for a value that is not a number.
std::string formatMeasurement(double value, const std::string& unit, int decimals);
// The same for tabular spacing: the prefix field is always two bytes.
std::string formatMeasurementForTabular(double value, const std::string& unit, int decimals);

// The fixed pitch of digits at sizePx: 0.85 of the widest of the digits and signs.
float getFixedAdvance(ImFont* font, float sizePx);
// Draws NUL-terminated UTF-8 text glyph by glyph at the fixed pitch.
void renderTextWithFixedAdvance(ImDrawList* drawList, ImFont* font, float sizePx, ImVec2 pos, ImU32 color,
                                const char* text);
// The width such a text takes: the pitch times the number of code points.
float fixedAdvanceTextWidth(ImFont* font, float sizePx, const char* text);

// What the measurement readout shows in one frame, worked out before drawing.
struct ReadoutFrame {
    enum class Icon { None, Closed, Open };
    std::string readingText;
    ImVec4 readingColor{};
    float readingPx = 0.0f;
    bool centred = false;    // centred instead of right-aligned
    bool fixedPitch = false; // drawn at the fixed pitch (tabular spacing)
    bool powerMeterLayout = false;
    std::string modeText; // the function line; empty in the power-meter layout
    float modePx = 0.0f;
    Icon icon = Icon::None;
};
