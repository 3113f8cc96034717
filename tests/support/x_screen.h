// What a person at the virtual X server would see and do: the screen's
// contents while the program runs (xwd), and the mouse and keyboard (xdotool).
// Everything runs as a child with an argument vector, never through a shell.
#pragma once

#include <cstdint>
#include <stb_image_write.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/support/text_files.h"
#include "tests/support/x_display.h"

namespace e2e {

// The whole screen, three bytes (red, green, blue) per pixel, rows top down.
struct Screen {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
    bool savePng(const std::string& path) const {
        return width > 0 && stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
    }
};

namespace detail {

inline uint32_t bigEndian32(const std::string& data, size_t offset) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(data[offset + i]);
    return v;
}

inline uint8_t channel(uint32_t pixel, uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1u))
        ++shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255u / (mask >> shift));
}

// Runs argv to its end; true when it exited with 0.
inline bool runQuietly(const std::vector<std::string>& argv, const std::string& display) {
    const pid_t pid = spawn(argv, {"DISPLAY=" + display}, -1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace detail

// The screen as xwd dumps it (a TrueColor visual of 24 or 32 bits per pixel);
// an empty Screen when it could not be read.
inline Screen grabScreen(const std::string& display, const fs::path& scratch) {
    Screen screen;
    if (!detail::runQuietly({"xwd", "-root", "-silent", "-out", scratch.string()}, display)) return screen;
    const std::string data = testenv::readText(scratch);
    if (data.size() < 100) return screen;
    const auto field = [&](int index) { return detail::bigEndian32(data, static_cast<size_t>(index) * 4); };
    const uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7);
    const uint32_t bitsPerPixel = field(11), bytesPerLine = field(12);
    const uint32_t masks[3] = {field(14), field(15), field(16)};
    const uint32_t colours = field(19);
    const size_t pixels = headerSize + static_cast<size_t>(colours) * 12;
    if ((bitsPerPixel != 32 && bitsPerPixel != 24) || data.size() < pixels + size_t{bytesPerLine} * height)
        return screen;
    screen.width = static_cast<int>(width);
    screen.height = static_cast<int>(height);
    screen.rgb.resize(size_t{width} * height * 3);
    const size_t bytes = bitsPerPixel / 8;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const size_t at = pixels + size_t{y} * bytesPerLine + x * bytes;
            uint32_t pixel = 0;
            for (size_t i = 0; i < bytes; ++i) {
                const uint32_t byte = static_cast<uint8_t>(data[at + i]);
                pixel |= byteOrder == 0 ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
            }
            uint8_t* out = screen.rgb.data() + (size_t{y} * width + x) * 3;
            for (int c = 0; c < 3; ++c)
                out[c] = detail::channel(pixel, masks[c]);
        }
    }
    return screen;
}

// Pixels of the screen close to a colour, as countPixels counts them in a picture.
inline int countPixels(const Screen& screen, int r, int g, int b) {
    int count = 0;
    for (size_t i = 0; i + 2 < screen.rgb.size(); i += 3) {
        const uint8_t* p = screen.rgb.data() + i;
        if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40) ++count;
    }
    return count;
}

// A colour and how many pixels of it a picture must show.
struct ColourCount {
    int r, g, b;
    int atLeast;
};

// Waits until the screen shows each colour in more than its count of pixels:
// what a window draws reaches the screen as a person would see it.
inline bool waitForColours(const std::string& display, const fs::path& scratch,
                           const std::vector<ColourCount>& colours, int timeoutMs) {
    return testenv::waitUntil(
        [&] {
            const Screen screen = grabScreen(display, scratch);
            for (const ColourCount& c : colours)
                if (countPixels(screen, c.r, c.g, c.b) <= c.atLeast) return false;
            return true;
        },
        timeoutMs, 100);
}

// A left click at screen position (x, y).
inline bool clickAt(const std::string& display, int x, int y) {
    return detail::runQuietly({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
                              display);
}

// One key pressed and released in the window that has the keyboard ("Escape",
// "space"), held for a while as a hand would: the GUI reads key states once a
// frame, so a press and release within one frame would go unseen.
inline bool pressKey(const std::string& display, const std::string& key, int holdMs = 150) {
    if (!detail::runQuietly({"xdotool", "keydown", key}, display)) return false;
    sleepMs(holdMs);
    return detail::runQuietly({"xdotool", "keyup", key}, display);
}

} // namespace e2e
