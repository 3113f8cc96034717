// The plain arithmetic of the overlay geometry: the window rectangle the
// overlay shortcut asks for, the heights the graph toggle and the
// graph-resizes-window preference give, and how a window the program places
// is kept on the desktop. The window's members that use them
// are in overlay_geometry.cpp; the entry point places the window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowRect&) const = default;
};

// Whole-pixel insets of the readout column and the overlay gutter.
struct OverlayInsets {
    int left = 0, top = 0, right = 0, bottom = 0, gutter = 0;
};

// The column-1 rectangle (the normal window right of the control column) as
// an overlay window, and back.
WindowRect columnToOverlayRect(const WindowRect& column, const OverlayInsets& insets);
WindowRect overlayToColumnRect(const WindowRect& overlay, const OverlayInsets& insets);

// The window the overlay shortcut asks for after it toggled the column:
// showing it again widens the overlay window by the column, hiding it shrinks
// the window to the readout column and the gutter. nullopt: a window whose
// readout column would be narrower than 400 keeps its geometry.
std::optional<WindowRect> overlayShortcutRect(bool columnShownNow, const WindowRect& window,
                                              const OverlayInsets& insets);

// A window size of 99 or less (a minimised window) replaced by the stored
// size, or by 1274 x 775 when that is below 100 too.
void usableWindowSize(int& width, int& height, int storedWidth, int storedHeight);

// The window height after the graph was shown (height / ratio) or hidden
// (height less the readout stack's share); ratio clamped to 0.15..0.85; at
// least 100.
int graphToggleHeight(int height, float splitRatio, bool graphShown);

// The window height after the graph-resizes-window preference changed while
// the graph shows: height / ratio when it is now on, height x ratio when off.
int graphResizePrefHeight(int height, float splitRatio, bool resizesNow);

// [SECTION] Keeping a placed window on the screen

// What X11 takes: positions are 16-bit signed numbers and the server refuses a
// side above 32767 (BadValue, which ends the program). A stored or asked-for
// window rectangle is brought within these before any arithmetic and before it
// is handed on.
constexpr int kMinWindowCoordinate = -32768;
constexpr int kMaxWindowCoordinate = 32767;
constexpr int kMaxWindowSide = 32767;
// Position within kMinWindowCoordinate..kMaxWindowCoordinate, sides within 0..kMaxWindowSide.
WindowRect saneWindowRect(const WindowRect& rect);

// The title bar and borders around a window's content area; all 0 without a window manager.
struct FrameExtents {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The desktop taken when the window system names no monitor.
constexpr int kNoMonitorWidth = 7680, kNoMonitorHeight = 4320;

// The content rectangle with its sides brought within the desktop, the
// bounding box of the monitors (on X11, the screen): frame included, neither
// side larger than the desktop's, and none made smaller than 100 by a frame
// that leaves less. The position is kept; placing the window is
// placeOnWorkAreas's. A size no desktop shows (a hand edit, a file from a
// larger screen) would otherwise open a window the OpenGL driver cannot draw.
WindowRect sizeWithinDesktop(const WindowRect& content, const FrameExtents& frame,
                             const std::vector<WindowRect>& monitors);

// The index of the area that the rectangle overlaps most; -1 when it overlaps none.
int mostOverlappedArea(const WindowRect& rect, const std::vector<WindowRect>& areas);

// The rectangle moved, never resized, so that it lies within the work area;
// along an axis on which it is larger than the work area it starts at the work
// area's edge (its top-left corner at the work area's top-left when it is
// larger both ways).
WindowRect fitWithinWorkArea(const WindowRect& rect, const WindowRect& workArea);

// The pixels of the rectangle that lie on the areas (where areas overlap, once).
int64_t visibleArea(const WindowRect& rect, const std::vector<WindowRect>& areas);

// Where a window the program places goes, given the monitors' work areas (the
// primary first) and where the window is now; all rectangles frame included:
// fitted within the monitor it is mostly on (else the one it is on now, else
// the primary) or within the bounding box of all work areas, whichever fit
// shows more of it, the shorter move on a tie. Fitting within the bounding box
// only sheds what lies outside it, so a window wholly on the work areas stays
// where it is and no window ends with less of it on the desktop.
WindowRect placeOnWorkAreas(const WindowRect& wanted, const WindowRect& current,
                            const std::vector<WindowRect>& workAreas);
