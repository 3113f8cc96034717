// Looking at and driving the real windows under the virtual X server: the
// top-level windows with their titles and places (xwininfo), a window's pixels
// (xwd, decoded here), its process (xprop), and the pointer (xdotool). Every
// tool is started with an argument vector, never through a shell.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stb_image_write.h>
#include <string>
#include <vector>

#include "tests/support/x_display.h"

namespace e2e {

struct XWindow {
    std::string id; // "0x200007"
    std::string title;
    int x = 0, y = 0, width = 0, height = 0; // on the screen
};

// The named windows under the root, from "xwininfo -root -tree" lines such as
//   0x200007 "Mervane - XDM1041": ("x" "y")  900x950+20+30  +20+30
inline std::vector<XWindow> listWindows(const std::string& display, const fs::path& scratch) {
    std::vector<XWindow> windows;
    std::istringstream lines(runForOutput({"xwininfo", "-root", "-tree"}, {"DISPLAY=" + display}, scratch));
    for (std::string line; std::getline(lines, line);) {
        const size_t id = line.find("0x");
        const size_t open = line.find('"');
        const size_t close = open == std::string::npos ? open : line.find("\":", open + 1);
        if (id == std::string::npos || close == std::string::npos) continue;
        XWindow w;
        w.id = line.substr(id, line.find(' ', id) - id);
        w.title = line.substr(open + 1, close - open - 1);
        const size_t size = line.find(')', close);
        if (size == std::string::npos) continue;
        if (std::sscanf(line.c_str() + size + 1, " %dx%d%*[+-]%*d%*[+-]%*d %d%d", &w.width, &w.height, &w.x, &w.y) != 4)
            continue;
        windows.push_back(w);
    }
    return windows;
}

// The first window whose title contains fragment; an empty id when none.
inline XWindow findWindow(const std::string& display, const std::string& fragment, const fs::path& scratch) {
    for (const XWindow& w : listWindows(display, scratch))
        if (w.title.find(fragment) != std::string::npos) return w;
    return {};
}

// A window's pixels, RGB, top row first.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    bool empty() const { return rgb.empty(); }
    // Whether the pixel at x, y is within tolerance of the colour.
    bool is(int x, int y, int r, int g, int b, int tolerance = 6) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
    }
    bool writePng(const std::string& path) const {
        return !empty() && stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
    }
};

// "xwd -id" of a 24- or 32-bit window: a big-endian header of 25 numbers, the
// window name, the colour map, then the rows of 32-bit pixels.
inline Picture captureWindow(const std::string& display, const std::string& id, const fs::path& scratch) {
    Picture picture;
    const fs::path file = scratch.string() + ".xwd";
    runForOutput({"xwd", "-silent", "-id", id, "-out", file.string()}, {"DISPLAY=" + display}, scratch);
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 100) return picture;
    const auto field = [&](int i) {
        const auto* b = reinterpret_cast<const uint8_t*>(data.data()) + i * 4;
        return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    };
    const uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7);
    const uint32_t bytesPerLine = field(12), colours = field(19);
    if (width == 0 || bytesPerLine / width != 4) return picture;
    const size_t start = headerSize + size_t{colours} * 12;
    if (data.size() < start + size_t{bytesPerLine} * height) return picture;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.rgb.resize(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + start + size_t{y} * bytesPerLine + x * 4;
            uint8_t* out = &picture.rgb[(size_t{y} * width + x) * 3];
            // Least significant byte first: blue, green, red.
            out[0] = byteOrder == 0 ? p[2] : p[1];
            out[1] = byteOrder == 0 ? p[1] : p[2];
            out[2] = byteOrder == 0 ? p[0] : p[3];
        }
    }
    return picture;
}

// The process that owns a window (_NET_WM_PID); -1 when unknown.
inline pid_t windowProcess(const std::string& display, const std::string& id, const fs::path& scratch) {
    const std::string out = runForOutput({"xprop", "-id", id, "_NET_WM_PID"}, {"DISPLAY=" + display}, scratch);
    const size_t eq = out.find(" = ");
    return eq == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(out.c_str() + eq + 3));
}

// Moves the pointer to x, y on the screen and clicks button (1 left, 5 wheel down) count times.
inline void clickAt(const std::string& display, int x, int y, int button, int count, const fs::path& scratch) {
    runForOutput({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "--repeat",
                  std::to_string(count), "--delay", "30", std::to_string(button)},
                 {"DISPLAY=" + display}, scratch);
}

inline void moveWindow(const std::string& display, const std::string& id, int x, int y, const fs::path& scratch) {
    runForOutput({"xdotool", "windowmove", id, std::to_string(x), std::to_string(y)}, {"DISPLAY=" + display},
                 scratch);
}

} // namespace e2e
