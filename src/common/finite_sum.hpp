// Sums over the finite values of a series: the means and spreads that leave NaN and infinity out share these
// loops, so they add in the same order (element order) wherever they are written.
#pragma once

#include <cmath>
#include <cstddef>

namespace qv {

// Sum and count of the finite values.
struct FiniteSum {
    double sum = 0.0;
    size_t count = 0;
    double mean() const { return sum / static_cast<double>(count); }
};

template <class Range>
FiniteSum finite_sum(const Range& xs) {
    FiniteSum f;
    for (double x : xs)
        if (std::isfinite(x)) {
            f.sum += x;
            ++f.count;
        }
    return f;
}

// Mean of the finite values; `none` when there is none (each caller states what an empty mean is).
template <class Range>
double finite_mean_or(const Range& xs, double none) {
    const FiniteSum f = finite_sum(xs);
    return f.count == 0 ? none : f.mean();
}

// Sum of the squared deviations of the finite values from m.
template <class Range>
double finite_squared_deviations(const Range& xs, double m) {
    double ss = 0.0;
    for (double x : xs)
        if (std::isfinite(x)) ss += (x - m) * (x - m);
    return ss;
}

}  // namespace qv
