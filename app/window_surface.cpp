/*
 * Remembers the wanted transparency of each window and fits windows to the desktop. A placement
 * clamps the asked size first, then finds a position for the whole window with its frame, and
 * finally goes back to the content area, which is what GLFW's size and position calls work with.
 */
#include "app/window_surface.h"

#include <GLFW/glfw3.h>
#include <map>
#include <vector>

namespace {
std::map<GLFWwindow*, bool>& surfaceStates() {
    static std::map<GLFWwindow*, bool> states; // main thread only
    return states;
}
} // namespace

void macSetWindowSurfaceTransparent(GLFWwindow* window, bool transparent) {
    if (!window) return;
    surfaceStates()[window] = transparent;
}

// GLX keeps the context's drawable in step with the window by itself.
void macRefreshOpenGLContextBeforeSwap(GLFWwindow* window) { (void)window; }

bool windowSurfaceTransparent(GLFWwindow* window) {
    // Looked up with find, since operator[] would add an entry for a window that was never set.
    const auto it = surfaceStates().find(window);
    return it != surfaceStates().end() && it->second;
}

WindowRect currentWindowRect(GLFWwindow* window) {
    WindowRect r;
    glfwGetWindowPos(window, &r.x, &r.y);
    glfwGetWindowSize(window, &r.width, &r.height);
    return r;
}

namespace {
// The window's frame and the monitors, as a placed window is fitted to them.
struct Desktop {
    FrameExtents frame; // the title bar and borders belong on the screen too; 0 without a window manager
    std::vector<WindowRect> screens, workAreas; // GLFW lists the primary monitor first
};

Desktop desktopOf(GLFWwindow* window) {
    Desktop desktop;
    FrameExtents& frame = desktop.frame;
    glfwGetWindowFrameSize(window, &frame.left, &frame.top, &frame.right, &frame.bottom);
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        WindowRect screen, area;
        glfwGetMonitorPos(monitors[i], &screen.x, &screen.y);
        // A monitor without a video mode adds no screen but still adds a work area, so the two
        // lists can differ in length and must not be matched by index.
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitors[i])) {
            screen.width = mode->width;
            screen.height = mode->height;
            desktop.screens.push_back(screen);
        }
        glfwGetMonitorWorkarea(monitors[i], &area.x, &area.y, &area.width, &area.height);
        desktop.workAreas.push_back(area);
    }
    return desktop;
}
} // namespace

WindowRect windowSizeOnDesktop(GLFWwindow* window, const WindowRect& asked) {
    if (!window) return asked;
    const Desktop desktop = desktopOf(window);
    return sizeWithinDesktop(saneWindowRect(asked), desktop.frame, desktop.screens);
}

WindowRect placeWindowOnScreen(GLFWwindow* window, const WindowRect& asked) {
    if (!window) return asked;
    const WindowRect current = currentWindowRect(window);
    const Desktop desktop = desktopOf(window);
    const FrameExtents& frame = desktop.frame;
    // Grows a content rectangle by the frame. With borders of 1 and a title bar of 30, 800x600 at
    // (100, 100) becomes 802x631 at (99, 70).
    const auto outer = [&](const WindowRect& r) {
        return WindowRect{r.x - frame.left, r.y - frame.top, r.width + frame.left + frame.right,
                          r.height + frame.top + frame.bottom};
    };
    const WindowRect wanted = sizeWithinDesktop(saneWindowRect(asked), frame, desktop.screens);
    const std::vector<WindowRect>& workAreas = desktop.workAreas;
    const WindowRect placedOuter = placeOnWorkAreas(outer(wanted), outer(current), workAreas);
    // Undoes the shift of outer for the position; the size is the clamped one, as the work areas
    // only decide where the window goes.
    const WindowRect placed{placedOuter.x + frame.left, placedOuter.y + frame.top, wanted.width, wanted.height};
    // GLFW is called only for what differs, so a window already in place is left alone.
    if (placed.width != current.width || placed.height != current.height)
        glfwSetWindowSize(window, placed.width, placed.height);
    if (placed.x != current.x || placed.y != current.y) glfwSetWindowPos(window, placed.x, placed.y);
    // This is the rectangle asked of GLFW, not one read back from it.
    return placed;
}
