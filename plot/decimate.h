// Thinning a line series down to what a plot of a given width can show. Per
// pixel column the first, lowest, highest and last sample survive, in time
// order, so a one-sample spike is still drawn and the line still joins its
// neighbours where it did; everything else in the column is dropped. The work
// beyond the visible width is a few comparisons per sample, and samples outside
// the x range are skipped by binary search.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "plot/axis.h"

namespace plot {

// One point of a series in data units. A non-finite y marks a gap.
struct Sample {
    double x = 0.0;
    double y = 0.0;
};

inline bool isGap(const Sample& s) {
    return !std::isfinite(s.y);
}

// Most samples decimate() keeps per pixel column and unbroken stretch of line.
constexpr int kMaxSamplesPerColumn = 4;

// Index of the first sample for which before(x) is false; xs ascending.
template <class Xs, class Before> size_t partitionIndex(const Xs& xs, size_t count, Before before) {
    size_t lo = 0, hi = count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (before(xs[mid]))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Feeds the samples of xs/ys worth drawing over x range in `columns` pixel
// columns to sink, column by column: sink.column(kept, count) with the
// column's first, lowest, highest and last sample in time order (1 to 4, each
// once), and sink.gap() wherever the input has a non-finite x or y. xs must
// be ascending (a time axis); xs and ys are any random-access containers of
// double (std::vector, std::deque, spans), of which the shorter length
// counts. Samples outside the range are skipped but for the one on each side,
// which keeps the line running on to the plot's edges; they count as one
// extra column each.
template <class Xs, class Ys, class Sink>
void reduceColumns(const Xs& xs, const Ys& ys, Range x, int columns, Sink& sink) {
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const size_t count = xs.size() < ys.size() ? xs.size() : ys.size();
    if (count == 0) return;
    x = usableRange(x);
    size_t begin = partitionIndex(xs, count, [&](double v) { return v < x.min; });
    size_t end = partitionIndex(xs, count, [&](double v) { return v <= x.max; });
    if (begin > 0) --begin;
    if (end < count) ++end;
    if (begin >= end) return;
    if (columns < 1) columns = 1;

    const double scale = columns / (x.max - x.min);
    auto xi = xs.begin() + static_cast<std::ptrdiff_t>(begin);
    auto yi = ys.begin() + static_cast<std::ptrdiff_t>(begin);
    // Hands on the column of samples first .. next - 1, whose y values start at
    // ys0. Only the extremes' values are tracked per sample (kept in registers:
    // nothing here captures them); where they are is looked up once per column.
    auto flush = [&xs, &ys, &sink](size_t first, size_t next, decltype(yi) ys0, double lowY, double highY) {
        const size_t last = next - 1;
        const auto stop = ys0 + static_cast<std::ptrdiff_t>(next - first);
        const size_t low = first + static_cast<size_t>(std::find(ys0, stop, lowY) - ys0);
        const size_t high = first + static_cast<size_t>(std::find(ys0, stop, highY) - ys0);
        // The extremes in the order they were measured, each written once even
        // when it is also the column's first or last sample.
        const size_t a = low < high ? low : high;
        const size_t b = low < high ? high : low;
        Sample kept[kMaxSamplesPerColumn];
        int n = 0;
        kept[n++] = Sample{xs[first], ys[first]};
        if (a != first && a != last) kept[n++] = Sample{xs[a], ys[a]};
        if (b != a && b != first && b != last) kept[n++] = Sample{xs[b], ys[b]};
        if (last != first) kept[n++] = Sample{xs[last], ys[last]};
        sink.column(kept, n);
    };

    double columnEnd = kNaN; // x where the open column ends (NaN: none open)
    size_t first = kNone;    // its first sample
    auto columnStart = yi;   // and that sample's y
    double lowY = 0, highY = 0;
    for (size_t i = begin; i < end; ++i, ++xi, ++yi) {
        const double xv = *xi;
        const double yv = *yi;
        // xs ascending: a sample belongs to the open column until x reaches its end.
        if (xv < columnEnd && std::isfinite(yv)) {
            lowY = yv < lowY ? yv : lowY;
            highY = yv > highY ? yv : highY;
            continue;
        }
        if (first != kNone) flush(first, i, columnStart, lowY, highY);
        first = kNone;
        if (!std::isfinite(xv) || !std::isfinite(yv)) {
            columnEnd = kNaN; // the sample after a gap starts afresh
            sink.gap();
            continue;
        }
        const double t = (xv - x.min) * scale;
        if (t < 0)
            columnEnd = x.min;
        else if (t >= columns)
            columnEnd = kInf;
        else
            columnEnd = x.min + (std::floor(t) + 1) / scale;
        first = i;
        columnStart = yi;
        lowY = highY = yv;
    }
    if (first != kNone) flush(first, end, columnStart, lowY, highY);
}

// The samples reduceColumns() keeps, as one list: out is replaced with them
// in time order, with one gap sample (y NaN) where a gap interrupts the line.
template <class Xs, class Ys>
void decimate(const Xs& xs, const Ys& ys, Range x, int columns, std::vector<Sample>& out) {
    struct Collect {
        std::vector<Sample>& out;
        void column(const Sample* kept, int count) { out.insert(out.end(), kept, kept + count); }
        void gap() {
            if (!out.empty() && !isGap(out.back()))
                out.push_back(Sample{out.back().x, std::numeric_limits<double>::quiet_NaN()});
        }
    } collect{out};
    out.clear();
    reduceColumns(xs, ys, x, columns, collect);
}

} // namespace plot
