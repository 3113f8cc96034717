// Draws a thinned line series (see reduceColumns) into a draw list as one
// anti-aliased quad per stroke, clipped to the plot rectangle.
#pragma once

#include <algorithm>
#include <imgui.h>
#include <imgui_internal.h>

#include "plot/axis.h"
#include "plot/decimate.h"

namespace plot {

class LineDrawer {
  public:
    // x and y map onto rect (x left to right, y bottom to top); weight is the
    // line's thickness in pixels.
    LineDrawer(ImDrawList& dl, const ImRect& rect, Range x, Range y, ImU32 color, float weight);
    ~LineDrawer(); // hands back what was reserved and not drawn
    LineDrawer(const LineDrawer&) = delete;
    LineDrawer& operator=(const LineDrawer&) = delete;

    // The sink interface of reduceColumns.
    void column(const Sample* kept, int count);
    void gap() { joined_ = false; }

  private:
    struct Point {
        double x, y;
    };
    // Screen coordinates are clamped far outside any screen before clipping, so
    // a wild value cannot turn the arithmetic into infinities; the visible part
    // moves by far less than a pixel.
    static constexpr double kFarPx = 1e9;
    Point toScreen(const Sample& s) const {
        return Point{std::clamp(originX_ + s.x * scaleX_, -kFarPx, kFarPx),
                     std::clamp(originY_ - s.y * scaleY_, -kFarPx, kFarPx)};
    }
    void segment(Point a, Point b);
    bool inside(Point p) const;

    ImDrawList& dl_;
    ImRect rect_;
    double originX_, originY_, scaleX_, scaleY_;
    ImU32 color_;
    float weight_;
    float half_;              // half the quad's width, anti-aliasing fringe included
    ImVec2 uvPlus_, uvMinus_; // texture coordinates of the quad's two long edges
    int reserved_ = 0;        // quads reserved in the draw list and not yet written

    // The previous column, for joining it to the next.
    bool joined_ = false;
    Point exit_{};
    bool upright_ = false; // drawn as one stroke from its lowest to its highest point
    double strokeX_ = 0, strokeTop_ = 0, strokeBottom_ = 0;
};

} // namespace plot
