// Overlay geometry: the conversion between the normal window (control column
// and readout column) and the overlay window (readout column and a small
// gutter), so that the readout stays where it is on the screen, the height
// changes of the graph toggle, the window size and position the window object
// asks of the entry point, which alone moves and resizes the OS window, and
// where on the desktop the entry point places it.
#include "window/overlay_geometry.h"

#include <GLFW/glfw3.h>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "window/ui_renderer.h"

namespace {
// The limit applies to the column before the insets come off, so the overlay itself can be a
// little narrower: with left 16, right 10 and gutter 10, a column 400 wide becomes a window 394
// wide.
constexpr int kMinOverlayReadoutWidth = 400;
constexpr int kMinWindowSide = 100;
constexpr int kDefaultWidth = 1274, kDefaultHeight = 775;
constexpr float kMinRatio = 0.15f, kMaxRatio = 0.85f;
// The gap SameLine puts between the control column and the readout column without a GUI context.
constexpr float kDefaultColumnsMinSpacing = 6.0f;

// Halves round away from zero: 2.5 gives 3, -2.5 gives -3.
int nearest(float value) { return static_cast<int>(std::lround(value)); }
} // namespace

// [SECTION] Arithmetic

WindowRect columnToOverlayRect(const WindowRect& c, const OverlayInsets& i) {
    // The readout's corner, column position plus inset, must equal overlay position plus gutter.
    // With left 16, the other insets 10 and gutter 10, the column {320, 50, 800, 600} becomes
    // {326, 50, 794, 600}, and the readout starts at x = 336 in both.
    return {c.x + i.left - i.gutter, c.y + i.top - i.gutter, c.width - i.left - i.right + 2 * i.gutter,
            c.height - i.top - i.bottom + 2 * i.gutter};
}

WindowRect overlayToColumnRect(const WindowRect& o, const OverlayInsets& i) {
    // Undoes columnToOverlayRect term by term, so converting there and back with the same insets
    // gives the same pixels. A change to one formula must be mirrored in the other.
    return {o.x - i.left + i.gutter, o.y - i.top + i.gutter, o.width + i.left + i.right - 2 * i.gutter,
            o.height + i.top + i.bottom - 2 * i.gutter};
}

std::optional<WindowRect> overlayShortcutRect(bool columnShownNow, const WindowRect& w, const OverlayInsets& insets) {
    // columnShownNow is the state after the toggle, while w is still the window from before it.
    // The left edge moves left by the column's width, which leaves the readout where it was.
    if (columnShownNow) {
        WindowRect r = overlayToColumnRect(w, insets);
        r.x -= kControlsColumnWidth;
        r.width += kControlsColumnWidth;
        return r;
    }
    if (w.width - kControlsColumnWidth < kMinOverlayReadoutWidth) return std::nullopt; // only the column disappears
    return columnToOverlayRect({w.x + kControlsColumnWidth, w.y, w.width - kControlsColumnWidth, w.height}, insets);
}

namespace {
// Rectangles reach past int's range at its ends: the sums are 64-bit.
int64_t overlap(int64_t start, int64_t length, int64_t areaStart, int64_t areaLength) {
    // Disjoint spans give a negative difference, here raised to 0. Without that, a rectangle apart
    // from an area on both axes would multiply two negatives into a positive overlap.
    return std::max<int64_t>(0,
                             std::min(start + length, areaStart + areaLength) - std::max(start, areaStart));
}

// One axis of fitWithinWorkArea.
int fitAxis(int start, int length, int areaStart, int areaLength) {
    // This test must come first: for a longer window the upper bound below would fall under the
    // lower one, which std::clamp does not allow.
    if (length >= areaLength) return areaStart;
    // A window 800 long at 1900 in an area 0..1920 moves to 1120. The upper bound is taken only
    // when it is below start, so the result fits an int.
    return static_cast<int>(std::clamp<int64_t>(start, areaStart, int64_t{areaStart} + areaLength - length));
}

// Needs at least one area, since front() is undefined on an empty vector; both callers handle the
// empty list first.
WindowRect boundingBox(const std::vector<WindowRect>& areas) {
    int64_t left = areas.front().x, top = areas.front().y, right = left, bottom = top;
    for (const WindowRect& a : areas) {
        left = std::min<int64_t>(left, a.x);
        top = std::min<int64_t>(top, a.y);
        right = std::max(right, int64_t{a.x} + a.width);
        bottom = std::max(bottom, int64_t{a.y} + a.height);
    }
    // Areas far apart can span more than an int holds, so the side is capped instead of wrapping.
    const auto side = [](int64_t length) { return static_cast<int>(std::min<int64_t>(length, INT32_MAX)); };
    return {static_cast<int>(left), static_cast<int>(top), side(right - left), side(bottom - top)};
}

// Compares the top-left corners only, which is enough because the fits it ranks never change the
// size.
int64_t distance(const WindowRect& a, const WindowRect& b) {
    return std::abs(int64_t{a.x} - b.x) + std::abs(int64_t{a.y} - b.y);
}
} // namespace

// Small sides stay small here and negative ones become 0; applySnapshotWindowRect then turns down
// whatever is below 100.
WindowRect saneWindowRect(const WindowRect& r) {
    const auto position = [](int v) { return std::clamp(v, kMinWindowCoordinate, kMaxWindowCoordinate); };
    const auto side = [](int v) { return std::clamp(v, 0, kMaxWindowSide); };
    return {position(r.x), position(r.y), side(r.width), side(r.height)};
}

WindowRect sizeWithinDesktop(const WindowRect& content, const FrameExtents& frame,
                             const std::vector<WindowRect>& monitors) {
    const WindowRect desktop =
        monitors.empty() ? WindowRect{0, 0, kNoMonitorWidth, kNoMonitorHeight} : boundingBox(monitors);
    const auto side = [](int length, int desktopLength, int frameLength) {
        // The floor of 100 applies to the room, not to the window: on a desktop 1920 wide with 10
        // of frame, 3000 becomes 1910 while 50 stays 50.
        const int64_t room = std::max<int64_t>(kMinWindowSide, int64_t{desktopLength} - frameLength);
        return static_cast<int>(std::min<int64_t>(length, room));
    };
    return {content.x, content.y, side(content.width, desktop.width, frame.left + frame.right),
            side(content.height, desktop.height, frame.top + frame.bottom)};
}

int mostOverlappedArea(const WindowRect& rect, const std::vector<WindowRect>& areas) {
    int best = -1;
    int64_t bestOverlap = 0;
    for (size_t i = 0; i < areas.size(); ++i) {
        const WindowRect& a = areas[i];
        const int64_t covered =
            overlap(rect.x, rect.width, a.x, a.width) * overlap(rect.y, rect.height, a.y, a.height);
        // The strict comparison gives a tie to the earlier area, and an area that merely touches
        // the rectangle is not counted.
        if (covered > bestOverlap) {
            best = static_cast<int>(i);
            bestOverlap = covered;
        }
    }
    return best;
}

WindowRect fitWithinWorkArea(const WindowRect& rect, const WindowRect& area) {
    return {fitAxis(rect.x, rect.width, area.x, area.width),
            fitAxis(rect.y, rect.height, area.y, area.height), rect.width, rect.height};
}

int64_t visibleArea(const WindowRect& rect, const std::vector<WindowRect>& areas) {
    // Cut the rectangle along every edge of the areas within it; each cell is
    // wholly on an area or wholly off all of them.
    std::vector<int64_t> xs{rect.x, int64_t{rect.x} + std::max(0, rect.width)};
    // A negative side is taken as 0, which leaves an empty rectangle with no visible pixels.
    std::vector<int64_t> ys{rect.y, int64_t{rect.y} + std::max(0, rect.height)};
    for (const WindowRect& a : areas) {
        // New cuts are appended, so entries 0 and 1 remain the rectangle's own ends throughout
        // this loop; sorting has to wait until it is over.
        for (int64_t x : {int64_t{a.x}, int64_t{a.x} + a.width})
            if (x > xs[0] && x < xs[1]) xs.push_back(x);
        for (int64_t y : {int64_t{a.y}, int64_t{a.y} + a.height})
            if (y > ys[0] && y < ys[1]) ys.push_back(y);
    }
    // Duplicates may stay. A span 1800..2000 over monitors meeting at 1920 gives 1800, 1920, 1920,
    // 2000, and the cell of zero width adds nothing.
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    int64_t visible = 0;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
        for (size_t j = 0; j + 1 < ys.size(); ++j) {
            // Asking whether some area holds the cell, instead of summing overlaps per area,
            // counts pixels shared by mirrored monitors once.
            const bool covered = std::any_of(areas.begin(), areas.end(), [&](const WindowRect& a) {
                return a.x <= xs[i] && xs[i + 1] <= int64_t{a.x} + a.width && a.y <= ys[j] &&
                       ys[j + 1] <= int64_t{a.y} + a.height;
            });
            if (covered) visible += (xs[i + 1] - xs[i]) * (ys[j + 1] - ys[j]);
        }
    }
    return visible;
}

// The fit that shows more of the window, the shorter move on a tie: wholly on the desktop, it stays.
WindowRect placeOnWorkAreas(const WindowRect& wanted, const WindowRect& current,
                            const std::vector<WindowRect>& workAreas) {
    // Past this point area 0 exists, which the last fallback and boundingBox both rely on.
    if (workAreas.empty()) return wanted;
    int monitor = mostOverlappedArea(wanted, workAreas);
    if (monitor < 0) monitor = mostOverlappedArea(current, workAreas);
    if (monitor < 0) monitor = 0;
    const WindowRect onMonitor = fitWithinWorkArea(wanted, workAreas[static_cast<size_t>(monitor)]);
    // Sheds only what lies outside the desktop's bounds: a window wholly on the work areas stays,
    // and one wider than its monitor keeps what the monitors beside it show.
    const WindowRect onDesktop = fitWithinWorkArea(wanted, boundingBox(workAreas));
    const int64_t monitorShows = visibleArea(onMonitor, workAreas),
                  desktopShows = visibleArea(onDesktop, workAreas);
    // A window 3000 wide at x = 800 over two monitors 1920 wide is mostly on the second. Fitted
    // there it shows 1920 columns, fitted to the desktop all 3000.
    if (desktopShows > monitorShows) return onDesktop;
    // A window 800 wide at x = 1800 across two equal monitors shows fully either way; staying put
    // is a move of 0 against 120, so it keeps straddling the edge.
    if (desktopShows == monitorShows && distance(onDesktop, wanted) < distance(onMonitor, wanted))
        return onDesktop;
    // Reached when the bounding box has a gap, such as below a shorter monitor: the desktop fit
    // may leave part of the window there, while the monitor fit pulls it out.
    return onMonitor;
}

void usableWindowSize(int& width, int& height, int storedWidth, int storedHeight) {
    // Each side is repaired on its own, in place: a width of 50 with 1600 stored becomes 1600,
    // with 90 stored it becomes 1274.
    if (width <= 99) width = storedWidth < kMinWindowSide ? kDefaultWidth : storedWidth;
    if (height <= 99) height = storedHeight < kMinWindowSide ? kDefaultHeight : storedHeight;
}

int graphToggleHeight(int height, float splitRatio, bool graphShown) {
    // The clamp also keeps the division below away from zero and limits the growth to under seven
    // times.
    const float r = std::clamp(splitRatio, kMinRatio, kMaxRatio);
    const float h = static_cast<float>(height);
    // At ratio 0.75, showing turns 600 into 800, and hiding takes off a quarter of 800 to return
    // to 600. The final clamp can break this symmetry at either limit.
    const int next = graphShown ? nearest(h / r) : height - static_cast<int>((1.0f - r) * h);
    return std::clamp(next, kMinWindowSide, kMaxWindowSide);
}

// Has the same signature as graphToggleHeight because resizeWindowHeight takes either as its rule.
// At ratio 0.75, 600 becomes 800 when on and 800 becomes 600 when off.
int graphResizePrefHeight(int height, float splitRatio, bool resizesNow) {
    const float r = std::clamp(splitRatio, kMinRatio, kMaxRatio);
    const float h = static_cast<float>(height);
    return std::clamp(nearest(resizesNow ? h / r : h * r), kMinWindowSide, kMaxWindowSide);
}

// [SECTION] The window's geometry

float UIRenderer::obsGutterPx() const {
    // The thicker border decides: 1 and 2.5 give 12.5, rounded to 13.
    return std::round(std::max(graphBorderThickness, measurementBorderThickness) + 8.0f + 2.0f);
}

UIRenderer::Insets UIRenderer::layoutReadoutInsets() const {
    const float gutter = static_cast<float>(nearest(obsGutterPx())); // the main window's padding
    // ImGui::GetStyle needs a current context, hence the fallback. The spacing goes to the left
    // inset alone, so a gutter of 10 gives 16 on the left and 10 elsewhere.
    const float spacing =
        ImGui::GetCurrentContext() ? ImGui::GetStyle().ColumnsMinSpacing : kDefaultColumnsMinSpacing;
    return {gutter + spacing, gutter, gutter, gutter};
}

OverlayInsets UIRenderer::overlayInsets() const {
    // Rounding happens once, before any arithmetic, so both conversions work with the same whole
    // pixels and cancel exactly.
    return {nearest(readoutColumnInsets.left), nearest(readoutColumnInsets.top), nearest(readoutColumnInsets.right),
            nearest(readoutColumnInsets.bottom), nearest(obsGutterPx())};
}

void UIRenderer::col1ToObsRect(int x, int y, int w, int h, int& ox, int& oy, int& ow, int& oh) const {
    const WindowRect r = columnToOverlayRect({x, y, w, h}, overlayInsets());
    ox = r.x, oy = r.y, ow = r.width, oh = r.height;
}

void UIRenderer::obsToCol1Rect(int x, int y, int w, int h, int& ox, int& oy, int& ow, int& oh) const {
    const WindowRect r = overlayToColumnRect({x, y, w, h}, overlayInsets());
    ox = r.x, oy = r.y, ow = r.width, oh = r.height;
}

// Reading does not consume the request: it stays pending until clearPendingResize, and the outputs
// are untouched on false.
bool UIRenderer::getPendingResize(int& width, int& height) const {
    if (pendingWindowWidth < 1 || pendingWindowHeight < 1) return false;
    width = pendingWindowWidth;
    height = pendingWindowHeight;
    return true;
}

void UIRenderer::clearPendingResize() { pendingWindowWidth = pendingWindowHeight = -1; }

bool UIRenderer::getPendingPos(int& x, int& y) const {
    // A separate flag is needed because negative coordinates, -1 included, are valid on a monitor
    // left of or above the origin.
    if (!pendingWindowPosValid) return false;
    x = pendingWindowX;
    y = pendingWindowY;
    return true;
}

void UIRenderer::clearPendingPos() {
    pendingWindowX = pendingWindowY = -1;
    pendingWindowPosValid = false;
}

// Updates the stored geometry without asking for a move or resize. The position is taken in any
// case, each side only from 100 up, so {40000, 10, 99, 800} sets x to 32767 and height to 800 but
// keeps the old width.
void UIRenderer::applySnapshotWindowRect(int x, int y, int width, int height) {
    const WindowRect r = saneWindowRect({x, y, width, height});
    windowPosX = r.x;
    windowPosY = r.y;
    if (r.width > 99) windowWidth = r.width;
    if (r.height > 99) windowHeight = r.height;
}

void UIRenderer::applyOverlayShortcutGeometry() {
    if (!window) return;
    WindowRect current;
    glfwGetWindowPos(window, &current.x, &current.y);
    glfwGetWindowSize(window, &current.width, &current.height);
    // controlsColumnVisible must already hold the new state. The width is recorded even when the
    // geometry then stays as it is.
    if (controlsColumnVisible)
        windowWidthBeforeHide = 0;
    else
        windowWidthBeforeHide = current.width;
    const std::optional<WindowRect> next = overlayShortcutRect(controlsColumnVisible, current, overlayInsets());
    if (!next) return;
    pendingWindowWidth = next->width;
    pendingWindowHeight = next->height;
    pendingWindowX = next->x;
    pendingWindowY = next->y;
    pendingWindowPosValid = true;
    // The stored geometry takes the requested values at once, before the pending request is
    // carried out.
    windowPosX = next->x;
    windowPosY = next->y;
    windowWidth = next->width;
    windowHeight = next->height;
}

void UIRenderer::syncGlfwWindowForGraphToggle(bool graphShown) {
    // Unlike the overlay shortcut, this resizes through GLFW directly and leaves no pending
    // request.
    if (!graphResizes || !window) return;
    resizeWindowHeight(graphToggleHeight, graphShown);
}

void UIRenderer::syncGlfwWindowForGraphResizePref() {
    if (!window || !showGraph) return;
    // graphResizes must be set to its new value before this call, since it selects between growing
    // and shrinking.
    resizeWindowHeight(graphResizePrefHeight, graphResizes);
}

// Does not test window; both callers do so first.
void UIRenderer::resizeWindowHeight(int (*newHeight)(int height, float splitRatio, bool on), bool on) {
    int w = 0, h = 0;
    glfwGetWindowSize(window, &w, &h);
    // A minimised window may report 0 x 0; the stored size replaces it before the new height is
    // worked out from it.
    usableWindowSize(w, h, windowWidth, windowHeight);
    const int height = newHeight(h, splitRatio, on);
    glfwSetWindowSize(window, w, height);
    windowWidth = w;
    windowHeight = height;
}
