/*
 * Computes a transfer-entropy-style sum from x to y. Each series is turned into levels 1..c by
 * stable rank, pairs (x level k steps earlier, y level now) are counted, and each observed pair
 * adds a weighted log2 term. The plain version treats NaN as the largest value. The safe version
 * first drops positions where either series is NaN, so its lag counts kept positions only.
 */
#include "time_series/transfer_entropy.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <utility>

namespace qv::time_series {

namespace {

// Stable ascending order of positions; NaN after every number.
std::vector<size_t> rank_order(std::span<const double> values) {
    std::vector<size_t> idx(values.size());
    std::iota(idx.begin(), idx.end(), size_t{0});
    // NaN is never less than anything and every number is less than NaN, so NaNs end up last and
    // keep their position order.
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        const double va = values[a], vb = values[b];
        if (std::isnan(va)) return false;
        if (std::isnan(vb)) return true;
        return va < vb;
    });
    return idx;
}

// Level of sorted rank q: levels 1..c take `chunk` ranks each, level c the remainder.
inline double level_of_rank(size_t q, size_t chunk, uint64_t c) {
    // chunk is 0 only when there are fewer values than levels; every value then gets level c.
    if (chunk == 0) return static_cast<double>(c);
    // Ranks past c x chunk stay at level c. For example, n = 10 and c = 3 give chunk 3 and levels
    // 1,1,1,2,2,2,3,3,3,3.
    const uint64_t b = std::min<uint64_t>(q / chunk, c - 1) + 1;
    return static_cast<double>(b);
}

using Pair = std::pair<double, double>;

}  // namespace

std::vector<double> discretize(std::span<const double> values, uint64_t c) {
    const size_t n = values.size();
    std::vector<double> out(n);
    const auto order = rank_order(values);
    const size_t chunk = static_cast<size_t>(n / c);
    for (size_t q = 0; q < n; ++q) out[order[q]] = level_of_rank(q, chunk, c);
    return out;
}

std::vector<double> discretize_safe(std::span<const double> values, uint64_t c) {
    const size_t n = values.size();
    std::vector<double> out(n, 0.0);
    std::vector<double> valid;
    std::vector<size_t> where;
    for (size_t i = 0; i < n; ++i)
        if (!std::isnan(values[i])) {
            valid.push_back(values[i]);
            where.push_back(i);
        }
    const size_t j = valid.size();
    if (j == 0) return out;
    const auto order = rank_order(valid);
    // For example, [3, NaN, 1] with c = 5 gives [2, 0, 1].
    if (j < c) {
        for (size_t q = 0; q < j; ++q) out[where[order[q]]] = static_cast<double>(q + 1);
    } else {
        const size_t chunk = static_cast<size_t>(j / c);
        for (size_t q = 0; q < j; ++q) out[where[order[q]]] = level_of_rank(q, chunk, c);
    }
    return out;
}

Result<double> transfer_entropy(std::span<const double> x, std::span<const double> y, uint64_t k, uint64_t c) {
    if (c == 0) return value_error(kLevelsMustBePositive);
    const size_t n = x.size();
    if (y.size() < n)
        return value_error("y_的长度(" + std::to_string(y.size()) + ")不能小于x_的长度(" + std::to_string(n) + ")");
    if (k >= n) return 0.0;
    const auto xs = discretize(x, c);
    // y is ranked over its whole length, so entries past x's length still shape y's levels.
    const auto ys = discretize(y, c);

    std::map<Pair, int64_t> joint;
    std::map<double, int64_t> ny, nx;
    for (size_t t = k; t < n; ++t) {
        const double a = xs[t - k], b = ys[t];
        ++joint[{a, b}];
        ++ny[b];
        ++nx[a];
    }
    // Each occurrence adds its ratio once more. The divisor is the count of the x level among the y levels; where
    // that level never occurs on the y side, the x level's own count keeps the pair's term finite.
    std::map<Pair, double> acc;
    for (size_t t = k; t < n; ++t) {
        const double a = xs[t - k], b = ys[t];
        // Both series use levels 1..c, so an x level can be looked up among y's counts. A pair
        // seen 3 times whose x level occurs 6 times as a y level accumulates 3 x 3/6 = 1.5.
        const auto it = ny.find(a);
        const double divisor = static_cast<double>(it != ny.end() ? it->second : nx[a]);
        acc[{a, b}] += static_cast<double>(joint[{a, b}]) / divisor;
    }
    const double pairs = static_cast<double>(n - k);
    double te = 0.0;
    for (const auto& [key, count] : joint) {
        const double nyb = static_cast<double>(ny[key.second]);
        if (!(nyb > 0.0)) continue;
        te += (static_cast<double>(count) / pairs) * std::log2(acc[key] / nyb);
    }
    return te;
}

Result<double> transfer_entropy_safe(std::span<const double> x, std::span<const double> y, uint64_t k,
                                     uint64_t c) {
    const size_t m = std::min(x.size(), y.size());
    std::vector<double> kx, ky;
    for (size_t t = 0; t < m; ++t)
        if (!std::isnan(x[t]) && !std::isnan(y[t])) {
            kx.push_back(x[t]);
            ky.push_back(y[t]);
        }
    const size_t p = kx.size();
    // Short input returns 0.0 before the c check, so c = 0 is refused only when enough data
    // remains.
    if (p <= k) return 0.0;
    if (c == 0) return value_error(kLevelsMustBePositive);
    const auto xs = discretize_safe(kx, c);
    const auto ys = discretize_safe(ky, c);

    std::map<Pair, int64_t> joint;
    std::map<double, int64_t> ny, nx;
    for (size_t t = k; t < p; ++t) {
        const double a = xs[t - k], b = ys[t];
        ++joint[{a, b}];
        ++ny[b];
        ++nx[a];
    }
    std::map<Pair, double> acc;
    for (size_t t = k; t < p; ++t) {
        const double a = xs[t - k], b = ys[t];
        // Here the divisor is always the x level's own count, and the log term below compares
        // against y's frequency, nyb / pairs.
        acc[{a, b}] += static_cast<double>(joint[{a, b}]) / static_cast<double>(nx[a]);
    }
    // The docstring example keeps positions 0, 2 and 3 and gives levels [1, 2, 2] for both series.
    // Its pairs (1,2) and (2,2) each have acc 1 and y frequency 1, so it returns 0.
    const double pairs = static_cast<double>(p - k);
    double te = 0.0;
    for (const auto& [key, count] : joint) {
        const double nyb = static_cast<double>(ny[key.second]);
        const double cv = acc[key];
        if (!(nyb > 0.0) || !(cv > 0.0)) continue;
        te += (static_cast<double>(count) / pairs) * std::log2(cv / (nyb / pairs));
    }
    return te;
}

}  // namespace qv::time_series
