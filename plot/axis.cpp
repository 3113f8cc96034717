#include "plot/axis.h"

#include <algorithm>
#include <cmath>

#include "base/number_text.h"

namespace plot {

namespace {

// Ends beyond this would let max - min overflow to infinity.
constexpr double kMaxMagnitude = 1e300;
// Spans below this would make the pixels-per-unit scale overflow.
constexpr double kMinSpan = 1e-290;
// Relative width below which a range is one value as far as a double can tell.
constexpr double kRelativeResolution = 1e-12;
// Slack for quotients such as 0.001 / 5e-5 that land a hair off an integer.
constexpr double kTickSlack = 1e-9;
constexpr int kMaxTarget = 30;
constexpr int kSingleTickDigits = 6;
// Ticks below a million print as whole numbers; from there on in exponent form.
constexpr int kFullDigitsBelow = 6;

bool oneValue(double lo, double hi) {
    const double magnitude = std::max(std::fabs(lo), std::fabs(hi));
    return !(hi - lo > std::max(magnitude * kRelativeResolution, kMinSpan));
}

// k * mantissa * 10^exponent with one rounding (10^n is exact in a double up to n = 22), so ticks print as
// 0.6, not 0.6000000000000001.
double scaled(double k, double mantissa, int exponent) {
    return exponent >= 0 ? k * mantissa * std::pow(10.0, exponent) : k * mantissa / std::pow(10.0, -exponent);
}

int floorLog10(double v) {
    return static_cast<int>(std::floor(std::log10(v) + kTickSlack));
}

} // namespace

Range usableRange(Range r) {
    if (!std::isfinite(r.min) || !std::isfinite(r.max)) return Range{};
    double lo = std::clamp(r.min, -kMaxMagnitude, kMaxMagnitude);
    double hi = std::clamp(r.max, -kMaxMagnitude, kMaxMagnitude);
    if (lo > hi) std::swap(lo, hi);
    if (!oneValue(lo, hi)) return Range{lo, hi};
    const double centre = lo + (hi - lo) / 2;
    double half = std::fabs(centre) * 0.1;
    if (!(half >= kMinSpan)) half = 0.5;
    return Range{centre - half, centre + half};
}

Ticks niceTicks(double lo, double hi, int target) {
    Ticks ticks;
    if (!std::isfinite(lo) || !std::isfinite(hi)) return ticks;
    lo = std::clamp(lo, -kMaxMagnitude, kMaxMagnitude);
    hi = std::clamp(hi, -kMaxMagnitude, kMaxMagnitude);
    if (lo > hi) std::swap(lo, hi);
    if (oneValue(lo, hi)) {
        ticks.count = 1;
        ticks.values[0] = lo + (hi - lo) / 2;
        ticks.digits = kSingleTickDigits;
        return ticks;
    }
    target = std::clamp(target, 1, kMaxTarget);
    const double raw = (hi - lo) / target;
    int exponent = floorLog10(raw);
    const double normal = raw / scaled(1, 1, exponent);
    double mantissa = 10;
    if (normal <= 1 + kTickSlack)
        mantissa = 1;
    else if (normal <= 2 + kTickSlack)
        mantissa = 2;
    else if (normal <= 5 + kTickSlack)
        mantissa = 5;
    if (mantissa == 10) {
        mantissa = 1;
        ++exponent;
    }
    ticks.step = scaled(1, mantissa, exponent);
    const double first = std::ceil(lo / ticks.step - kTickSlack);
    const double last = std::floor(hi / ticks.step + kTickSlack);
    for (double k = first; k <= last && ticks.count < Ticks::kMaxCount; ++k) {
        const double v = scaled(k, mantissa, exponent);
        ticks.values[ticks.count++] = v == 0 ? 0.0 : v; // no "-0" label
    }
    if (ticks.count > 0) {
        const double largest = std::max(std::fabs(ticks.values[0]), std::fabs(ticks.values[ticks.count - 1]));
        if (largest > 0) {
            // Enough digits to tell the ticks apart; below a million, enough to print whole
            // numbers in full too ("20", never "2e+01").
            const int magnitude = floorLog10(largest);
            const int needed = magnitude - exponent + 1;
            ticks.digits =
                std::clamp(magnitude < kFullDigitsBelow ? std::max(needed, magnitude + 1) : needed, 1, 17);
        }
    }
    return ticks;
}

int tickLabel(double value, const Ticks& ticks, char* out, size_t size) {
    if (size == 0) return 0;
    // A tick that should be zero but carries rounding noise prints as "0".
    if (value == 0 || std::fabs(value) < ticks.step * kTickSlack) value = 0;
    const int n = cSnprintf(out, size, "%.*g", ticks.digits, value);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return std::min(n, static_cast<int>(size) - 1);
}

int tickTarget(float lengthPx, float spacingPx) {
    if (!(lengthPx > 0) || !(spacingPx > 0)) return 2;
    return std::clamp(static_cast<int>(lengthPx / spacingPx), 2, kMaxTarget);
}

} // namespace plot
