// Labels cut to the room of their widget, ended in "...".
#include "window/fitted_label.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace {

constexpr const char* kEllipsis = "...";

float textWidth(const std::string& text) {
    return ImGui::CalcTextSize(text.c_str(), nullptr, false).x;
}

// The length of the start of text that ends before the last UTF-8 character of
// its first length bytes.
size_t withoutLastCharacter(const std::string& text, size_t length) {
    while (length > 0 && (static_cast<unsigned char>(text[--length]) & 0xC0) == 0x80) {
    }
    return length;
}

} // namespace

std::string ellipsizeToWidth(const std::string& text, float room) {
    if (textWidth(text) <= room) return text;
    for (size_t length = withoutLastCharacter(text, text.size()); length > 0;
         length = withoutLastCharacter(text, length)) {
        size_t kept = length;
        while (kept > 0 && text[kept - 1] == ' ')
            --kept;
        std::string cut = text.substr(0, kept) + kEllipsis;
        if (kept > 0 && textWidth(cut) <= room) return cut;
    }
    return kEllipsis;
}

float buttonLabelRoom(float width) {
    return ImGui::CalcItemSize(ImVec2(width, 0.0f), 0.0f, 0.0f).x - 2.0f * ImGui::GetStyle().FramePadding.x;
}

float comboPreviewRoom() {
    return ImGui::CalcItemWidth() - ImGui::GetFrameHeight() - ImGui::GetStyle().FramePadding.x;
}
