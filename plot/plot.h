// A small line plot drawn straight into the current Dear ImGui window's draw
// list: fixed axis ranges given every frame, 1-2-5 ticks with labels and grid
// lines, axis labels (the y label turned to read upwards), the y axis on the
// left or the right, and line series that break at non-finite values. Lines
// are thinned to a few points per pixel column as they are read, so what is
// drawn is bounded by the plot's width; beyond that a sample costs a couple
// of comparisons.
//
// Use, on the main thread between ImGui::Begin and ImGui::End:
//   plot::Plot p;
//   if (p.begin("##Measurements", ImVec2(-1, -1), axes, colors)) {
//       p.line(times, values, color, weight);
//       p.end();
//   }
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include "plot/axis.h"
#include "plot/decimate.h"
#include "plot/line_drawer.h"

namespace plot {

enum class YSide { Left, Right };

// The axes of one frame. Ranges are used as given (after usableRange): the
// plot never fits them to the data.
struct Axes {
    Range x;
    Range y;
    const char* xLabel = nullptr; // nullptr or "": no label, no room taken
    const char* yLabel = nullptr;
    YSide ySide = YSide::Left;
};

struct Colors {
    ImU32 frameBg; // the whole item, labels included
    ImU32 plotBg;  // the data rectangle
    ImU32 border;  // outline of the data rectangle
    ImU32 grid;    // one line per tick across the data rectangle
    ImU32 text;    // tick labels and axis labels
};

// Colours taken from the current ImGui style (call inside a frame).
Colors styleColors();

class Plot {
  public:
    Plot() = default;
    ~Plot() { IM_ASSERT(!open_ && "plot::Plot::begin() returned true without a matching end()"); }
    Plot(const Plot&) = delete;
    Plot& operator=(const Plot&) = delete;

    // Lays the plot out at the cursor as one item, sized as ImGui widgets are:
    // a negative component fills the space left less its magnitude (-1: all
    // of it), 0 takes 400 x 300. Draws background, grid, ticks and labels.
    // Returns false when the item is clipped away; then draw nothing and do
    // not call end().
    bool begin(const char* id, ImVec2 size, const Axes& axes, const Colors& colors);

    // A line through (xs[i], ys[i]) in order, with a gap at every non-finite
    // x or y, clipped to the data rectangle. xs must be ascending; xs and ys
    // are random-access containers of double (std::vector, std::deque, ...).
    // weight is the line's thickness in pixels.
    template <class Xs, class Ys> void line(const Xs& xs, const Ys& ys, ImU32 color, float weight) {
        IM_ASSERT(open_ && "plot::Plot::line() outside begin()/end()");
        LineDrawer drawer(*drawList_, plotRect_, x_, y_, color, weight);
        reduceColumns(xs, ys, x_, columns(), drawer);
    }

    // Draws the data rectangle's border over the lines and restores clipping.
    void end();

    // The data rectangle in screen pixels (valid after begin()).
    const ImRect& plotRect() const { return plotRect_; }
    const ImRect& frameRect() const { return frameRect_; }
    // Screen position of a data point (valid after begin()).
    ImVec2 toScreen(double x, double y) const;

  private:
    int columns() const;

    bool open_ = false;
    ImDrawList* drawList_ = nullptr;
    ImRect frameRect_;
    ImRect plotRect_;
    Range x_;
    Range y_;
    ImU32 borderColor_ = 0;
};

} // namespace plot
