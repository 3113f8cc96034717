// The window's place on the desktop: the fixed X11 class and instance names
// that the menu entry's StartupWMClass matches, and the window icon, read from
// the icon files the program installs in its resource folder. Main thread only.
#pragma once

#include <string>
#include <vector>

struct GLFWwindow;

// WM_CLASS of the window: the same for every instance and whatever the title says.
inline constexpr const char* kWindowClassName = "Mervane";
inline constexpr const char* kWindowInstanceName = "mervane";

struct WindowIconImage {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba; // width x height pixels, top row first
};

// The icon files "mervane-SIZE.png" of the resource folder, smallest first; a
// file that is missing or cannot be read is left out (none: an empty list).
std::vector<WindowIconImage> loadWindowIconImages(const std::string& resourcesDir);

// Gives the window these images as its icon, the window manager picking the
// size it shows; without images the window keeps the desktop's default icon.
void setWindowIcon(GLFWwindow* window, const std::vector<WindowIconImage>& images);
