// The graph: the last 30 seconds of the multimeter reading, or of a supply's or
// power meter's voltage, current or power, as one line that breaks where the
// readings paused for more than a second. The value axis follows the plausible
// points in view, so one wild reading does not flatten the rest.
#include "window/graph.h"

#include <algorithm>
#include <cmath>

#include "model/steady_clock.h"
#include "plot/plot.h"
#include "window/ui_renderer.h"

namespace {

constexpr double kFlatSpan = 1e-9;   // below this the kept values count as equal
constexpr double kMarginShare = 0.1; // of the span, on each side
constexpr double kPowerMagnitude = 1e6;
constexpr double kBreakAfterS = 1.0;
// Small enough to stay below kBreakAfterS, so the NaN point always falls between the two readings
// it separates and the times stay in order.
constexpr double kBreakOffsetS = 0.01;

// Plausible values for the multimeter history by mode; modes from Duty on
// keep everything.
struct Plausible {
    MeterMode mode;
    double min;
    double max;
};
constexpr Plausible kPlausible[] = {
    {MeterMode::VoltsDc, -1000.0, 1000.0}, {MeterMode::VoltsAc, -1000.0, 1000.0},
    {MeterMode::AmpsDc, -20.0, 20.0},      {MeterMode::AmpsAc, -20.0, 20.0},
    {MeterMode::Ohms, -2e6, 2e6},          {MeterMode::Continuity, -2e6, 2e6},
    {MeterMode::Capacitance, 0.0, 0.1},    {MeterMode::Frequency, 0.0, 1e6},
    {MeterMode::Period, 0.0, 1e6},         {MeterMode::Diode, 0.0, 5.0},
    {MeterMode::Temperature, -50.0, 1000.0},
};

// The span a flat multimeter series is shown with, by mode; 1 for the others.
struct FlatSpan {
    MeterMode mode;
    double span;
};
constexpr FlatSpan kFlatSpans[] = {
    {MeterMode::AmpsDc, 0.1},      {MeterMode::AmpsAc, 0.1},  {MeterMode::Ohms, 100.0},
    {MeterMode::Capacitance, 1e-9}, {MeterMode::Frequency, 1.0}, {MeterMode::Period, 1.0},
    {MeterMode::Diode, 1.0},       {MeterMode::Continuity, 100.0},
};

// Stands in for a span of almost zero when the margin is computed. DC and AC volts have no row in
// the table, so they get 1.0 as the power histories do.
double flatSpan(bool powerSeries, MeterMode mode) {
    if (powerSeries) return 1.0;
    for (const FlatSpan& f : kFlatSpans)
        if (f.mode == mode) return f.span;
    return 1.0;
}

} // namespace

bool graphValuePlausible(bool powerSeries, MeterMode mode, double value) {
    // Must come before the table: a mode without a row accepts whatever reaches the end, and a NaN
    // or infinity let through there would spoil the minimum and maximum.
    if (!std::isfinite(value)) return false;
    if (powerSeries) return std::fabs(value) <= kPowerMagnitude;
    for (const Plausible& p : kPlausible)
        if (p.mode == mode) return value >= p.min && value <= p.max;
    return true;
}

GraphRange graphValueRange(const std::deque<double>& values, const std::deque<double>& times, double nowS,
                           bool powerSeries, MeterMode mode) {
    // Values and times are paired by index; if one deque is longer, its surplus entries are
    // ignored.
    const size_t count = std::min(values.size(), times.size());
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double t = times[i];
        // Both window edges count as inside. Skipping rather than stopping means this loop does
        // not depend on the times being sorted.
        if (t < nowS - kGraphWindowS || t > nowS) continue;
        const double v = values[i];
        if (!graphValuePlausible(powerSeries, mode, v)) continue;
        // The first accepted value seeds both ends; starting from the initial 0.0 would pull zero
        // into the axis of a series that never comes near it.
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    }
    if (!any) return {-1.0, 1.0};
    double span = hi - lo;
    // The replacement span only sizes the margin; lo and hi stay as found. Values from 2 to 4 give
    // a margin of 0.2 and an axis of 1.8 to 4.2; a constant 5 V gives 0.1 and 4.9 to 5.1.
    if (span < kFlatSpan) span = flatSpan(powerSeries, mode);
    const double margin = kMarginShare * span;
    return {lo - margin, hi + margin};
}

void buildGraphLine(const std::deque<double>& values, const std::deque<double>& times, std::vector<double>& xs,
                    std::vector<double>& ys) {
    xs.clear();
    ys.clear();
    const size_t count = std::min(values.size(), times.size());
    for (size_t i = 0; i < count; ++i) {
        // A gap of exactly one second stays joined. With times 10.0 and 12.5, a NaN goes in at
        // 10.01, and the line resumes at 12.5.
        if (i > 0 && times[i] - times[i - 1] > kBreakAfterS) {
            xs.push_back(times[i - 1] + kBreakOffsetS);
            ys.push_back(std::nan(""));
        }
        // Implausible values are kept here and affect only the axis range, so a wild reading is
        // still part of the line.
        xs.push_back(times[i]);
        ys.push_back(values[i]);
    }
}

GraphSeries chooseGraphSeries(DeviceType type, int32_t graphSource, MeterMode mode) {
    const int t = static_cast<int>(type);
    // Type 3 counts as power whatever the source is, so a source of 0 falls through to the voltage
    // history below.
    const bool power = t == 3 || ((t == 2 || deviceTypeIsUsbPowerMeter(type)) && graphSource != 0);
    if (!power) return {GraphHistory::Measurement, meterModeUnit(mode), false};
    if (graphSource == 3) return {GraphHistory::Power, "W", true};
    if (graphSource == 2) return {GraphHistory::Current, "A", true};
    return {GraphHistory::Voltage, "V", true};
}

void UIRenderer::renderGraphDisplay() {
    // Loaded once, so the unit and the plausibility limits of one frame belong to the same mode
    // even if it changes meanwhile.
    const MeterMode mode = meterState.mode.load();
    const GraphSeries series = chooseGraphSeries(meterState.deviceType.load(), graphSource, mode);
    struct History {
        const std::deque<double>& values;
        const std::deque<double>& times;
    };
    // Indexed by the GraphHistory value, so the rows must keep the order of its enumerators.
    const History histories[] = {{measurementValues, measurementTimes},
                                 {voltageValues, voltageTimes},
                                 {currentValues, currentTimes},
                                 {powerValues, powerTimes}};
    const History& history = histories[static_cast<int>(series.history)];
    const std::deque<double>& values = history.values;
    const std::deque<double>& times = history.times;
    const bool powerSeries = series.power;

    // Seconds since startTimeNs, the same scale the stored times must use for the window test to
    // work.
    const double nowS = static_cast<double>(steadyNowNs() - startTimeNs) / 1e9;
    plot::Axes axes;
    axes.x = {nowS - kGraphWindowS, nowS};
    axes.xLabel = "Time (s)";
    axes.yLabel = series.unit;
    axes.ySide = graphScaleRight ? plot::YSide::Right : plot::YSide::Left;
    const bool empty = values.empty() || times.empty();
    const GraphRange y = empty ? GraphRange{-1.0, 1.0} : graphValueRange(values, times, nowS, powerSeries, mode);
    axes.y = {y.min, y.max};

    plot::Colors colors = plot::styleColors();
    const ImU32 background = ImGui::ColorConvertFloat4ToU32(ImVec4(
        backgroundColor.x, backgroundColor.y, backgroundColor.z, transparentBackground ? backgroundOpacity : 1.0f));
    colors.plotBg = colors.frameBg = background;

    plot::Plot graph;
    // When begin fails, the function leaves without calling end.
    if (!graph.begin("##Measurements", ImVec2(-1, -1), axes, colors)) return;
    if (!empty) {
        // Built every frame and released after drawing: the histories hold at most 10,000 points.
        std::vector<double> xs, ys;
        buildGraphLine(values, times, xs, ys);
        graph.line(xs, ys, ImGui::ColorConvertFloat4ToU32(graphLineColor), graphLineThickness);
    }
    graph.end();
}
