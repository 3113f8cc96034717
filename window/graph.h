// The graph's decisions, apart from drawing: which history it shows, the value
// axis from the points in view, and the line with its breaks. Pure functions.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "model/meter_state.h"

// The graph shows the last 30 seconds.
constexpr double kGraphWindowS = 30.0;

// The history the graph shows and the unit on its value axis.
enum class GraphHistory { Measurement, Voltage, Current, Power };
struct GraphSeries {
    GraphHistory history;
    const char* unit;
    bool power; // one of a supply's or power meter's histories
};
// A supply alone always shows a power history; a supply with meter and the
// power meters do when the graph source (0 meter, 1 voltage, 2 current,
// 3 power) is not 0; everything else shows the reading in its mode's unit.
GraphSeries chooseGraphSeries(DeviceType type, int32_t graphSource, MeterMode mode);

struct GraphRange {
    double min;
    double max;
};

// Whether a value counts for the value axis: a power history keeps magnitudes
// up to 1e6; the multimeter history keeps what is plausible for the mode in
// force. A value that is not finite never counts.
bool graphValuePlausible(bool powerSeries, MeterMode mode, double value);

// The value axis over the points whose time lies in [now - 30 s, now] and whose
// value is plausible, with a tenth of the span as margin on both sides; a flat
// series gets a span fitting its kind; no such point gives -1 .. 1.
GraphRange graphValueRange(const std::deque<double>& values, const std::deque<double>& times, double nowS,
                           bool powerSeries, MeterMode mode);

// Every stored point in order, with a break (previous time + 0.01, NaN) before
// each point that comes more than a second after the one before it. The
// arrays are cleared first.
void buildGraphLine(const std::deque<double>& values, const std::deque<double>& times, std::vector<double>& xs,
                    std::vector<double>& ys);
