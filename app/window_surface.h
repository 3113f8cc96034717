// The window surface's transparency and the OpenGL context's upkeep before each
// buffer swap. Main thread only.
//
// On Linux the window is created with a transparent framebuffer, and the frame
// loop clears to alpha 0 whenever the surface is to be see-through; the window
// manager draws the title bar opaque by itself. What is left for these helpers
// is to remember the wanted state, so repeated calls change nothing.
#pragma once

struct GLFWwindow;

void macSetWindowSurfaceTransparent(GLFWwindow* window, bool transparent);
void macRefreshOpenGLContextBeforeSwap(GLFWwindow* window);
// The state last set for the window (false for a window never set).
bool windowSurfaceTransparent(GLFWwindow* window);
