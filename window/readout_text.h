// Text of the big readouts: how a reading is formatted, and fixed-pitch drawing
// for the tabular spacing, shared by the measurement and power-supply readouts.
#pragma once

#include <functional>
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

// The blanks' worth of room a right-aligned readout keeps from the section's
// right edge.
inline constexpr float kReadoutRightMarginBlanks = 0.75f;

// How far a readout text's glyphs reach from the point it is drawn at: from the
// first glyph that is not a blank to the end of the last one (its advance or its
// ink, whichever reaches further). Blanks at either end take no room.
struct TextReach {
    float from = 0.0f;
    float to = 0.0f;
    float width() const { return to - from; }
};
TextReach readoutTextReach(ImFont* font, float sizePx, const char* text, bool fixedPitch);
// The width a readout text needs at sizePx: its reach and the right margin.
float readoutTextRoom(ImFont* font, float sizePx, const char* text, bool fixedPitch);
// The largest pixel size, at most px and at least 1, at which needed(size) is no
// more than room; px itself whenever it fits. needed grows with the size.
float fitReadoutPx(float px, float room, const std::function<float(float size)>& needed);
// x moved as little as it takes for the text not to start left of left. A text
// drawn smaller than its set size (it did not fit) is also kept from reaching
// past right; one at its set size keeps its set place there. A text wider than
// left..right starts at left.
float keepReachInside(float x, const TextReach& reach, float left, float right, bool shrunk);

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
