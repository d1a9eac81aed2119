#include "statistics/fast_correlation.hpp"

#include <algorithm>
#include <limits>

#include "common/pool.hpp"

namespace qv::statistics {

using pearson::LaneMatrix;
using pearson::PairSums;
using pearson::Sums;

Result<std::vector<double>> correlation_matrix(const View2<double>& data, std::string_view method,
                                               size_t min_periods, size_t max_workers, const pearson::Rule& rule) {
    if (method != "pearson") return value_error(kOnlyPearson);
    if (data.rows < min_periods) return value_error(kTooFewSamples);
    QV_ASSIGN_OR_RETURN(auto arena, pool::for_max_workers(max_workers));

    const size_t n = data.cols;
    const size_t rows = data.rows;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Per-column pass: the owned packed copy and each column's count of values. A column with fewer
    // than min_periods values takes part in no pair.
    LaneMatrix x;
    x.resize(rows, n);
    std::vector<size_t> count(n, 0);
    arena.parallel_for(0, x.groups, [&](size_t g) {
        x.pack_groups(data, 0, g, g + 1);
        for (size_t c = 4 * g; c < std::min(n, 4 * g + 4); ++c) {
            size_t k = 0;
            for (size_t r = 0; r < rows; ++r) k += x.at(r, c) == x.at(r, c);
            count[c] = k < min_periods ? 0 : k;
        }
    });
    std::vector<uint8_t> complete(n);
    for (size_t c = 0; c < n; ++c) complete[c] = count[c] == rows && count[c] >= min_periods;

    PairSums sums;
    sums.prepare_begin(x, complete, rule);
    arena.parallel_for(0, x.groups, [&](size_t g) { sums.prepare_groups(g, g + 1); });

    std::vector<double> out(n * n, nan);
    for (size_t i = 0; i < n; ++i) out[i * n + i] = 1.0;

    // Pair pass over the group pairs gi <= gj; each pair's value comes from one task and lands at its
    // own two elements, so the matrix does not depend on the split.
    const size_t groups = x.groups;
    std::vector<size_t> offset(groups + 1, 0);
    for (size_t g = 0; g < groups; ++g) offset[g + 1] = offset[g] + (groups - g);
    arena.parallel_for(0, offset[groups], [&](size_t t) {
        size_t gi = static_cast<size_t>(std::upper_bound(offset.begin(), offset.end(), t) - offset.begin()) - 1;
        size_t gj = gi + (t - offset[gi]);
        bool any = false;
        for (size_t a = 0; a < 4 && !any; ++a) {
            for (size_t b = 0; b < 4 && !any; ++b) {
                size_t i = 4 * gi + a, j = 4 * gj + b;
                any = i < j && j < n && count[i] >= min_periods && count[j] >= min_periods && count[i] > 1 &&
                      count[j] > 1;
            }
        }
        if (!any) return;
        Sums s[4][4];
        sums.group_pair(gi, gj, s);
        for (size_t a = 0; a < 4; ++a) {
            size_t i = 4 * gi + a;
            for (size_t b = 0; b < 4; ++b) {
                size_t j = 4 * gj + b;
                if (!(i < j && j < n)) continue;
                if (count[i] < min_periods || count[j] < min_periods) continue;
                const Sums& p = s[a][b];
                // Fewer than two shared rows leave every deviation zero (or NaN): no correlation.
                if (p.k < static_cast<double>(min_periods) || p.k < 2.0) continue;
                double r = pearson::pearson(p);
                out[i * n + j] = r;
                out[j * n + i] = r;
            }
        }
    });
    return out;
}

Result<std::vector<double>> fast_correlation_matrix(const View2<double>& data, std::string_view method,
                                                    size_t min_periods, size_t max_workers) {
    return correlation_matrix(data, method, min_periods, max_workers, kFastCorrelationRule);
}

}  // namespace qv::statistics
