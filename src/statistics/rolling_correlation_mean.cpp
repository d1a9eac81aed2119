/*
 * Computes, for each row of a samples-by-features array, the mean or skewness of the correlation
 * matrix of the trailing window ending at that row. rolling_correlation_stat validates the
 * arguments, copies the data row-major and spreads chunks of rows over a pool. For each row,
 * compute_correlation_matrix_fast packs the window, screens the columns and fills the matrix from
 * PairSums, and one reducer turns that matrix into a number. Scratch buffers belong to one chunk
 * and are reused across its rows.
 */
#include "statistics/rolling_correlation_mean.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/pool.hpp"
#include "statistics/sizes.hpp"

namespace qv::statistics {

using pearson::kEpsilon;
using pearson::Sums;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Window pairs: plain means over the shared rows, sums in row order.
constexpr pearson::Rule kWindowRule{pearson::MeanSum::Plain, 0, 0};
}  // namespace

bool compute_correlation_matrix_fast(const View2<double>& data, size_t row_begin, size_t row_end,
                                     std::vector<double>& matrix, WindowScratch& s) {
    const size_t len = row_end - row_begin;
    const size_t n = data.cols;
    if (len < 2) return false;
    s.x.pack(data, row_begin, row_end);
    s.complete.assign(n, 0);
    s.usable.assign(n, 0);
    size_t usable = 0;
    for (size_t c = 0; c < n; ++c) {
        size_t k = 0;
        double sum = 0.0;
        for (size_t r = 0; r < len; ++r) {
            double v = s.x.at(r, c);
            // v == v is false only for NaN, so k counts the present values and sum adds only
            // those.
            if (v == v) {
                sum += v;
                ++k;
            }
        }
        if (k < 2) continue;
        double mean = sum / static_cast<double>(k);
        double ss = 0.0;
        for (size_t r = 0; r < len; ++r) {
            double v = s.x.at(r, c);
            if (v == v) ss += (v - mean) * (v - mean);
        }
        double sd = std::sqrt(ss / static_cast<double>(k));
        // Population standard deviation; the negated test also rejects a NaN sd (from infinite
        // inputs, say), so such columns stay unusable.
        if (!(sd > kEpsilon)) continue;
        s.usable[c] = 1;
        s.complete[c] = k == len;
        ++usable;
    }
    // On this false return the caller's matrix keeps its previous contents, and
    // rolling_correlation_stat leaves the row NaN.
    if (usable < 2) return false;

    matrix.assign(n * n, kNaN);
    // Every diagonal entry is 1.0, unusable columns included, so the mean always counts n ones.
    for (size_t i = 0; i < n; ++i) matrix[i * n + i] = 1.0;
    s.sums.prepare(s.x, s.complete, kWindowRule);
    const auto group_usable = [&](size_t g) {
        for (size_t c = 4 * g; c < std::min(n, 4 * g + 4); ++c)
            if (s.usable[c]) return true;
        return false;
    };
    // Only pairs with j > i are computed and then mirrored. In a diagonal group pair such as (0,
    // 0), the cell a=2, b=1 is skipped and filled from a=1, b=2. With 6 columns there are 2
    // groups, and lanes 6 and 7 are rejected by j >= n.
    s.sums.group_block(0, s.x.groups, 0, s.x.groups, [&](size_t gi, size_t gj, Sums (&sums)[4][4]) {
        if (!group_usable(gi) || !group_usable(gj)) return;
        for (size_t a = 0; a < 4; ++a) {
            size_t i = 4 * gi + a;
            if (i >= n || !s.usable[i]) continue;
            for (size_t b = 0; b < 4; ++b) {
                size_t j = 4 * gj + b;
                if (j <= i || j >= n || !s.usable[j]) continue;
                const Sums& p = sums[a][b];
                // Fewer than two shared rows, or a sum of squares below 2^-52 that makes pearson
                // return NaN, leaves the pair at NaN.
                if (p.k < 2.0) continue;
                double r = pearson::pearson(p);
                if (std::isnan(r)) continue;
                matrix[i * n + j] = r;
                matrix[j * n + i] = r;
            }
        }
    });
    return true;
}

double correlation_matrix_mean(const std::vector<double>& matrix) {
    double sum = 0.0, comp = 0.0;
    size_t k = 0;
    // Kahan-summed mean over every non-NaN entry, both mirrored halves and the diagonal included.
    // Two columns with r = 0.5 give (1 + 0.5 + 0.5 + 1) / 4 = 0.75; an all-NaN matrix gives NaN.
    for (double v : matrix) {
        if (std::isnan(v)) continue;
        double y = v - comp;
        double t = sum + y;
        comp = (t - sum) - y;
        sum = t;
        ++k;
    }
    return k == 0 ? kNaN : sum / static_cast<double>(k);
}

double correlation_matrix_skew(const std::vector<double>& matrix, std::vector<double>& values) {
    values.clear();
    for (double v : matrix)
        if (!std::isnan(v)) values.push_back(v);
    const size_t n = values.size();
    if (n < 3) return kNaN;
    const double nd = static_cast<double>(n);
    double mean = pearson::kahan_sum(values.data(), n) / nd;
    double m2 = 0.0, m3 = 0.0;
    // Population second and third central moments. For the two-column example the deviations are
    // ±0.25, so m3 = 0 and the skew is 0.
    for (double v : values) {
        double d = v - mean;
        m2 += d * d;
        m3 += d * d * d;
    }
    m2 /= nd;
    m3 /= nd;
    if (std::fabs(m2) < kEpsilon) return kNaN;
    // Adjusted Fisher-Pearson sample skewness.
    return std::sqrt(nd * (nd - 1.0)) / (nd - 2.0) * m3 / std::pow(m2, 1.5);
}

Result<std::vector<double>> rolling_correlation_stat(const View2<double>& data, size_t window_size,
                                                     std::optional<size_t> min_periods_opt, size_t max_workers,
                                                     WindowStat stat) {
    if (window_size == 0) return value_error(kWindowZero);
    const size_t min_periods = min_periods_opt.value_or(window_size);
    if (min_periods == 0) return value_error(kMinPeriodsZero);
    QV_TRY_STATUS(check_doubles({data.cols, data.cols}));
    QV_TRY_STATUS(check_doubles({data.rows, data.cols + 7}));
    QV_ASSIGN_OR_RETURN(auto arena, pool::for_max_workers(max_workers));

    const size_t rows = data.rows, n = data.cols;
    // The workers read an owned row-major copy.
    std::vector<double> owned(rows * n);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < n; ++c) owned[r * n + c] = data(r, c);
    const View2<double> x = View2<double>::of(owned.data(), rows, n);

    std::vector<double> out(rows, kNaN);
    // Every row's value comes from its own window alone; rows are handed out in small chunks so each
    // chunk reuses one set of scratch buffers.
    const size_t chunk = std::max<size_t>(1, rows / (arena.size() * 16 + 1));
    const size_t chunks = (rows + chunk - 1) / chunk;
    arena.parallel_for(0, chunks, [&](size_t ch) {
        WindowScratch scratch;
        std::vector<double> matrix, values;
        for (size_t t = ch * chunk; t < std::min(rows, (ch + 1) * chunk); ++t) {
            // The window has up to window_size rows and ends at t. With window_size 5, t = 2
            // covers rows 0..2, and that row is skipped when min_periods is 5.
            size_t begin = t + 1 >= window_size ? t + 1 - window_size : 0;
            if (t + 1 - begin < min_periods) continue;
            if (!compute_correlation_matrix_fast(x, begin, t + 1, matrix, scratch)) continue;
            out[t] = stat == WindowStat::Mean ? correlation_matrix_mean(matrix) : correlation_matrix_skew(matrix, values);
        }
    });
    return out;
}

}  // namespace qv::statistics
