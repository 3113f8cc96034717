// What the power-supply readouts show in one frame, worked out before drawing
// so that tests can read the texts, sizes, colours and places directly.
#pragma once

#include <string>
#include <vector>

#include <imgui.h>

struct PsuTextItem {
    std::string text;
    ImVec2 pos; // top left, relative to the section's content origin
    float px = 0.0f;
    ImVec4 color{};
    bool fixedPitch = false; // drawn glyph by glyph at the digit pitch
};

struct PsuReadoutFrame {
    ImFont* font = nullptr; // the one font of the section, at every size
    std::vector<PsuTextItem> items; // heading, rows and their labels, peak line, status line
    bool underline = false;         // the heading's underline
    ImVec2 underlineFrom{}, underlineTo{};
    ImVec4 underlineColor{};

    // The first item whose text begins with prefix, or nullptr.
    const PsuTextItem* find(const std::string& prefix) const {
        for (const PsuTextItem& item : items)
            if (item.text.compare(0, prefix.size(), prefix) == 0) return &item;
        return nullptr;
    }
};

// The voltage limit a supply's model name implies: the first two digits after
// "SPM", else "SPE", else "SPS", else "P4" (the first of them that a digit
// follows); 30 V when there are not two digits. Pure.
float psuVoltageLimitFromIdentity(const std::string& identity);
