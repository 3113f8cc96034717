#include "plot/line_drawer.h"

#include <algorithm>
#include <cmath>

namespace plot {

namespace {

constexpr int kQuadBatch = 1024;

// Liang-Barsky: cuts the segment a-b down to the part inside r; false when none is.
bool clipSegment(double& ax, double& ay, double& bx, double& by, const ImRect& r) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {ax - r.Min.x, r.Max.x - ax, ay - r.Min.y, r.Max.y - ay};
    double t0 = 0;
    double t1 = 1;
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    bx = ax + t1 * dx;
    by = ay + t1 * dy;
    ax += t0 * dx;
    ay += t0 * dy;
    return true;
}

} // namespace

// With the atlas's baked anti-aliased line texture, where ImGui itself would
// use it, a quad is one pixel wider on each side and the texture fades its
// edges; otherwise it is a plain quad on the white pixel. The texture holds
// whole-pixel widths only: the nearest one, stretched over the quad, draws a
// fractional weight within a few tenths of a pixel (2.5 as about 2.7).
LineDrawer::LineDrawer(ImDrawList& dl, const ImRect& rect, Range x, Range y, ImU32 color, float weight)
    : dl_(dl), rect_(rect), color_(color), weight_(weight > 0 ? weight : 0) {
    x = usableRange(x);
    y = usableRange(y);
    scaleX_ = rect.GetWidth() / (x.max - x.min);
    scaleY_ = rect.GetHeight() / (y.max - y.min);
    originX_ = rect.Min.x - x.min * scaleX_;
    originY_ = rect.Max.y + y.min * scaleY_;
    const bool textured = (dl.Flags & ImDrawListFlags_AntiAliasedLines) &&
                          (dl.Flags & ImDrawListFlags_AntiAliasedLinesUseTex) && dl._Data->TexUvLines;
    if (textured) {
        const int width =
            std::clamp(static_cast<int>(std::lround(weight_)), 1, IM_DRAWLIST_TEX_LINES_WIDTH_MAX);
        const ImVec4& uv = dl._Data->TexUvLines[width];
        half_ = weight_ / 2 + 1;
        uvPlus_ = ImVec2(uv.x, uv.y);
        uvMinus_ = ImVec2(uv.z, uv.w);
    } else {
        half_ = weight_ / 2;
        uvPlus_ = uvMinus_ = dl._Data->TexUvWhitePixel;
    }
}

LineDrawer::~LineDrawer() {
    if (reserved_ > 0) dl_.PrimUnreserve(6 * reserved_, 4 * reserved_);
}

// A column with several samples is drawn as one stroke from its lowest to its
// highest point (from first to last when it is flatter than a pixel), and
// joined to the column before it from that column's last point to this one's
// first: within a pixel the same as drawing every kept sample, in two quads.
// The join is left out where it lies inside what is drawn already: both
// columns upright strokes that overlap in height and stand within the line's
// width of each other, as in a dense, noisy series.
void LineDrawer::column(const Sample* kept, int count) {
    if (count < 1 || weight_ <= 0) return;
    Point p[kMaxSamplesPerColumn];
    int low = 0, high = 0; // on screen: smallest and largest y
    p[0] = toScreen(kept[0]);
    double lowY = p[0].y, highY = p[0].y;
    for (int k = 1; k < count; ++k) {
        p[k] = toScreen(kept[k]);
        if (p[k].y < lowY) {
            lowY = p[k].y;
            low = k;
        }
        if (p[k].y > highY) {
            highY = p[k].y;
            high = k;
        }
    }
    const bool upright = highY - lowY >= 1;
    if (joined_) {
        const bool covered = upright && upright_ && lowY <= strokeBottom_ && highY >= strokeTop_ &&
                             std::fabs(p[low].x - strokeX_) + 1 <= weight_;
        if (!covered) segment(exit_, p[0]);
    }
    if (upright)
        segment(p[low], p[high]);
    else if (count > 1)
        segment(p[0], p[count - 1]);
    joined_ = true;
    exit_ = p[count - 1];
    upright_ = upright;
    strokeX_ = p[low].x;
    strokeTop_ = lowY;
    strokeBottom_ = highY;
}

bool LineDrawer::inside(Point p) const {
    return p.x >= rect_.Min.x && p.x <= rect_.Max.x && p.y >= rect_.Min.y && p.y <= rect_.Max.y;
}

void LineDrawer::segment(Point a, Point b) {
    if (!(inside(a) && inside(b)) && !clipSegment(a.x, a.y, b.x, b.y, rect_)) return;
    if (reserved_ == 0) {
        dl_.PrimReserve(6 * kQuadBatch, 4 * kQuadBatch);
        reserved_ = kQuadBatch;
    }
    --reserved_;
    const ImVec2 pa(static_cast<float>(a.x), static_cast<float>(a.y));
    const ImVec2 pb(static_cast<float>(b.x), static_cast<float>(b.y));
    float dx = pb.x - pa.x;
    float dy = pb.y - pa.y;
    const float length2 = dx * dx + dy * dy;
    if (length2 > 0) {
        const float scale = half_ * ImRsqrt(length2); // 12 bits are plenty for a line's width
        dx *= scale;
        dy *= scale;
    }
    // Written through the raw pointers: this runs for every column drawn.
    const float nx = -dy, ny = dx; // half the width, across the segment
    ImDrawVert* v = dl_._VtxWritePtr;
    v[0] = ImDrawVert{ImVec2(pa.x + nx, pa.y + ny), uvPlus_, color_};
    v[1] = ImDrawVert{ImVec2(pb.x + nx, pb.y + ny), uvPlus_, color_};
    v[2] = ImDrawVert{ImVec2(pb.x - nx, pb.y - ny), uvMinus_, color_};
    v[3] = ImDrawVert{ImVec2(pa.x - nx, pa.y - ny), uvMinus_, color_};
    const unsigned base = dl_._VtxCurrentIdx;
    ImDrawIdx* idx = dl_._IdxWritePtr;
    idx[0] = static_cast<ImDrawIdx>(base);
    idx[1] = static_cast<ImDrawIdx>(base + 1);
    idx[2] = static_cast<ImDrawIdx>(base + 2);
    idx[3] = static_cast<ImDrawIdx>(base);
    idx[4] = static_cast<ImDrawIdx>(base + 2);
    idx[5] = static_cast<ImDrawIdx>(base + 3);
    dl_._VtxWritePtr = v + 4;
    dl_._IdxWritePtr = idx + 6;
    dl_._VtxCurrentIdx = base + 4;
}

} // namespace plot
