/*
 * Checks plotting in three stages, from plain numbers to drawn triangles. The tick tests compare
 * steps, labels and repaired ranges with expected values. The decimation tests run synthetic
 * series through decimate and compare what comes out with what went in, largely per pixel column.
 * The frame tests render a plot in a headless ImGui window and search its draw data by colour, so
 * the line and text colours must differ from the others used. Frame::draw has to run before the
 * queries of Frame, since it sets the rectangles and draw data they read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "plot/plot.h"
#include "tests/support/headless_imgui.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- ticks ----

struct TickCase {
    // The ends may come in either order: 2 .. 1 gives the same ticks as 1 .. 2.
    double lo, hi;
    int target;
    // Zero for a range without width, which gets a single tick.
    double step;
    int count;
    const char* firstLabel;
    const char* secondLabel; // nullptr when there is one tick
    const char* lastLabel;
};

// The index must be below t.count. The digits a label needs depend on the spacing: ticks 5e-14
// apart near 1e-6 need eight of them, as in 9.9999995e-07.
std::string label(const plot::Ticks& t, int i) {
    char text[32];
    plot::tickLabel(t.values[i], t, text, sizeof text);
    return text;
}

TEST(PlotTicks, NiceStepsAndLabels) {
    // Ticks sit on multiples of the step, not on the ends of the range: -5 .. 5 with step 2 gives
    // -4, -2, 0, 2, 4, and 1205.3 .. 1235.3 with step 5 gives the six from 1210 to 1235. The
    // target is a wish, not the resulting count.
    const TickCase cases[] = {
        {0, 1, 5, 0.2, 6, "0", "0.2", "1"},
        {0, 30, 6, 5, 7, "0", "5", "30"},
        {-5, 5, 5, 2, 5, "-4", "-2", "4"},
        {0.001, 0.0012, 4, 5e-5, 5, "0.001", "0.00105", "0.0012"},
        {0, 1e6, 5, 2e5, 6, "0", "2e+05", "1e+06"},
        {1e6, 2e6, 5, 2e5, 6, "1e+06", "1.2e+06", "2e+06"},
        {1205.3, 1235.3, 9, 5, 6, "1210", "1215", "1235"},
        {0.9999999e-6, 1.0000001e-6, 5, 5e-14, 5, "9.999999e-07", "9.9999995e-07", "1.0000001e-06"},
        {5, 5, 5, 0, 1, "5", nullptr, "5"},
        {2, 1, 5, 0.2, 6, "1", "1.2", "2"},
        // Whole tens and hundreds print in full, as the graph's 30-second time axis shows them.
        {-30, 0, 3, 10, 4, "-30", "-20", "0"},
        {100, 500, 4, 100, 5, "100", "200", "500"},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << " .. " << c.hi);
        const plot::Ticks t = plot::niceTicks(c.lo, c.hi, c.target);
        EXPECT_DOUBLE_EQ(t.step, c.step);
        ASSERT_EQ(t.count, c.count);
        EXPECT_EQ(label(t, 0), c.firstLabel);
        if (c.secondLabel) {
            EXPECT_EQ(label(t, 1), c.secondLabel);
        }
        EXPECT_EQ(label(t, t.count - 1), c.lastLabel);
        std::set<std::string> distinct;
        const double lo = std::min(c.lo, c.hi), hi = std::max(c.lo, c.hi);
        for (int i = 0; i < t.count; ++i) {
            distinct.insert(label(t, i));
            // A tick on the very end of the range may land a rounding error outside it, so a
            // billionth of a step is allowed.
            EXPECT_GE(t.values[i], lo - 1e-9 * t.step);
            EXPECT_LE(t.values[i], hi + 1e-9 * t.step);
            if (i > 0) {
                // The allowance follows the size of the values, since subtracting close numbers
                // loses digits: near 1e-6 it is 1e-15, against a step of 5e-14. At a tick of 0 it
                // is 0, so there the difference must be exact.
                EXPECT_NEAR(t.values[i] - t.values[i - 1], t.step, 1e-9 * std::fabs(t.values[i]));
            }
        }
        EXPECT_EQ(static_cast<int>(distinct.size()), t.count) << "two ticks share a label";
    }
}

TEST(PlotTicks, ZeroIsExactAndNonFiniteRangesHaveNoTicks) {
    // Adding 0.1 three times to -0.3 gives about 2.8e-17 instead of 0, and a negative zero would
    // print as "-0" with printf. The sign test below accepts neither.
    const plot::Ticks t = plot::niceTicks(-0.3, 0.3, 6);
    bool sawZero = false;
    for (int i = 0; i < t.count; ++i)
        sawZero |= t.values[i] == 0 && !std::signbit(t.values[i]);
    EXPECT_TRUE(sawZero);
    EXPECT_EQ(plot::niceTicks(kNaN, 1, 5).count, 0);
    EXPECT_EQ(plot::niceTicks(0, std::numeric_limits<double>::infinity(), 5).count, 0);
    // The width of this range, 2e308, overflows a double to infinity, yet the count must still fit
    // the array of values.
    EXPECT_LE(plot::niceTicks(-1e308, 1e308, 30).count, plot::Ticks::kMaxCount);
}

// A range without width is opened by a tenth of its value on each side (5 becomes 4.5 .. 5.5), or
// by 0.5 around zero. Reversed ends are swapped, a NaN end gives 0 .. 1, and ends are held to
// 1e300 so that the width stays finite.
TEST(PlotTicks, UsableRange) {
    struct Case {
        plot::Range in, out;
    } const cases[] = {
        {{0, 1}, {0, 1}},         {{2, 1}, {1, 2}},
        {{5, 5}, {4.5, 5.5}},     {{0, 0}, {-0.5, 0.5}},
        {{-2, -2}, {-2.2, -1.8}}, {{1e-6, 1e-6}, {0.9e-6, 1.1e-6}},
        {{kNaN, 1}, {0, 1}},      {{-1e308, 1e308}, {-1e300, 1e300}},
    };
    for (const Case& c : cases) {
        const plot::Range r = plot::usableRange(c.in);
        EXPECT_DOUBLE_EQ(r.min, c.out.min) << c.in.min << " .. " << c.in.max;
        EXPECT_DOUBLE_EQ(r.max, c.out.max) << c.in.min << " .. " << c.in.max;
    }
}

// ---- decimation ----

std::vector<double> noisy(size_t n, unsigned seed) {
    // The fixed seed gives the same series on every run, so a failure can be repeated.
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 1);
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = std::sin(i * 0.01) + noise(gen);
    return v;
}

// Both ends are included, which is why the division is by n - 1. Use at least two samples: with
// one, 0 / 0 would make the time NaN.
std::vector<double> evenTimes(size_t n, double from, double to) {
    std::vector<double> t(n);
    for (size_t i = 0; i < n; ++i)
        t[i] = from + (to - from) * static_cast<double>(i) / (n - 1);
    return t;
}

TEST(PlotDecimate, KeepsEveryColumnsExtremesInTimeOrder) {
    const std::vector<double> xs = evenTimes(20000, 0, 30);
    const std::vector<double> ys = noisy(xs.size(), 1);
    static constexpr int kColumns = 300;
    std::vector<plot::Sample> out;
    plot::decimate(xs, ys, {0, 30}, kColumns, out);

    EXPECT_LE(out.size(), static_cast<size_t>(plot::kMaxSamplesPerColumn * (kColumns + 2)));
    // One bucket more than there are columns, because the sample at exactly x = 30 falls into
    // index 300. Buckets that no sample reaches keep the same start value on both sides and
    // compare equal.
    std::vector<double> inLow(kColumns + 1, 1e9), inHigh(kColumns + 1, -1e9);
    std::vector<double> outLow = inLow, outHigh = inHigh;
    // Ten columns per second here, so 29.95 goes to 299. The split has to agree with that of
    // decimate, or samples near a border would be counted in different columns.
    auto column = [](double x) { return std::min(kColumns, static_cast<int>(x * (kColumns / 30.0))); };
    for (size_t i = 0; i < xs.size(); ++i) {
        inLow[column(xs[i])] = std::min(inLow[column(xs[i])], ys[i]);
        inHigh[column(xs[i])] = std::max(inHigh[column(xs[i])], ys[i]);
    }
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_FALSE(plot::isGap(out[i]));
        if (i > 0) {
            // Strictly greater, so a sample that is, say, both the first and the lowest of its
            // column may appear only once.
            ASSERT_GT(out[i].x, out[i - 1].x) << "out of time order or repeated";
        }
        outLow[column(out[i].x)] = std::min(outLow[column(out[i].x)], out[i].y);
        outHigh[column(out[i].x)] = std::max(outHigh[column(out[i].x)], out[i].y);
    }
    // Compared exactly: the output must hold samples of the input, not averages or interpolated
    // values.
    EXPECT_EQ(inLow, outLow);
    EXPECT_EQ(inHigh, outHigh);
    EXPECT_EQ(out.front().x, xs.front());
    EXPECT_EQ(out.back().x, xs.back());
}

TEST(PlotDecimate, KeepsASingleSampleSpike) {
    const std::vector<double> xs = evenTimes(10000, 0, 30);
    std::vector<double> ys(xs.size(), 12.0);
    // About 11 samples share a column, so averaging would shrink the spike to roughly 193.
    ys[5000] = 2000;
    std::vector<plot::Sample> out;
    plot::decimate(xs, ys, {0, 30}, 900, out);
    size_t spikes = 0;
    // Counts the spike only at its own time, so neither a shifted nor a doubled one passes.
    for (const plot::Sample& s : out)
        spikes += s.y == 2000 && s.x == xs[5000];
    EXPECT_EQ(spikes, 1u);
    EXPECT_LE(out.size(), 4u * 902);
}

TEST(PlotDecimate, OutputIsBoundedByWidthNotBySampleCount) {
    // The upper bound depends on the columns alone and stays the same from ten thousand to a
    // million samples.
    for (size_t n : {10'000u, 100'000u, 1'000'000u}) {
        const std::vector<double> xs = evenTimes(n, 0, 30);
        const std::vector<double> ys = noisy(n, 2);
        for (int columns : {100, 900}) {
            std::vector<plot::Sample> out;
            plot::decimate(xs, ys, {0, 30}, columns, out);
            EXPECT_LE(out.size(), static_cast<size_t>(plot::kMaxSamplesPerColumn * (columns + 2)))
                << n << " samples, " << columns << " columns";
            EXPECT_GE(out.size(), static_cast<size_t>(columns)) << "thinned below one sample per column";
        }
    }
}

TEST(PlotDecimate, SparseSeriesPassesThroughAndNaNSplitsIt) {
    // With 600 columns over 6 units there are a hundred per unit, so the NaN at 3.01 lies about
    // one column after the sample at 3 and must not swallow it.
    const std::deque<double> xs = {0, 1, 2, 3, 3.01, 5, 6};
    const std::deque<double> ys = {1, 2, 3, 4, kNaN, 5, 6};
    std::vector<plot::Sample> out;
    plot::decimate(xs, ys, {0, 6}, 600, out);
    ASSERT_EQ(out.size(), 7u);
    // Index 4 is left out because NaN never equals itself; isGap checks it below.
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
        EXPECT_EQ(out[i].x, xs[i]);
        EXPECT_EQ(out[i].y, ys[i]);
    }
    EXPECT_TRUE(plot::isGap(out[4]));
}

TEST(PlotDecimate, SkipsSamplesOutsideTheRangeButOneOnEachSide) {
    const std::vector<double> xs = evenTimes(1001, 0, 100); // every 0.1 s
    const std::vector<double> ys(xs.size(), 1.0);
    std::vector<plot::Sample> out;
    // The ends lie midway between samples, so rounding cannot decide what is inside. The 100
    // samples from 40.1 to 50.0 are in range, and 40.0 and 50.1 are the neighbours that let the
    // line run to both edges: 102.
    plot::decimate(xs, ys, {40.05, 50.05}, 1000, out);
    ASSERT_FALSE(out.empty());
    EXPECT_DOUBLE_EQ(out.front().x, 40.0);
    EXPECT_DOUBLE_EQ(out.back().x, 50.1);
    EXPECT_EQ(out.size(), 102u);

    // The same vector is passed again: decimate must replace the earlier 102 samples, not append
    // to them.
    plot::decimate(xs, ys, {200, 230}, 1000, out);
    EXPECT_EQ(out.size(), 1u) << "only the last sample, left of the range";
    plot::decimate(std::vector<double>{}, std::vector<double>{}, {0, 1}, 10, out);
    EXPECT_TRUE(out.empty());
}

// ---- frames ----

constexpr ImU32 kLineColor = IM_COL32(255, 0, 255, 255);
constexpr ImU32 kTextColor = IM_COL32(0, 255, 0, 255);
// The greys differ from the line and text colours in red, green and blue, not just in alpha, which
// the searches below ignore.
constexpr plot::Colors kColors{IM_COL32(10, 10, 10, 255), IM_COL32(20, 20, 20, 255),
                               IM_COL32(30, 30, 30, 255), IM_COL32(40, 40, 40, 255), kTextColor};
constexpr float kWeight = 3;

// Draws one plot and answers questions about the result. It owns the ImGui context, so each Frame
// starts without anything left by an earlier one.
struct Frame {
    testenv::HeadlessImGui imgui{ImVec2(1000, 600)};
    ImRect plotRect;
    ImRect frameRect;
    // Points into ImGui's own draw data, which holds until the next frame begins. It is null
    // before draw, and the queries do not check for that.
    const ImDrawData* data = nullptr;

    // A template because the tests pass both vectors and deques. It returns void, as ASSERT_TRUE
    // requires of the function it stands in.
    template <class Xs, class Ys> void draw(const plot::Axes& axes, const Xs& xs, const Ys& ys) {
        imgui.beginFrame();
        plot::Plot p;
        ASSERT_TRUE(p.begin("##Measurements", ImVec2(-1, -1), axes, kColors));
        p.line(xs, ys, kLineColor, kWeight);
        plotRect = p.plotRect();
        frameRect = p.frameRect();
        p.end();
        data = &imgui.endFrame();
    }

    // Every vertex of the given colour (any alpha).
    std::vector<ImVec2> vertices(ImU32 color) const {
        std::vector<ImVec2> out;
        // Alpha is masked out because the anti-aliased fringe of a line has the line's colour at
        // alpha 0; its vertices are wanted too.
        for (int l = 0; l < data->CmdListsCount; ++l)
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
                if ((v.col & ~IM_COL32_A_MASK) == (color & ~IM_COL32_A_MASK)) out.push_back(v.pos);
        return out;
    }

    // Whether triangles drawn in the line colour cover point p: true when one
    // covers any of four points 0.76 px around it. (A point on a diagonal two
    // triangles share belongs to neither, and where two segments meet at an
    // angle their quads leave a sliver uncovered on the outside.)
    bool lineCovers(ImVec2 p) const {
        // The four points form a tilted square, so a straight edge can pass through two of them at
        // most.
        const ImVec2 around[4] = {ImVec2(p.x + 0.3f, p.y + 0.7f), ImVec2(p.x + 0.7f, p.y - 0.3f),
                                  ImVec2(p.x - 0.3f, p.y - 0.7f), ImVec2(p.x - 0.7f, p.y + 0.3f)};
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList& list = *data->CmdLists[l];
            for (const ImDrawCmd& cmd : list.CmdBuffer) {
                for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
                    const ImDrawVert* v[3];
                    for (int k = 0; k < 3; ++k)
                        v[k] = &list.VtxBuffer[cmd.VtxOffset + list.IdxBuffer[cmd.IdxOffset + e + k]];
                    // Looking at the first vertex is enough as long as a triangle has one colour
                    // apart from its alpha.
                    if ((v[0]->col & ~IM_COL32_A_MASK) != (kLineColor & ~IM_COL32_A_MASK)) continue;
                    for (const ImVec2& q : around)
                        if (ImTriangleContainsPoint(v[0]->pos, v[1]->pos, v[2]->pos, q)) return true;
                }
            }
        }
        return false;
    }

    // Turns data coordinates into pixels. Screen y grows downwards, so y counts up from the bottom
    // edge: on an axis of 0 .. 24, the value 12 lies at half height. It uses the axes as given, so
    // a range without width yields no usable coordinate.
    ImVec2 at(const plot::Axes& axes, double x, double y) const {
        const double tx = (x - axes.x.min) / (axes.x.max - axes.x.min);
        const double ty = (y - axes.y.min) / (axes.y.max - axes.y.min);
        return ImVec2(static_cast<float>(plotRect.Min.x + tx * plotRect.GetWidth()),
                      static_cast<float>(plotRect.Max.y - ty * plotRect.GetHeight()));
    }
};

TEST(PlotFrame, LineStaysInsideThePlotRectangle) {
    // A 2000 V spike among 12 V readings and data running past both ends of the time axis.
    std::vector<double> xs = evenTimes(5000, -10, 45), ys(xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
        ys[i] = 12 + 3 * std::sin(xs[i]);
    // Index 2500 is at about 17.5 s, well inside the visible 0 .. 30.
    ys[2500] = 2000;
    const plot::Axes axes{{0, 30}, {0, 24}, "Time (s)", "V", plot::YSide::Right};
    Frame f;
    f.draw(axes, xs, ys);
    const std::vector<ImVec2> line = f.vertices(kLineColor);
    // Without this the loop below would pass on an empty list.
    ASSERT_GT(line.size(), 100u);
    const float slack = kWeight / 2 + 1 + 0.01f; // half the line and its anti-aliased fringe
    for (const ImVec2& v : line) {
        ASSERT_GE(v.x, f.plotRect.Min.x - slack);
        ASSERT_LE(v.x, f.plotRect.Max.x + slack);
        ASSERT_GE(v.y, f.plotRect.Min.y - slack);
        ASSERT_LE(v.y, f.plotRect.Max.y + slack);
    }
    // Only the x of the spike is taken from at(); the probe sits 2 px under the top edge, where
    // the 12 V readings never come.
    EXPECT_TRUE(f.lineCovers(ImVec2(f.at(axes, xs[2500], 14).x, f.plotRect.Min.y + 2)))
        << "spike reaches the top";
    // The line runs on to both edges, though its last samples lie beyond them.
    const double secondsPerPx = 30.0 / f.plotRect.GetWidth();
    // Probes one pixel in from each edge, at the height the sine has there.
    for (double t : {secondsPerPx, 30 - secondsPerPx})
        EXPECT_TRUE(f.lineCovers(f.at(axes, t, 12 + 3 * std::sin(t)))) << "at " << t << " s";
}

TEST(PlotFrame, NaNLeavesAGap) {
    std::vector<double> xs, ys;
    for (int i = 0; i <= 100; ++i) {
        xs.push_back(i * 0.1);
        // The NaN is at x = 5.0, so both segments touching it, 4.9 to 5.0 and 5.0 to 5.1, must be
        // missing. The probes at 4.85 and 5.15 lie on the nearest segments that remain.
        ys.push_back(i == 50 ? kNaN : 0.5);
    }
    const plot::Axes axes{{0, 10}, {0, 1}, "Time (s)", "V", plot::YSide::Left};
    Frame f;
    f.draw(axes, xs, ys);
    EXPECT_FALSE(f.lineCovers(f.at(axes, 5.0, 0.5)));
    EXPECT_TRUE(f.lineCovers(f.at(axes, 4.85, 0.5)));
    EXPECT_TRUE(f.lineCovers(f.at(axes, 5.15, 0.5)));
}

TEST(PlotFrame, ConstantReadingIsDrawnMidPlot) {
    const std::deque<double> xs = {20, 22, 24, 26, 28, 30};
    const std::deque<double> ys(xs.size(), 5.0);
    // The range the graph gives (10 % of the minimum span each side), and a zero-width one.
    for (plot::Range y : {plot::Range{4.9, 5.1}, plot::Range{5, 5}}) {
        SCOPED_TRACE(testing::Message() << y.min << " .. " << y.max);
        const plot::Axes axes{{0, 30}, y, "Time (s)", "V", plot::YSide::Right};
        Frame f;
        f.draw(axes, xs, ys);
        const float mid = f.plotRect.GetCenter().y;
        const std::vector<ImVec2> line = f.vertices(kLineColor);
        ASSERT_FALSE(line.empty());
        for (const ImVec2& v : line)
            EXPECT_NEAR(v.y, mid, kWeight / 2 + 1 + 0.01f);
        // With the 5 .. 5 axis the y from at() is 0 / 0, so only its x is used and the height
        // comes from the plot's centre.
        EXPECT_TRUE(f.lineCovers(ImVec2(f.at(axes, 25, 5).x, mid)));
        EXPECT_FALSE(f.lineCovers(ImVec2(f.at(axes, 10, 5).x, mid))) << "no line before the first reading";
    }
}

TEST(PlotFrame, DenseSeriesIsUnbrokenAndBoundedByWidth) {
    // 100,000 samples in view: about a hundred per pixel column, steep and flat stretches.
    const std::vector<double> xs = evenTimes(100'000, 0, 30);
    std::vector<double> ys(xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
        ys[i] = std::sin(xs[i]);
    const plot::Axes axes{{0, 30}, {-1.5, 1.5}, "Time (s)", "V", plot::YSide::Left};
    Frame f;
    f.draw(axes, xs, ys);
    const size_t columns = static_cast<size_t>(f.plotRect.GetWidth());
    // A quad has four vertices. A plot 900 columns wide may thus use 7216, while a quad for each
    // pair of neighbouring samples would take about 400,000.
    EXPECT_LE(f.vertices(kLineColor).size(), 4 * 2 * (columns + 2)) << "more than two quads a column";
    for (size_t c = 1; c + 1 < columns; ++c) {
        // The time at the centre of pixel column c; the first and last columns are left out of the
        // loop.
        const double t = (c + 0.5) * 30 / f.plotRect.GetWidth();
        ASSERT_TRUE(f.lineCovers(f.at(axes, t, std::sin(t)))) << "hole at " << t << " s";
    }
}

// Text vertices beside the plot rectangle, on one side, down to its bottom edge.
std::vector<ImVec2> textBeside(const Frame& f, bool left) {
    std::vector<ImVec2> out;
    for (const ImVec2& v : f.vertices(kTextColor)) {
        // The end labels of the x axis may reach past the sides of the plot, so they are told
        // apart by height.
        if (v.y > f.plotRect.Max.y + 3) continue; // the x axis's labels
        if (left ? v.x < f.plotRect.Min.x - 1 : v.x > f.plotRect.Max.x + 1) out.push_back(v);
    }
    return out;
}

TEST(PlotFrame, YAxisOnEitherSideWithUpwardLabel) {
    const std::vector<double> xs = {0, 30}, ys = {0, 1};
    for (plot::YSide side : {plot::YSide::Left, plot::YSide::Right}) {
        const bool left = side == plot::YSide::Left;
        SCOPED_TRACE(left ? "left" : "right");
        const plot::Axes axes{{0, 30}, {0, 1}, "Time (s)", "Volts DC", side};
        Frame f;
        f.draw(axes, xs, ys);
        EXPECT_FALSE(textBeside(f, left).empty()) << "tick labels on the axis side";
        EXPECT_TRUE(textBeside(f, !left).empty()) << "nothing on the other side";

        // The axis label: the text in the outermost band, a narrow upright strip
        // centred on the plot.
        const float lineH = ImGui::GetTextLineHeight();
        // Starts inside out, so the first vertex added sets all four sides. If none is added it
        // stays that way, and the assertion after the loop catches it.
        ImRect label(ImVec2(1e9f, 1e9f), ImVec2(-1e9f, -1e9f));
        for (const ImVec2& v : textBeside(f, left)) {
            // Distance from the outer edge of the frame, mirrored for the right side so that one
            // band test serves both.
            const float fromEdge = left ? v.x - f.frameRect.Min.x : f.frameRect.Max.x - v.x;
            if (fromEdge < 8 + lineH) label.Add(v);
        }
        ASSERT_LT(label.Min.x, label.Max.x);
        // Text running upwards is one line wide and as tall as it is long; the same label written
        // across would fail this.
        EXPECT_GT(label.GetHeight(), 3 * label.GetWidth());
        EXPECT_NEAR(label.GetCenter().y, f.plotRect.GetCenter().y, 2);
    }
}

TEST(PlotFrame, ClippedAwayPlotDrawsNothing) {
    testenv::HeadlessImGui imgui(ImVec2(400, 300));
    imgui.beginFrame();
    ImGui::Dummy(ImVec2(10, 1000)); // pushes the plot below the window
    plot::Plot p;
    // A false return means there is nothing to draw, and end is not called after it; the ImGui
    // frame itself still has to be finished.
    EXPECT_FALSE(p.begin("##Measurements", ImVec2(300, 200), plot::Axes{}, plot::styleColors()));
    imgui.endFrame();
}

} // namespace
