// Overlay geometry: the conversion between the normal window (control column
// and readout column) and the overlay window (readout column and a small
// gutter), so that the readout stays where it is on the screen, and the window
// size and position the window object asks of the entry point, which alone
// moves and resizes the OS window.
#include <GLFW/glfw3.h>
#include <algorithm>
#include <cmath>

#include "window/ui_renderer.h"

namespace {
constexpr int kMinOverlayReadoutWidth = 400;
int nearest(float value) { return static_cast<int>(std::lround(value)); }
} // namespace

float UIRenderer::obsGutterPx() const {
    return std::round(std::max(graphBorderThickness, measurementBorderThickness) + 8.0f + 2.0f);
}

void UIRenderer::col1ToObsRect(int x, int y, int w, int h, int& ox, int& oy, int& ow, int& oh) const {
    const int b = nearest(obsGutterPx());
    const int L = nearest(readoutColumnInsets.left), T = nearest(readoutColumnInsets.top);
    const int R = nearest(readoutColumnInsets.right), B = nearest(readoutColumnInsets.bottom);
    ox = x + L - b;
    oy = y + T - b;
    ow = w - L - R + 2 * b;
    oh = h - T - B + 2 * b;
}

void UIRenderer::obsToCol1Rect(int x, int y, int w, int h, int& ox, int& oy, int& ow, int& oh) const {
    const int b = nearest(obsGutterPx());
    const int L = nearest(readoutColumnInsets.left), T = nearest(readoutColumnInsets.top);
    const int R = nearest(readoutColumnInsets.right), B = nearest(readoutColumnInsets.bottom);
    ox = x - L + b;
    oy = y - T + b;
    ow = w + L + R - 2 * b;
    oh = h + T + B - 2 * b;
}

bool UIRenderer::getPendingResize(int& width, int& height) const {
    if (pendingWindowWidth < 1 || pendingWindowHeight < 1) return false;
    width = pendingWindowWidth;
    height = pendingWindowHeight;
    return true;
}

void UIRenderer::clearPendingResize() { pendingWindowWidth = pendingWindowHeight = -1; }

bool UIRenderer::getPendingPos(int& x, int& y) const {
    if (!pendingWindowPosValid) return false;
    x = pendingWindowX;
    y = pendingWindowY;
    return true;
}

void UIRenderer::clearPendingPos() {
    pendingWindowX = pendingWindowY = -1;
    pendingWindowPosValid = false;
}

void UIRenderer::applySnapshotWindowRect(int x, int y, int width, int height) {
    windowPosX = x;
    windowPosY = y;
    if (width > 99) windowWidth = width;
    if (height > 99) windowHeight = height;
}

void UIRenderer::applyOverlayShortcutGeometry() {
    if (!window) return;
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &w, &h);
    int nx = 0, ny = 0, nw = 0, nh = 0;
    if (controlsColumnVisible) {
        obsToCol1Rect(x, y, w, h, nx, ny, nw, nh);
        nx -= kControlsColumnWidth;
        nw += kControlsColumnWidth;
        windowWidthBeforeHide = 0;
    } else {
        windowWidthBeforeHide = w;
        if (w - kControlsColumnWidth < kMinOverlayReadoutWidth) return; // only the column disappears
        col1ToObsRect(x + kControlsColumnWidth, y, w - kControlsColumnWidth, h, nx, ny, nw, nh);
    }
    pendingWindowWidth = nw;
    pendingWindowHeight = nh;
    pendingWindowX = nx;
    pendingWindowY = ny;
    pendingWindowPosValid = true;
    windowPosX = nx;
    windowPosY = ny;
    windowWidth = nw;
    windowHeight = nh;
}

void UIRenderer::syncGlfwWindowForGraphToggle(bool graphShown) {
    if (!graphResizes || !window) return;
    int w = 0, h = 0;
    glfwGetWindowSize(window, &w, &h);
    if (w <= 99) w = windowWidth < 100 ? 1274 : windowWidth;
    if (h <= 99) h = windowHeight < 100 ? 775 : windowHeight;
    const float r = std::clamp(splitRatio, 0.15f, 0.85f);
    int nh = graphShown ? nearest(static_cast<float>(h) / r) : h - static_cast<int>((1.0f - r) * static_cast<float>(h));
    nh = std::max(nh, 100);
    glfwSetWindowSize(window, w, nh);
    windowWidth = w;
    windowHeight = nh;
}
