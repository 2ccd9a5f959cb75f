// Numerics on the two curves of a comparison chart: the extent and the checks
// of their x values, and curve 2's values carried over to curve 1's grid for
// the shared hover tooltip.
//
// Plain C++ on spans of doubles; the binding (validation.cpp, hover.cpp)
// hands in the elements of the NumPy arrays and owns every Python object.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace duograph {

struct Extent {
    double lo;
    double hi;
};

// Smallest and largest finite value over both arrays; nothing when neither
// holds a finite value.
inline std::optional<Extent> finite_extent(std::span<const double> a, std::span<const double> b) {
    std::optional<Extent> extent;
    for (const auto values : {a, b}) {
        for (const double v : values) {
            if (!std::isfinite(v)) {
                continue;
            }
            if (!extent) {
                extent = Extent{v, v};
            } else {
                extent->lo = std::min(extent->lo, v);
                extent->hi = std::max(extent->hi, v);
            }
        }
    }
    return extent;
}

inline bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// True when no value is zero or negative (a logarithmic axis cannot show them).
inline bool all_positive(std::span<const double> values) {
    return std::none_of(values.begin(), values.end(), [](double v) { return v <= 0.0; });
}

// Index j of the last grid point at or below x, for xp.front() <= x <=
// xp.back().  `guess`, the index found for the previous x, is tried first
// with its successor: curve 1's grid usually ascends, so the answer is
// mostly one of the two, and the bisection is left for jumps.
inline std::size_t find_segment(double x, std::span<const double> xp, std::size_t guess) {
    const std::size_t last = xp.size() - 1;
    for (std::size_t j = guess; j < last && j <= guess + 1; ++j) {
        if (xp[j] <= x && x < xp[j + 1]) {
            return j;
        }
    }
    return static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
}

// Piecewise-linear interpolation of the points (xp, fp) at x, with `left`
// and `right` outside [xp.front(), xp.back()].  xp must be strictly
// increasing and hold at least two values.  `guess` carries the segment
// found from one call to the next (start with 0).
//
// Each step, including the order of the operations and the fallbacks when
// the straight formula gives NaN, is the one of NumPy's `interp`, so both
// round alike: a hover value equals what NumPy computes for the same points.
inline double interpolate(double x, std::span<const double> xp, std::span<const double> fp, double left,
                          double right, std::size_t& guess) {
    if (std::isnan(x)) {
        return x;
    }
    const std::size_t last = xp.size() - 1;
    if (x > xp[last]) {
        return right;
    }
    if (x < xp[0]) {
        return left;
    }
    const std::size_t j = guess = find_segment(x, xp, guess);
    if (j == last || xp[j] == x) {
        // On a grid point: its own value, never a product with a huge slope.
        return fp[j];
    }
    const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
    double y = slope * (x - xp[j]) + fp[j];
    if (std::isnan(y)) {
        // An infinite offset times a zero slope: try from the other end.
        y = slope * (x - xp[j + 1]) + fp[j + 1];
        if (std::isnan(y) && fp[j] == fp[j + 1]) {
            y = fp[j];
        }
    }
    return y;
}

// Curve 2's y values at curve 1's x positions, written to `out` (one value
// per element of x1).  x2 and y2 have the same size.
//
// - On the same grid (same size, equal elements) curve 2's own values are
//   taken unchanged, NaN and infinities included.
// - Otherwise only the points of curve 2 whose x and y are both finite take
//   part.  They are ordered by x; of several points at the same x the first
//   one given is kept.  Curve 1's positions between two kept points get the
//   straight-line value, those outside the kept range NaN.
// - With fewer than two usable points or fewer than two distinct x values
//   every hover value is NaN.
inline void hover_values(std::span<const double> x1, std::span<const double> x2, std::span<const double> y2,
                         std::span<double> out) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    if (x1.size() == x2.size() && std::equal(x1.begin(), x1.end(), x2.begin())) {
        std::copy(y2.begin(), y2.end(), out.begin());
        return;
    }

    struct Point {
        double x;
        double y;
    };
    std::vector<Point> points;
    points.reserve(x2.size());
    for (std::size_t i = 0; i < x2.size(); ++i) {
        if (std::isfinite(x2[i]) && std::isfinite(y2[i])) {
            points.push_back({x2[i], y2[i]});
        }
    }
    std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.x < b.x; });

    std::vector<double> xp;
    std::vector<double> fp;
    xp.reserve(points.size());
    fp.reserve(points.size());
    for (const Point& point : points) {
        if (xp.empty() || point.x != xp.back()) {
            xp.push_back(point.x);
            fp.push_back(point.y);
        }
    }

    if (xp.size() < 2) {
        std::fill(out.begin(), out.end(), nan);
        return;
    }
    std::size_t segment = 0;
    for (std::size_t i = 0; i < x1.size(); ++i) {
        out[i] = interpolate(x1[i], xp, fp, nan, nan, segment);
    }
}

}  // namespace duograph
