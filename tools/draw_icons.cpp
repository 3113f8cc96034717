// Draws the two continuity icons of the readout into PNG files:
//   draw-icons OUT_DIR  ->  OUT_DIR/cont-on.png (circuit closed), OUT_DIR/cont-off.png (open)
// A switch between two terminals, closed and green or lifted and grey, drawn
// with 4x4 supersampling so the edges stay smooth at the size the readout scales
// them to. The committed resources/ are this program's output.
#include <algorithm>
#include <cmath>
#include <cstdio>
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw-icons OUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok = drawIcon(dir + "/cont-on.png", true, {0.25f, 0.9f, 0.35f}) &&
                    drawIcon(dir + "/cont-off.png", false, {0.62f, 0.62f, 0.62f});
    if (!ok) {
        std::fprintf(stderr, "draw-icons: cannot write the icons into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
