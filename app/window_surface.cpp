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
    const auto it = surfaceStates().find(window);
    return it != surfaceStates().end() && it->second;
}

WindowRect currentWindowRect(GLFWwindow* window) {
    WindowRect r;
    glfwGetWindowPos(window, &r.x, &r.y);
    glfwGetWindowSize(window, &r.width, &r.height);
    return r;
}

void placeWindowOnScreen(GLFWwindow* window, const WindowRect& asked) {
    if (!window) return;
    const WindowRect wanted = saneWindowRect(asked);
    const WindowRect current = currentWindowRect(window);
    // The title bar and borders belong on the screen too; 0 without a window manager.
    int left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
    const auto outer = [&](const WindowRect& r) {
        return WindowRect{r.x - left, r.y - top, r.width + left + right, r.height + top + bottom};
    };
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::vector<WindowRect> workAreas; // GLFW lists the primary monitor first
    for (int i = 0; i < count; ++i) {
        WindowRect area;
        glfwGetMonitorWorkarea(monitors[i], &area.x, &area.y, &area.width, &area.height);
        workAreas.push_back(area);
    }
    const WindowRect placedOuter = placeOnWorkAreas(outer(wanted), outer(current), workAreas);
    const WindowRect placed{placedOuter.x + left, placedOuter.y + top, wanted.width, wanted.height};
    if (placed.width != current.width || placed.height != current.height)
        glfwSetWindowSize(window, placed.width, placed.height);
    if (placed.x != current.x || placed.y != current.y) glfwSetWindowPos(window, placed.x, placed.y);
}
