/*
 * Summarises each ratio x ratio block of large_corr and compares it with the matching cell of
 * small_corr, producing whole-matrix features and per-stock features. compute_corr_diff_features
 * first validates shapes. It then runs three passes. A block pass fills one Cell per (I, J) with
 * running sums, extremes, sign counts, the block's own diagonal and its IQR. A cell pass derives
 * the moments and the diagonal trend. A comparison pass accumulates the matrix features. The
 * per-stock rows then read column i of the cell grid against column i of small_corr. sort_sample,
 * quantile_sorted and percentile supply every quantile, and a NaN that a sort cannot order becomes
 * a value_error.
 */
#include "corr_diff_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include "statistics/sizes.hpp"

namespace qv::corr_diff {

namespace {

constexpr double kTiny = 1e-10;  // spreads at or below this count as zero

// Formats a shape as "[rows, cols]", for example "[3, 4]"; used only to build error messages.
std::string shape_text(const View2<double>& m) {
    return "[" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + "]";
}

// Population correlation of two equally long sequences; 0 when either has no positive spread.
double population_corr(const std::vector<double>& a, const std::vector<double>& b) {
    // An empty input gives NaN means but zero sums, so the spread check below still returns 0.
    const double n = static_cast<double>(a.size());
    double ma = 0.0, mb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= n;
    mb /= n;
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    // Written with negation so that NaN sums also take the 0 branch.
    if (!(saa > 0.0) || !(sbb > 0.0)) return 0.0;
    // The divisions by n cancel, so this equals sab / sqrt(saa * sbb); the value lies in [-1, 1]
    // up to rounding.
    return (sab / n) / (std::sqrt(saa / n) * std::sqrt(sbb / n));
}

// Divides by n, not n - 1. An empty vector gives 0/0, so the result is NaN.
double population_std(const std::vector<double>& v) {
    const double n = static_cast<double>(v.size());
    double mean = 0.0;
    for (double x : v) mean += x;
    mean /= n;
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return std::sqrt(ss / n);
}

// Per-cell summary of one ratio x ratio block.
struct Cell {
    double sum = 0.0, sumsq = 0.0, sumcube = 0.0;
    // max and min start at minus and plus infinity so that the first value of a block replaces
    // both.
    double max = -std::numeric_limits<double>::infinity();
    double min = std::numeric_limits<double>::infinity();
    double absmax = 0.0;
    // Adds +1, -1 or 0 per value; |sign_sum| / (r*r) later measures how one-sided the block is.
    double sign_sum = 0.0;
    double mean = 0.0, std = 0.0, skew = 0.0, iqr = 0.0, trend = 0.0, diag_mean = 0.0;
    // Number of block values above mean + sd, left at 0 when the block's spread is at most kTiny.
    uint32_t above = 0;
};

}  // namespace

bool sort_sample(std::vector<double>& v) {
    if (v.size() <= 32) {
        // The strict > moves a value left only past larger ones, so equal values keep their order;
        // any comparison with NaN is false and halts the shift.
        for (size_t i = 1; i < v.size(); ++i) {
            double x = v[i];
            size_t j = i;
            while (j > 0 && v[j - 1] > x) {
                v[j] = v[j - 1];
                --j;
            }
            v[j] = x;
        }
        return true;
    }
    // std::sort needs a strict weak order, which NaN breaks, so the scan runs first and v is left
    // untouched on failure.
    for (double x : v)
        if (std::isnan(x)) return false;
    std::sort(v.begin(), v.end());
    return true;
}

double quantile_sorted(const std::vector<double>& v, double q) {
    const size_t m = v.size();
    // h is the fractional rank. For m = 4 and q = 0.25: h = 0.75, lo = 0, hi = 1, f = 0.75, so the
    // result is 0.25*v[0] + 0.75*v[1].
    double h = static_cast<double>(m - 1) * q;
    size_t lo = static_cast<size_t>(std::floor(h));
    // Clamping hi keeps q = 1 in range: lo is then m - 1 and f is 0.
    size_t hi = std::min(lo + 1, m - 1);
    double f = h - static_cast<double>(lo);
    return (1.0 - f) * v[lo] + f * v[hi];
}

std::optional<double> percentile(const std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    // Sorting a copy leaves the caller's per-cell vectors in their row-major order.
    std::vector<double> copy = v;
    if (!sort_sample(copy)) return std::nullopt;
    return quantile_sorted(copy, 0.95);
}

std::vector<double> col_corr_flat(const std::vector<double>& a, const std::vector<double>& b, size_t rows,
                                  size_t cols) {
    std::vector<double> out(cols, 0.0);
    std::vector<double> ca(rows), cb(rows);
    for (size_t j = 0; j < cols; ++j) {
        for (size_t i = 0; i < rows; ++i) {
            // Element (i, j) of a row-major matrix sits at i*cols + j, so a and b must each hold
            // rows*cols values.
            ca[i] = a[i * cols + j];
            cb[i] = b[i * cols + j];
        }
        out[j] = population_corr(ca, cb);
    }
    return out;
}

Result<Features> compute_corr_diff_features(const View2<double>& large, const View2<double>& small, uint64_t ratio) {
    // Caller input, so a TypeError (an empty array has no layout to speak of).
    const auto contiguous = [](const View2<double>& v) { return v.rows == 0 || v.cols == 0 || v.c_contiguous(); };
    // Empty arrays pass this check, so the shape checks below report them as value errors instead.
    if (!contiguous(large)) return type_error("large_corr must be C-contiguous");
    if (!contiguous(small)) return type_error("small_corr must be C-contiguous");
    // Shapes are checked up front: an empty or non-square small_corr, a zero ratio or a large_corr too
    // small for its blocks would otherwise read outside the arrays or quantiles of empty samples.
    const size_t n = small.rows;
    if (n == 0) return value_error("small_corr不能为空，got shape " + shape_text(small));
    if (small.cols != n) return value_error("small_corr必须是n×n的方阵，got shape " + shape_text(small));
    if (ratio == 0) return value_error("ratio必须大于0");
    const size_t r = static_cast<size_t>(ratio);
    size_t side = 0;
    // side = n*r is the extent of large_corr that the blocks cover; extra rows or columns beyond
    // it are never read. For example, n = 3 and ratio = 4 give side 12, so a 13 x 13 large_corr
    // passes and its last row and column are ignored.
    if (ratio > std::numeric_limits<size_t>::max() || __builtin_mul_overflow(n, r, &side) || large.rows < side ||
        large.cols < side)
        return value_error("large_corr至少需要" + std::to_string(n) + "×ratio行和列，got shape " + shape_text(large));

    // These run before the allocations below; the products match buffer sizes, with {side, r}
    // giving block_row's n*r*r values and {n, n, r} giving diag's.
    QV_TRY_STATUS(statistics::check_doubles({n, n, 16}));
    QV_TRY_STATUS(statistics::check_doubles({side, r}));
    QV_TRY_STATUS(statistics::check_doubles({n, n, r}));
    const size_t N = n * n;
    const size_t rr = r * r;
    const double rrd = static_cast<double>(rr);
    const double rd = static_cast<double>(r);
    const double* S = small.data;
    // The stride is large.cols, which is valid because C-contiguity was checked above.
    const auto L = [&](size_t row, size_t col) { return large.data[row * large.cols + col]; };

    std::vector<Cell> cells(N);
    // diag keeps the r diagonal values of each block, with cell k at k*r. block_row holds one
    // block row: block J's r*r values at J*rr, row-major inside the block. It is reused for every
    // I.
    std::vector<double> diag(N * r);
    std::vector<double> block_row(n * rr);

    // Block pass: one block row at a time, every per-cell sum and extreme in one walk.
    for (size_t I = 0; I < n; ++I) {
        // Looping a outside J and b walks each row of large_corr left to right, so memory is read
        // in order.
        for (size_t a = 0; a < r; ++a) {
            for (size_t J = 0; J < n; ++J) {
                Cell& c = cells[I * n + J];
                for (size_t b = 0; b < r; ++b) {
                    double v = L(I * r + a, J * r + b);
                    c.sum += v;
                    c.sumsq += v * v;
                    c.sumcube += v * v * v;
                    if (v > c.max) c.max = v;
                    if (v < c.min) c.min = v;
                    if (std::fabs(v) > c.absmax) c.absmax = std::fabs(v);
                    c.sign_sum += v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
                    // a == b picks the block's own diagonal, off-diagonal blocks included.
                    if (a == b) diag[(I * n + J) * r + a] = v;
                    block_row[J * rr + a * r + b] = v;
                }
            }
        }
        std::vector<double> sample(rr);
        for (size_t J = 0; J < n; ++J) {
            Cell& c = cells[I * n + J];
            const double* vals = block_row.data() + J * rr;
            double mean = c.sum / rrd;
            // E[v^2] - mean^2 can dip below zero through rounding, hence the clamp on the next
            // line.
            double var = c.sumsq / rrd - mean * mean;
            double sd = var > 0.0 ? std::sqrt(var) : 0.0;
            // Example with r = 2 and values {0, 0, 0, 1}: mean 0.25, var 0.1875, sd about 0.433,
            // threshold about 0.683, so above = 1.
            if (sd > kTiny) {
                for (size_t k = 0; k < rr; ++k) c.above += vals[k] > mean + sd;
            }
            sample.assign(vals, vals + rr);
            // Only blocks of more than 32 values can fail here; smaller ones go through the
            // insertion sort, which returns true even when a NaN is present.
            if (!sort_sample(sample))
                return value_error("large_corr的块(" + std::to_string(I) + ", " + std::to_string(J) +
                                   ")含有NaN，无法计算分位数");
            // For sorted {0, 0, 0, 1}: Q(0.75) has h = 2.25 and gives 0.25, while Q(0.25) gives 0,
            // so iqr = 0.25.
            c.iqr = quantile_sorted(sample, 0.75) - quantile_sorted(sample, 0.25);
        }
    }

    // Cell pass: moments, diagonal mean and the trend along the block's own diagonal.
    const double centre = (rd - 1.0) / 2.0;
    // var_pos is the population variance of positions 0..r-1 around their mean centre; r = 3 gives
    // centre 1 and var_pos 2/3, while r = 1 gives 0 and forces every trend to 0.
    double var_pos = 0.0;
    for (size_t a = 0; a < r; ++a) var_pos += (static_cast<double>(a) - centre) * (static_cast<double>(a) - centre);
    var_pos /= rd;
    for (size_t k = 0; k < N; ++k) {
        Cell& c = cells[k];
        c.mean = c.sum / rrd;
        double var = c.sumsq / rrd - c.mean * c.mean;
        c.std = var > 0.0 ? std::sqrt(var) : 0.0;
        if (c.std > kTiny) {
            double m = c.mean;
            // Third central moment expanded as E[v^3] - 3m E[v^2] + 2m^3, divided by std^3; skew
            // stays 0 for near-constant blocks.
            c.skew = (c.sumcube / rrd - 3.0 * m * (c.sumsq / rrd) + 2.0 * (m * m * m)) / (c.std * c.std * c.std);
        }
        const double* g = diag.data() + k * r;
        double gsum = 0.0;
        for (size_t a = 0; a < r; ++a) gsum += g[a];
        c.diag_mean = gsum / rd;
        double var_g = 0.0, cov = 0.0;
        for (size_t a = 0; a < r; ++a) {
            var_g += (g[a] - c.diag_mean) * (g[a] - c.diag_mean);
            cov += (static_cast<double>(a) - centre) * (g[a] - c.diag_mean);
        }
        var_g /= rd;
        // Population correlation of diagonal position against diagonal value, in [-1, 1]; a
        // constant diagonal gives 0.
        c.trend = (var_pos <= 0.0 || var_g <= 0.0) ? 0.0 : (cov / rd) / (std::sqrt(var_pos) * std::sqrt(var_g));
    }

    // Comparison pass over the cells in row-major order.
    const double Nd = static_cast<double>(N);
    const size_t e = n / 8;
    std::vector<double> absd(N), stdv(N), range(N), trend(N), rel(N), abs_skew(N), absmax(N);
    double sum_absd = 0, sum_d2 = 0, max_absd = 0, max_std = 0, max_range = 0;
    double n_absd_big = 0, n_absd_small = 0, sum_std = 0, sum_range = 0, sum_iqr = 0;
    double n_max_big = 0, n_min_big = 0, n_max_wins = 0, sum_ratio = 0;
    double sum_trend = 0, n_trend_up = 0, n_trend_down = 0, sum_sc = 0, n_sc_low = 0, sum_absd_std = 0;
    double n_pos = 0, n_neg = 0, sum_pos = 0, sum_neg_abs = 0;
    double edge_sum = 0, edge_n = 0, centre_sum = 0, centre_n = 0, sum_absrel = 0, n_rel_big = 0;
    for (size_t I = 0; I < n; ++I) {
        for (size_t J = 0; J < n; ++J) {
            const size_t k = I * n + J;
            const Cell& c = cells[k];
            const double s = S[k];
            const double d = c.mean - s, ad = std::fabs(d);
            const double rg = c.max - c.min;
            // 1 when every value in the block has the same sign; 0 when positive and negative
            // values balance.
            const double sc = std::fabs(c.sign_sum) / rrd;
            absd[k] = ad;
            stdv[k] = c.std;
            range[k] = rg;
            trend[k] = c.trend;
            // Adding 0.1 keeps a zero cell finite: s = 0 and d = 0.05 give 0.5.
            rel[k] = d / (std::fabs(s) + 0.1);
            abs_skew[k] = std::fabs(c.skew);
            absmax[k] = c.absmax;
            sum_absd += ad;
            sum_d2 += d * d;
            if (ad > max_absd) max_absd = ad;
            n_absd_big += ad > 0.1;
            n_absd_small += ad < 0.01;
            sum_std += c.std;
            if (c.std > max_std) max_std = c.std;
            sum_range += rg;
            if (rg > max_range) max_range = rg;
            sum_iqr += c.iqr;
            n_max_big += std::fabs(c.max) > 0.5;
            n_min_big += std::fabs(c.min) > 0.5;
            n_max_wins += std::fabs(c.max) > std::fabs(c.min);
            // 1e-8 keeps a zero minimum from dividing by zero.
            sum_ratio += std::fabs(c.max) / (std::fabs(c.min) + 1e-8);
            sum_trend += c.trend;
            n_trend_up += c.trend > 0.2;
            n_trend_down += c.trend < -0.2;
            sum_sc += sc;
            n_sc_low += sc < 0.6;
            sum_absd_std += ad * c.std;
            // A difference of exactly 0 counts as neither positive nor negative.
            if (d > 0) {
                n_pos += 1;
                sum_pos += d;
            } else if (d < 0) {
                n_neg += 1;
                sum_neg_abs += ad;
            }
            const bool central = e <= I && I < n - e && e <= J && J < n - e;
            if (central) {
                centre_sum += ad;
                centre_n += 1;
            } else {
                edge_sum += ad;
                edge_n += 1;
            }
            sum_absrel += std::fabs(rel[k]);
            n_rel_big += std::fabs(rel[k]) > 0.5;
        }
    }
    // These matrix-wide 95th percentiles are thresholds for per-stock rows 2, 10 and 11; the
    // vectors are non-empty because n >= 1.
    const auto p_skew = percentile(abs_skew);
    if (!p_skew) return value_error("块偏度含有NaN，无法计算95%分位数");
    const auto p_abs = percentile(absmax);
    if (!p_abs) return value_error("块绝对值最大值含有NaN，无法计算95%分位数");

    Features out;
    out.n = n;
    std::vector<double>& f = out.matrix;
    f.assign(kMatrixFeatures, 0.0);
    const double mean_absd = sum_absd / Nd;
    f[0] = mean_absd;
    // Because |d|^2 = d^2, this is the population spread of |d|.
    f[1] = std::sqrt(sum_d2 / Nd - mean_absd * mean_absd);
    f[2] = max_absd;
    f[3] = n_absd_big / Nd;
    f[4] = n_absd_small / Nd;
    f[5] = sum_std / Nd;
    f[6] = max_std;
    f[7] = sum_range / Nd;
    f[8] = max_range;
    f[9] = sum_iqr / Nd;
    f[10] = n_max_big / Nd;
    f[11] = n_min_big / Nd;
    f[12] = n_max_wins / Nd;
    f[13] = sum_ratio / Nd;
    f[14] = sum_trend / Nd;
    f[15] = population_std(trend);
    f[16] = n_trend_up / Nd;
    f[17] = n_trend_down / Nd;
    f[18] = 1.0;
    f[19] = sum_sc / Nd;
    f[20] = n_sc_low / Nd;
    f[21] = population_corr(absd, stdv);
    f[22] = population_corr(absd, range);
    f[23] = sum_absd_std / Nd;
    f[24] = n_pos / Nd;
    f[25] = n_neg / Nd;
    f[26] = f[24] - f[25];
    // Mean positive difference minus mean negative magnitude, taken only when both signs occur.
    f[27] = (n_pos > 0 && n_neg > 0) ? sum_pos / n_pos - sum_neg_abs / n_neg : 0.0;
    f[31] = edge_n > 0 ? edge_sum / edge_n : 0.0;
    f[32] = centre_n > 0 ? centre_sum / centre_n : 0.0;
    f[33] = f[31] / (f[32] + 1e-8);
    f[34] = sum_absrel / Nd;
    f[35] = population_std(rel);
    f[36] = n_rel_big / Nd;

    // Per stock i: column i of the cell grid.
    std::vector<double> means(N);
    // Copied into a vector because col_corr_flat takes vectors.
    std::vector<double> small_flat(S, S + N);
    for (size_t k = 0; k < N; ++k) means[k] = cells[k].mean;
    // Entry i correlates, down column i, the block means with small_corr's values.
    const std::vector<double> corr_mean = col_corr_flat(means, small_flat, n, n);
    const std::vector<double> corr_std = col_corr_flat(stdv, small_flat, n, n);
    const double nd = static_cast<double>(n);
    // segs is at least 2. Each segment has len = n / segs values and the last n % segs values are
    // left out; for example, n = 10 and r = 3 give three segments of 3 that use column[0..8].
    const size_t segs = std::max<size_t>(r, 2);
    out.per_stock.assign(n * kStockFeatures, 0.0);
    std::vector<double> column(n), col_absmax(n);
    for (size_t i = 0; i < n; ++i) {
        double* row = out.per_stock.data() + i * kStockFeatures;
        double sum_gap = 0, n_skew = 0, n_weak = 0, n_strong = 0, sum_s_big = 0, n_abs_big = 0, above = 0;
        for (size_t k = 0; k < n; ++k) {
            // Column i of the grid: cell (k, i) for every block row k.
            const Cell& c = cells[k * n + i];
            const double s = S[k * n + i];
            column[k] = s;
            col_absmax[k] = c.absmax;
            sum_gap += std::fabs(c.mean - s);
            // Counts cells at or above the matrix-wide 95th percentile of |skew|.
            n_skew += std::fabs(c.skew) >= *p_skew;
            n_weak += std::fabs(s) < 0.05;
            n_strong += std::fabs(s) > 0.3;
            if (c.absmax >= *p_abs) {
                sum_s_big += s;
                n_abs_big += 1;
            }
            above += static_cast<double>(c.above);
        }
        const Cell& self = cells[i * n + i];
        // The cell mirrored in row i, at column n - 1 - i.
        const Cell& anti = cells[i * n + (n - 1 - i)];
        const double s_self = S[i * n + i];
        row[0] = corr_mean[i];
        row[1] = sum_gap / nd;
        row[2] = n_skew;
        row[3] = corr_std[i];
        row[4] = std::fabs(self.diag_mean - s_self);
        // +0.0 counts as positive and -0.0 as negative; NaN matches nothing.
        const auto sign = [](double v) { return std::signbit(v) ? -1 : 1; };
        row[5] = (!std::isnan(self.diag_mean) && !std::isnan(s_self) && sign(self.diag_mean) == sign(s_self)) ? 1.0 : 0.0;
        row[6] = std::fabs(anti.diag_mean - S[i * n + (n - 1 - i)]);
        row[7] = n_weak / nd;
        row[8] = n_strong / nd;
        row[9] = population_std(col_absmax);
        row[10] = n_abs_big > 0 ? sum_s_big / n_abs_big : 0.0;
        row[11] = n_abs_big;
        std::vector<double> sorted = column;
        // Only a column of more than 32 values containing NaN makes the sort fail.
        if (!sort_sample(sorted))
            return value_error("small_corr的第" + std::to_string(i) + "列含有NaN，无法计算分位数");
        row[12] = quantile_sorted(sorted, 0.75) - quantile_sorted(sorted, 0.25);
        row[13] = 0.0;
        // Divides by every value in the column's n blocks, giving the share above each block's
        // mean + sd.
        row[14] = above / nd / rrd;
        // Trend of the column's segment means over the segment positions.
        if (segs <= n) {
            const size_t len = n / segs;
            const double md = static_cast<double>(segs);
            std::vector<double> y(segs);
            for (size_t s = 0; s < segs; ++s) {
                double sum = 0.0;
                for (size_t k = s * len; k < s * len + len; ++k) sum += column[k];
                y[s] = sum / static_cast<double>(len);
            }
            double sbar = 0.0, ybar = 0.0;
            for (size_t s = 0; s < segs; ++s) {
                sbar += static_cast<double>(s);
                ybar += y[s];
            }
            sbar /= md;
            ybar /= md;
            double sxy = 0.0, sxx = 0.0, syy = 0.0;
            for (size_t s = 0; s < segs; ++s) {
                double ds = static_cast<double>(s) - sbar, dy = y[s] - ybar;
                sxy += ds * dy;
                sxx += ds * ds;
                syy += dy * dy;
            }
            // sxx is positive because segs >= 2, so only a flat sequence of segment means needs
            // the guard.
            row[15] = (syy / md > 0.0) ? (sxy / md) / (std::sqrt(sxx / md) * std::sqrt(syy / md)) : 0.0;
        }
    }
    return out;
}

}  // namespace qv::corr_diff
