// Test support: writes the frame just drawn into the back buffer as a PNG, so
// an end-to-end test can look at what the window showed. Main thread only.
#pragma once

#include <string>

// The path named by MERVANE_SCREENSHOT, or empty when it is not set.
std::string screenshotPathFromEnvironment();
// Reads the framebuffer (width x height) and writes it top row first; false on failure.
bool writeFramebufferPng(const std::string& path, int width, int height);
