// Labels of buttons and combo boxes whose text comes from instruments, fonts or
// ports and may be wider than the widget: cut to the room the widget has for
// it, with "..." showing that something is missing.
#pragma once

#include <string>

// text itself when it is no wider than room in the current font; otherwise the
// longest start of it (whole UTF-8 characters, without blanks at its end)
// followed by "..." that is, or "..." alone when even that is too wide.
std::string ellipsizeToWidth(const std::string& text, float room);

// The room a button of the given width (ImGui's size rules: -1 reaches to the
// right edge less one pixel) has for its label inside its frame padding.
float buttonLabelRoom(float width);
// The room the preview of a combo box of the next item width has in front of
// its arrow.
float comboPreviewRoom();
