/*
 * Four independent sequence routines that share no state. They label runs of equal values, compute
 * Pearson correlations inside runs where a stays above b or not, run power iteration on a square
 * matrix, and search with two pointers for the index pair that maximises the smaller value times
 * the distance.
 */
#include "sequence/sequence_utils.hpp"

#include <cmath>
#include <limits>

namespace qv::sequence {

std::vector<int32_t> identify_segments(View1<double> arr) {
    std::vector<int32_t> out(arr.size);
    int32_t label = 1;
    for (size_t i = 0; i < arr.size; ++i) {
        // The negated equality makes every NaN start a new run, so [NaN, NaN] gives [1, 2].
        if (i > 0 && !(arr[i] == arr[i - 1])) ++label;
        out[i] = label;
    }
    return out;
}

Result<std::pair<std::vector<double>, std::vector<double>>> segment_and_correlate(View1<double> a, View1<double> b,
                                                                                   uint64_t min_length) {
    if (a.size != b.size) return value_error(kLengthsDiffer);
    const size_t n = a.size;
    std::pair<std::vector<double>, std::vector<double>> out;
    if (n < 2) return out;
    auto above = [&](size_t i) { return a[i] > b[i]; };
    auto record = [&](size_t start, size_t end, bool state) {
        const size_t m = end - start;
        // Runs of one element are skipped whatever min_length says, since their correlation is
        // undefined.
        if (m < min_length || m <= 1) return;
        double sa = 0.0, sb = 0.0;
        for (size_t i = start; i < end; ++i) {
            sa += a[i];
            sb += b[i];
        }
        const double ma = sa / static_cast<double>(m), mb = sb / static_cast<double>(m);
        double sab = 0.0, saa = 0.0, sbb = 0.0;
        for (size_t i = start; i < end; ++i) {
            const double da = a[i] - ma, db = b[i] - mb;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
        const double denom = saa * sbb;
        // A run where a or b is constant has zero variance and yields no value.
        if (denom == 0.0) return;
        (state ? out.first : out.second).push_back(sab / std::sqrt(denom));
    };
    size_t start = 0;
    // NaN makes a > b false, so such elements join the not-above runs. Example: above-flags T T F
    // F F give the runs [0, 2) and [2, 5).
    bool state = above(0);
    for (size_t i = 1; i < n; ++i) {
        const bool si = above(i);
        if (si == state) continue;
        record(start, i, state);
        start = i;
        state = si;
    }
    record(start, n, state);
    return out;
}

Result<std::pair<double, std::vector<double>>> compute_max_eigenvalue(View2<double> A) {
    if (A.rows != A.cols) return value_error(kNotSquare);
    const size_t n = A.rows;
    // Starts from the uniform unit vector. For an empty matrix the loop stops at once and the
    // result is (0.0, empty).
    std::vector<double> v(n, 1.0 / std::sqrt(static_cast<double>(n))), y(n);
    auto multiply = [&](const std::vector<double>& x, std::vector<double>& r) {
        for (size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (size_t j = 0; j < n; ++j) s += A(i, j) * x[j];
            r[i] = s;
        }
    };
    auto dot = [&](const std::vector<double>& p, const std::vector<double>& q) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += p[i] * q[i];
        return s;
    };
    multiply(v, y);
    double lambda = dot(v, y);
    for (int it = 0; it < 30; ++it) {
        multiply(v, y);
        const double s = std::sqrt(dot(y, y));
        // A near-zero product, as when A v = 0, stops the loop with the previous v and lambda.
        if (s < 1e-5) break;
        for (size_t i = 0; i < n; ++i) v[i] = y[i] / s;
        multiply(v, y);
        const double next = dot(v, y);
        // Stops when the Rayleigh quotient moves by less than 1e-4 of its own size; otherwise at
        // most 30 steps run.
        const bool converged = std::fabs(next - lambda) < 1e-4 * std::fabs(next);
        lambda = next;
        if (converged) break;
    }
    return std::make_pair(lambda, std::move(v));
}

std::tuple<int64_t, int64_t, double> find_max_range_product(std::span<const double> arr) {
    const size_t n = arr.size();
    if (n < 2) return {0, 0, 0.0};
    double best = -std::numeric_limits<double>::infinity();
    int64_t x = 0, y = 0;
    size_t i = 0, j = n - 1;
    while (i < j) {
        // The product uses the smaller end, so moving that end inward is the only move that can
        // raise it. When the ends are equal, j moves.
        const double t = std::fmin(arr[i], arr[j]) * static_cast<double>(j - i);
        if (t > best) best = t, x = static_cast<int64_t>(i), y = static_cast<int64_t>(j);
        if (arr[i] < arr[j])
            ++i;
        else
            --j;
    }
    // Adjacent pairs are rechecked with distance 1. fmin ignores a NaN side, so [NaN, 5] gives (0,
    // 1, 5).
    for (size_t k = 1; k < n; ++k) {
        const double t = std::fmin(arr[k - 1], arr[k]);
        if (t > best) best = t, x = static_cast<int64_t>(k - 1), y = static_cast<int64_t>(k);
    }
    return {x, y, best};
}

}  // namespace qv::sequence
