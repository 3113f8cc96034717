// Axis arithmetic of the plot layer: usable ranges, "nice" 1-2-5 tick
// positions and their labels. Pure functions, so they are tested without a
// frame.
#pragma once

#include <cstddef>

namespace plot {

// A closed interval of data values; min below max once it went through usableRange.
struct Range {
    double min = 0.0;
    double max = 1.0;
};

// The range the plot maps with: ends swapped into order, clamped to +-1e300
// (so a span never overflows), non-finite ends replaced by 0 .. 1, and a
// zero-width range widened to its value +-10 % (+-0.5 around zero) so a
// constant reading still lands mid-plot.
Range usableRange(Range r);

// Tick positions on an axis: multiples of step, which is 1, 2 or 5 times a
// power of ten, chosen so there are at most about target + 1 of them.
struct Ticks {
    static constexpr int kMaxCount = 32;
    double step = 0.0; // 0 for a zero-width range, whose one tick is its value
    int digits = 1;    // significant digits the labels need to tell ticks apart
    int count = 0;
    double values[kMaxCount] = {};
};

// The ticks inside lo .. hi (both included, within rounding), for a target
// count of 1 to 30. A zero-width range gives its value as the one tick; a
// non-finite range gives none.
Ticks niceTicks(double lo, double hi, int target);

// The label of one tick value in the C locale ("0.2", "1235", "1.2e+06",
// "1.00005e-06"), written to out (always terminated). Returns its length.
int tickLabel(double value, const Ticks& ticks, char* out, size_t size);

// How many ticks fit along lengthPx when each needs spacingPx: at least 2.
int tickTarget(float lengthPx, float spacingPx);

} // namespace plot
