// What a whole headless frame drew in one section of the window: the glyphs of
// one colour (each glyph is one textured quad of four vertices) and how far
// they reach, and the section's content region that the readouts lay out in.
#pragma once

#include <algorithm>
#include <cfloat>
#include <imgui.h>
#include <imgui_internal.h>

namespace wt {

struct DrawnInColour {
    int quads = 0;
    float left = FLT_MAX, right = -FLT_MAX;
    float top = FLT_MAX, bottom = -FLT_MAX;
};

inline DrawnInColour drawnInColour(const ImGuiWindow& section, const ImVec4& colour) {
    const ImU32 packed = ImGui::ColorConvertFloat4ToU32(colour);
    DrawnInColour drawn;
    int vertices = 0;
    for (const ImDrawVert& v : section.DrawList->VtxBuffer) {
        if (v.col != packed) continue;
        ++vertices;
        drawn.left = std::min(drawn.left, v.pos.x);
        drawn.right = std::max(drawn.right, v.pos.x);
        drawn.top = std::min(drawn.top, v.pos.y);
        drawn.bottom = std::max(drawn.bottom, v.pos.y);
    }
    drawn.quads = vertices / 4;
    return drawn;
}

// The number of glyphs a text draws: every code point but the blank.
inline int visibleGlyphs(const char* text) {
    int n = 0;
    for (const char* s = text; *s;) {
        unsigned int c = 0;
        const int used = ImTextCharFromUtf8(&c, s, nullptr);
        if (used <= 0) break;
        s += used;
        if (c != ' ') ++n;
    }
    return n;
}

} // namespace wt
