/*
 * Builds a pairwise-complete Pearson correlation matrix in three pool passes: pack the columns
 * into groups of four lanes and count each column's non-NaN values, let PairSums prepare its
 * per-group data, then form the sums of each column pair in blocks of 8 x 8 groups over the upper
 * triangle. Pairs without enough shared rows stay NaN, the diagonal is 1.0, and each computed
 * value is written at both (i, j) and (j, i). The Rule argument decides how PairSums forms means
 * and sums; the checks and NaN rules do not depend on it.
 */
#include "statistics/fast_correlation.hpp"

#include <algorithm>
#include <limits>

#include "common/pool.hpp"
#include "statistics/sizes.hpp"

namespace qv::statistics {

using pearson::LaneMatrix;
using pearson::PairSums;
using pearson::Sums;

Result<std::vector<double>> correlation_matrix(const View2<double>& data, std::string_view method,
                                               size_t min_periods, size_t max_workers, const pearson::Rule& rule) {
    if (method != "pearson") return value_error(kOnlyPearson);
    // Refused before any allocation when the array has fewer rows than min_periods.
    if (data.rows < min_periods) return value_error(kTooFewSamples);
    QV_TRY_STATUS(check_doubles({data.cols, data.cols}));
    QV_TRY_STATUS(check_doubles({data.rows, data.cols + 7}));
    QV_ASSIGN_OR_RETURN(auto arena, pool::for_max_workers(max_workers));

    const size_t n = data.cols;
    const size_t rows = data.rows;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Per-column pass: the owned packed copy and each column's count of values. A column with fewer
    // than min_periods values takes part in no pair.
    LaneMatrix x;
    x.resize(rows, n);
    std::vector<size_t> count(n, 0);
    constexpr size_t kPackGroups = 8;
    // Each task packs and counts 8 groups (32 columns), so each count entry is written by one
    // task.
    arena.parallel_for(0, (x.groups + kPackGroups - 1) / kPackGroups, [&](size_t b) {
        const size_t g0 = b * kPackGroups, g1 = std::min(x.groups, g0 + kPackGroups);
        x.pack_groups(data, 0, g0, g1);
        for (size_t g = g0; g < g1; ++g) {
            const double* p = x.group(g);
            size_t k[4] = {0, 0, 0, 0};
            for (size_t r = 0; r < rows; ++r)
                for (size_t l = 0; l < 4; ++l) k[l] += p[4 * r + l] == p[4 * r + l];
            for (size_t c = 4 * g; c < std::min(n, 4 * g + 4); ++c)
                count[c] = k[c - 4 * g] < min_periods ? 0 : k[c - 4 * g];
        }
    });
    std::vector<uint8_t> complete(n);
    // Complete means the column has no NaN at all; PairSums receives these flags.
    for (size_t c = 0; c < n; ++c) complete[c] = count[c] == rows && count[c] >= min_periods;

    PairSums sums;
    sums.prepare_begin(x, complete, rule);
    arena.parallel_for(0, x.groups, [&](size_t g) { sums.prepare_groups(g, g + 1); });

    std::vector<double> out(n * n, nan);
    // The diagonal is 1.0 even for a column that takes part in no pair.
    for (size_t i = 0; i < n; ++i) out[i * n + i] = 1.0;

    // Pair pass over blocks of 8 x 8 column groups (upper triangle); each pair's value comes from one
    // task and lands at its own two elements, so the matrix does not depend on the split.
    constexpr size_t kBlockGroups = 8;
    const size_t groups = x.groups;
    const size_t blocks = (groups + kBlockGroups - 1) / kBlockGroups;
    std::vector<size_t> offset(blocks + 1, 0);
    // offset[b] is the index of block row b's first task in the upper triangle: for 3 blocks it is
    // {0, 3, 5, 6}, and task t = 4 maps to bi = 1, bj = 2.
    for (size_t b = 0; b < blocks; ++b) offset[b + 1] = offset[b] + (blocks - b);
    // A column needs at least two values and at least min_periods values to enter any pair.
    const auto usable = [&](size_t c) { return c < n && count[c] >= min_periods && count[c] > 1; };
    arena.parallel_for(0, offset[blocks], [&](size_t t) {
        size_t bi = static_cast<size_t>(std::upper_bound(offset.begin(), offset.end(), t) - offset.begin()) - 1;
        size_t bj = bi + (t - offset[bi]);
        const size_t gi0 = bi * kBlockGroups, gi1 = std::min(groups, gi0 + kBlockGroups);
        const size_t gj0 = bj * kBlockGroups, gj1 = std::min(groups, gj0 + kBlockGroups);
        sums.group_block(gi0, gi1, gj0, gj1, [&](size_t gi, size_t gj, Sums (&s)[4][4]) {
            for (size_t a = 0; a < 4; ++a) {
                size_t i = 4 * gi + a;
                if (!usable(i)) continue;
                for (size_t b = 0; b < 4; ++b) {
                    size_t j = 4 * gj + b;
                    // Skips the diagonal and any lower-triangle pair the block covers, so each
                    // pair is computed once.
                    if (j <= i || !usable(j)) continue;
                    const Sums& p = s[a][b];
                    // Fewer than two shared rows leave every deviation zero (or NaN): no correlation.
                    if (p.k < static_cast<double>(min_periods) || p.k < 2.0) continue;
                    double r = pearson::pearson(p);
                    out[i * n + j] = r;
                    out[j * n + i] = r;
                }
            }
        });
    });
    return out;
}

Result<std::vector<double>> fast_correlation_matrix(const View2<double>& data, std::string_view method,
                                                    size_t min_periods, size_t max_workers) {
    return correlation_matrix(data, method, min_periods, max_workers, kFastCorrelationRule);
}

}  // namespace qv::statistics
