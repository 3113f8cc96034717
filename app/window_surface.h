// The window surface's transparency, the OpenGL context's upkeep before each
// buffer swap, and placing the window on the screen. Main thread only.
//
// On Linux the window is created with a transparent framebuffer, and the frame
// loop clears to alpha 0 whenever the surface is to be see-through; the window
// manager draws the title bar opaque by itself. What is left for these helpers
// is to remember the wanted state, so repeated calls change nothing.
#pragma once

#include "window/overlay_geometry.h"

struct GLFWwindow;

void macSetWindowSurfaceTransparent(GLFWwindow* window, bool transparent);
void macRefreshOpenGLContextBeforeSwap(GLFWwindow* window);
// The state last set for the window (false for a window never set).
bool windowSurfaceTransparent(GLFWwindow* window);

// The window's content area as it is now.
WindowRect currentWindowRect(GLFWwindow* window);
// Sizes the window as asked, brought within saneWindowRect and, frame
// included, within the desktop (sizeWithinDesktop), and moves it to the place
// asked for when it lies there, frame included, on the monitors' work areas;
// else moves it onto the desktop as placeOnWorkAreas says. Returns the
// rectangle it gave the window. For the places the program picks itself: a
// factory reset, the overlay switch, the saved rectangle at start.
WindowRect placeWindowOnScreen(GLFWwindow* window, const WindowRect& asked);
// The size placeWindowOnScreen gives the window when asked for that rectangle.
WindowRect windowSizeOnDesktop(GLFWwindow* window, const WindowRect& asked);
