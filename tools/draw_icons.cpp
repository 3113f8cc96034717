// Draws the readout's two continuity icons and the program's window icon into PNG files:
//   draw-icons OUT_DIR  ->  OUT_DIR/cont-on.png (circuit closed), OUT_DIR/cont-off.png (open),
//                           OUT_DIR/mervane-SIZE.png (the window icon, SIZE of kAppIconSizes)
// A switch between two terminals, closed and green or lifted and grey, and the
// menu entry's icon (packaging/linux's SVG: a readout over a trace) at the sizes
// a window manager shows, all drawn with 4x4 supersampling so the edges stay
// smooth. The committed resources/ are this program's output.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <stb_image_write.h>

namespace {

constexpr int kSize = 128;
constexpr int kSamples = 4;

struct Rgb {
    float r, g, b;
};

// Distance from point p to the segment a-b.
float segmentDistance(float px, float py, float ax, float ay, float bx, float by) {
    const float dx = bx - ax, dy = by - ay;
    const float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Whether a point lies on the switch symbol: two terminals (rings), their leads,
// and the blade, closed (flat) or lifted by 35 degrees.
bool inSymbol(float x, float y, bool closed) {
    constexpr float cy = 64.0f, leftX = 34.0f, rightX = 94.0f, ringR = 11.0f, ringW = 5.0f, lineW = 6.0f;
    const auto onRing = [&](float cx) { return std::fabs(std::hypot(x - cx, y - cy) - ringR) <= ringW / 2.0f; };
    if (onRing(leftX) || onRing(rightX)) return true;
    if (segmentDistance(x, y, 4.0f, cy, leftX - ringR, cy) <= lineW / 2.0f) return true;
    if (segmentDistance(x, y, rightX + ringR, cy, 124.0f, cy) <= lineW / 2.0f) return true;
    if (closed) return segmentDistance(x, y, leftX + ringR, cy, rightX - ringR, cy) <= lineW / 2.0f;
    const float startX = leftX + ringR * 0.7f, startY = cy - ringR * 0.7f;
    const float angle = 35.0f * 3.14159265f / 180.0f, length = 62.0f;
    return segmentDistance(x, y, startX, startY, startX + length * std::cos(angle), startY - length * std::sin(angle)) <=
           lineW / 2.0f;
}

bool drawIcon(const std::string& path, bool closed, Rgb colour) {
    std::vector<unsigned char> pixels(kSize * kSize * 4, 0);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            int hits = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx)
                    hits += inSymbol(static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSamples,
                                     static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSamples, closed)
                                ? 1
                                : 0;
            unsigned char* p = &pixels[static_cast<size_t>((y * kSize + x) * 4)];
            p[0] = static_cast<unsigned char>(colour.r * 255.0f);
            p[1] = static_cast<unsigned char>(colour.g * 255.0f);
            p[2] = static_cast<unsigned char>(colour.b * 255.0f);
            p[3] = static_cast<unsigned char>(255 * hits / (kSamples * kSamples));
        }
    }
    return stbi_write_png(path.c_str(), kSize, kSize, 4, pixels.data(), kSize * 4) != 0;
}

// [SECTION] The window icon, in the SVG's 128-unit square

constexpr int kAppIconSizes[] = {16, 32, 48, 64, 128};
constexpr float kAppIconUnits = 128.0f;

struct Rgba {
    float r, g, b, a;
};

struct RoundRect {
    float x, y, w, h, radius;
};

// Signed distance from a point to a rounded rectangle (negative inside).
float roundRectDistance(float px, float py, const RoundRect& r) {
    const float hx = r.w / 2.0f, hy = r.h / 2.0f;
    const float qx = std::fabs(px - (r.x + hx)) - (hx - r.radius),
                qy = std::fabs(py - (r.y + hy)) - (hy - r.radius);
    return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r.radius;
}

// The colour of the icon at a point: the topmost shape that covers it, transparent outside.
Rgba appIconAt(float x, float y) {
    constexpr Rgba kPanel{0.114f, 0.114f, 0.125f, 1.0f}, kOrange{1.0f, 0.6f, 0.0f, 1.0f};
    constexpr Rgba kTrace{0.463f, 0.424f, 0.365f, 1.0f}, kNone{0.0f, 0.0f, 0.0f, 0.0f};
    constexpr float kStroke = 5.0f;
    constexpr float kTracePoints[][2] = {{18, 100}, {34, 100}, {42, 82}, {52, 108}, {62, 88},
                                         {72, 98},  {84, 98},  {92, 86}, {110, 86}};
    for (size_t i = 0; i + 1 < std::size(kTracePoints); ++i)
        if (segmentDistance(x, y, kTracePoints[i][0], kTracePoints[i][1], kTracePoints[i + 1][0],
                            kTracePoints[i + 1][1]) <= kStroke / 2.0f)
            return kTrace;
    constexpr RoundRect kSegments[] = {{30, 32, 6, 24, 2}, {44, 32, 18, 5, 2}, {57, 32, 5, 24, 2},
                                       {44, 51, 18, 5, 2}, {44, 32, 5, 12, 2}, {44, 41.5f, 18, 5, 2},
                                       {78, 32, 18, 5, 2}, {91, 32, 5, 24, 2}};
    for (const RoundRect& segment : kSegments)
        if (roundRectDistance(x, y, segment) <= 0.0f) return kOrange;
    if (std::hypot(x - 70.0f, y - 53.0f) <= 3.0f) return kOrange; // the decimal point
    if (std::fabs(roundRectDistance(x, y, {16, 20, 96, 48, 8})) <= kStroke / 2.0f) return kOrange;
    if (roundRectDistance(x, y, {6, 10, 116, 108, 18}) <= 0.0f) return kPanel;
    return kNone;
}

bool drawAppIcon(const std::string& path, int size) {
    std::vector<unsigned char> pixels(static_cast<size_t>(size * size * 4), 0);
    const float unitsPerPixel = kAppIconUnits / static_cast<float>(size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Averaged with premultiplied alpha, so edges against transparency keep their colour.
            float r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Rgba c = appIconAt(
                        (static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSamples) * unitsPerPixel,
                        (static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSamples) * unitsPerPixel);
                    r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
                }
            }
            unsigned char* p = &pixels[static_cast<size_t>((y * size + x) * 4)];
            const float samples = static_cast<float>(kSamples * kSamples);
            if (a > 0.0f) {
                p[0] = static_cast<unsigned char>(std::lround(255.0f * r / a));
                p[1] = static_cast<unsigned char>(std::lround(255.0f * g / a));
                p[2] = static_cast<unsigned char>(std::lround(255.0f * b / a));
            }
            p[3] = static_cast<unsigned char>(std::lround(255.0f * a / samples));
        }
    }
    return stbi_write_png(path.c_str(), size, size, 4, pixels.data(), size * 4) != 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw-icons OUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = drawIcon(dir + "/cont-on.png", true, {0.25f, 0.9f, 0.35f}) &&
              drawIcon(dir + "/cont-off.png", false, {0.62f, 0.62f, 0.62f});
    for (int size : kAppIconSizes)
        ok = ok && drawAppIcon(dir + "/mervane-" + std::to_string(size) + ".png", size);
    if (!ok) {
        std::fprintf(stderr, "draw-icons: cannot write the icons into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
