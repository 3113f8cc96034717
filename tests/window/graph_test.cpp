// The graph: which history it shows, the value axis from the plausible points
// in view, the line's breaks, and whole headless frames that draw it.
#include <algorithm>
#include <cmath>

#include "tests/window/gui_driver.h"
#include "window/graph.h"

namespace {

using wt::WindowHarness;

// A history of (time, value) points.
struct History {
    std::deque<double> values, times;
    void add(double t, double v) {
        times.push_back(t);
        values.push_back(v);
    }
};

// Values every 0.1 s from `from` to `to` (seconds).
History steady(double from, double to, double value) {
    History h;
    for (double t = from; t <= to + 1e-9; t += 0.1) h.add(t, value);
    return h;
}

TEST(Graph, SeriesByDeviceTypeAndSource) {
    const struct {
        DeviceType type;
        int32_t source;
        GraphHistory history;
        const char* unit;
    } rows[] = {
        {DeviceType::Multimeter, 2, GraphHistory::Measurement, "\xCE\xA9"}, // the mode's unit
        {DeviceType::Psu, 0, GraphHistory::Voltage, "V"},
        {DeviceType::Psu, 2, GraphHistory::Current, "A"},
        {DeviceType::PsuPlusMeter, 0, GraphHistory::Measurement, "\xCE\xA9"},
        {DeviceType::PsuPlusMeter, 3, GraphHistory::Power, "W"},
        {DeviceType::FnirsiUsbMeter, 1, GraphHistory::Voltage, "V"},
        {DeviceType::FnirsiUsbMeter, 7, GraphHistory::Voltage, "V"},
        {DeviceType::UsbPowerMeter, 0, GraphHistory::Measurement, "\xCE\xA9"},
        {DeviceType::SiglentDmm, 3, GraphHistory::Measurement, "\xCE\xA9"},
    };
    for (const auto& row : rows) {
        const GraphSeries s = chooseGraphSeries(row.type, row.source, MeterMode::Ohms);
        EXPECT_EQ(s.history, row.history) << static_cast<int>(row.type) << " source " << row.source;
        EXPECT_STREQ(s.unit, row.unit) << static_cast<int>(row.type) << " source " << row.source;
        EXPECT_EQ(s.power, row.history != GraphHistory::Measurement);
    }
}

TEST(Graph, ValueAxis) {
    constexpr double kNow = 100.0;
    History spike = steady(80, 100, 12.0);
    spike.values[50] = 2000.0;
    History old = steady(10, 60, 3.0);
    History withNan = steady(90, 100, 2.0);
    withNan.values[3] = std::nan("");
    History edges;
    edges.add(kNow - 30.0, 1.0); // both ends count
    edges.add(kNow, 3.0);
    edges.add(kNow - 30.001, -50.0);
    const struct {
        const char* name;
        History history;
        bool power;
        MeterMode mode;
        double min, max;
    } rows[] = {
        {"constant 5 V for 10 s", steady(90, 100, 5.0), false, MeterMode::VoltsDc, 4.9, 5.1},
        {"constant 1 uF", steady(90, 100, 1e-6), false, MeterMode::Capacitance, 1e-6 - 1e-10, 1e-6 + 1e-10},
        {"constant 1 A", steady(90, 100, 1.0), false, MeterMode::AmpsDc, 0.99, 1.01},
        {"constant 1 kohm", steady(90, 100, 1000.0), false, MeterMode::Ohms, 990.0, 1010.0},
        {"a 2000 V spike among 12 V", spike, false, MeterMode::VoltsDc, 11.9, 12.1},
        {"the same spike on a power history", spike, true, MeterMode::VoltsDc, 12.0 - 198.8, 2000.0 + 198.8},
        {"flat power history", steady(90, 100, 0.0), true, MeterMode::Unknown, -0.1, 0.1},
        {"only older points", old, false, MeterMode::VoltsDc, -1.0, 1.0},
        {"old points judged by a new mode", steady(90, 100, 12.0), false, MeterMode::Capacitance, -1.0, 1.0},
        {"a gap in the data is no value", withNan, false, MeterMode::VoltsDc, 1.9, 2.1},
        {"the window's ends", edges, false, MeterMode::VoltsDc, 0.8, 3.2},
        {"duty keeps everything", steady(90, 100, 5e9), false, MeterMode::Duty, 5e9 - 0.1, 5e9 + 0.1},
    };
    for (const auto& row : rows) {
        const GraphRange r = graphValueRange(row.history.values, row.history.times, kNow, row.power, row.mode);
        EXPECT_NEAR(r.min, row.min, std::fabs(row.min) * 1e-12 + 1e-18) << row.name;
        EXPECT_NEAR(r.max, row.max, std::fabs(row.max) * 1e-12 + 1e-18) << row.name;
    }
}

TEST(Graph, PlausibleValuesByMode) {
    const struct {
        bool power;
        MeterMode mode;
        double value;
        bool kept;
    } rows[] = {
        {false, MeterMode::VoltsAc, -1000.0, true},  {false, MeterMode::VoltsDc, 1000.1, false},
        {false, MeterMode::AmpsAc, -20.0, true},     {false, MeterMode::AmpsDc, 20.5, false},
        {false, MeterMode::Continuity, 2e6, true},   {false, MeterMode::Ohms, -2.1e6, false},
        {false, MeterMode::Capacitance, -1e-9, false}, {false, MeterMode::Capacitance, 0.1, true},
        {false, MeterMode::Period, 1e6, true},       {false, MeterMode::Frequency, -1.0, false},
        {false, MeterMode::Diode, 5.1, false},       {false, MeterMode::Temperature, -50.0, true},
        {false, MeterMode::Temperature, -51.0, false}, {false, MeterMode::Hfe, -1e12, true},
        {true, MeterMode::VoltsDc, -1e6, true},      {true, MeterMode::VoltsDc, 1.5e6, false},
        {true, MeterMode::VoltsDc, INFINITY, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(graphValuePlausible(row.power, row.mode, row.value), row.kept)
            << static_cast<int>(row.mode) << " " << row.value;
}

TEST(Graph, LineBreaksOnlyAfterPausesOverASecond) {
    History h;
    h.add(10.0, 1.0);
    h.add(11.0, 2.0); // exactly 1 s: no break
    h.add(14.0, 3.0); // 3 s: a break at 11.01
    h.add(14.5, 4.0);
    std::vector<double> xs{99.0}, ys{99.0};
    buildGraphLine(h.values, h.times, xs, ys);
    ASSERT_EQ(xs.size(), 5u);
    ASSERT_EQ(ys.size(), 5u);
    const double wantX[] = {10.0, 11.0, 11.01, 14.0, 14.5};
    for (size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(xs[i], wantX[i]) << i;
    EXPECT_DOUBLE_EQ(ys[1], 2.0);
    EXPECT_TRUE(std::isnan(ys[2]));
    EXPECT_DOUBLE_EQ(ys[3], 3.0);

    History empty;
    buildGraphLine(empty.values, empty.times, xs, ys);
    EXPECT_TRUE(xs.empty());
    EXPECT_TRUE(ys.empty());
}

// The x positions of the line's vertices in the graph section's draw list.
std::vector<float> lineVertexXs(const UIRenderer& ui, ImRect& section) {
    std::vector<float> xs;
    ImGuiWindow* graph = wt::findWindow("/Graph_");
    if (!graph) return xs;
    section = graph->Rect();
    const ImU32 color = ImGui::ColorConvertFloat4ToU32(ui.graphLineColor);
    const ImDrawList& dl = *graph->DrawList;
    for (const ImDrawVert& v : dl.VtxBuffer)
        if (v.col == color) xs.push_back(v.pos.x);
    return xs;
}

// A connected multimeter's window showing its graph in a line colour nothing
// else uses; the time now on the graph's axis.
double showMultimeterGraph(WindowHarness& h) {
    h.state.connected = true;
    h.state.deviceType = DeviceType::Multimeter;
    h.ui->showGraph = true;
    h.ui->graphLineColor = ImVec4(0.9f, 0.1f, 0.8f, 1.0f);
    return static_cast<double>(steadyNowNs() - h.ui->startTimeNs) / 1e9;
}

TEST(Graph, FramesDrawTheLineInsideTheSectionWithItsGap) {
    WindowHarness h;
    const double now = showMultimeterGraph(h);
    for (double t = now - 20.0; t <= now - 15.0; t += 0.05) {
        h.ui->measurementTimes.push_back(t);
        h.ui->measurementValues.push_back(std::sin(t));
    }
    for (double t = now - 5.0; t <= now; t += 0.05) {
        h.ui->measurementTimes.push_back(t);
        h.ui->measurementValues.push_back(std::cos(t));
    }
    for (const bool right : {true, false}) {
        h.ui->graphScaleRight = right;
        h.frame();
        ImRect section;
        std::vector<float> xs = lineVertexXs(*h.ui, section);
        ASSERT_GT(xs.size(), 10u);
        std::sort(xs.begin(), xs.end());
        EXPECT_GE(xs.front(), section.Min.x);
        EXPECT_LE(xs.back(), section.Max.x);
        // The 10 s pause is a third of the 30 s axis; nothing is drawn across it.
        float widestGap = 0.0f;
        for (size_t i = 1; i < xs.size(); ++i) widestGap = std::max(widestGap, xs[i] - xs[i - 1]);
        EXPECT_GT(widestGap, 0.25f * section.GetWidth());
        EXPECT_LT(widestGap, 0.4f * section.GetWidth());
    }
}

// The clip rectangle the line is drawn under: the plot's data rectangle.
ImRect lineClipRect(const UIRenderer& ui) {
    ImGuiWindow* graph = wt::findWindow("/Graph_");
    if (!graph) return {};
    const ImU32 color = ImGui::ColorConvertFloat4ToU32(ui.graphLineColor);
    const ImDrawList& dl = *graph->DrawList;
    for (const ImDrawCmd& cmd : dl.CmdBuffer) {
        for (unsigned int i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
            const ImDrawIdx index = dl.IdxBuffer[static_cast<int>(i)];
            if (dl.VtxBuffer[static_cast<int>(cmd.VtxOffset + index)].col == color)
                return ImRect(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w);
        }
    }
    return {};
}

// The time axis is the last 30 seconds: a reading taken now stands at the
// plot's right edge, one taken 25 s ago a sixth of the width from its left.
TEST(Graph, TheTimeAxisEndsNowAndSpansThirtySeconds) {
    WindowHarness h;
    const double now = showMultimeterGraph(h);
    // Level runs: the line's width adds nothing to where its vertices lie in x.
    for (double t = now - 25.0; t <= now; t += 0.05) {
        h.ui->measurementTimes.push_back(t);
        h.ui->measurementValues.push_back(t < now - 12.5 ? 1.0 : 2.0);
    }
    h.frame();
    ImRect section;
    std::vector<float> xs = lineVertexXs(*h.ui, section);
    ASSERT_GT(xs.size(), 10u);
    const auto [first, last] = std::minmax_element(xs.begin(), xs.end());
    const ImRect plot = lineClipRect(*h.ui);
    ASSERT_GT(plot.GetWidth(), 100.0f);
    // A few pixels for the time the frame takes; 5 s are a sixth of the width.
    EXPECT_NEAR(*last, plot.Max.x, 3.0f);
    EXPECT_NEAR(*first, plot.Min.x + plot.GetWidth() * 5.0f / 30.0f, 3.0f);
}

} // namespace
