#include "app/window_surface.h"

#include <GLFW/glfw3.h>
#include <map>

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
