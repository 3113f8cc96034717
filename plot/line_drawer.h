// Draws a thinned line series (see reduceColumns) into a draw list as one
// anti-aliased quad per stroke, clipped to the plot rectangle.
#pragma once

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
    Point toScreen(const Sample& s) const;
    void segment(Point a, Point b);
    bool inside(Point p) const;

    ImDrawList& dl_;
    ImRect rect_;
    double originX_, originY_, scaleX_, scaleY_;
    ImU32 color_;
    float weight_;
    float half_;            // half the quad's width, anti-aliasing fringe included
    ImVec2 uvPlus_, uvMinus_; // texture coordinates of the quad's two long edges
    int reserved_ = 0;      // quads reserved in the draw list and not yet written

    // The previous column, for joining it to the next.
    bool joined_ = false;
    Point exit_{};
    bool upright_ = false; // drawn as one stroke from its lowest to its highest point
    double strokeX_ = 0, strokeTop_ = 0, strokeBottom_ = 0;
};

} // namespace plot
