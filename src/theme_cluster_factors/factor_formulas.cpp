/*
 * Fills one row of theme factors per stock from a window of day clusterings. theme_factor_block
 * gets each day's labels from theme_labels and regroups that day's raw features by them in
 * day_themes, so every statistic below is per theme number rather than per cluster. A per-stock
 * loop fills the window columns, the last day's theme columns and the switch columns. After that
 * loop, return_ranks, center_distances and micro_deviations fill the columns that need every
 * member of a theme at once. Any column left unwritten stays NaN.
 */
#include "theme_cluster_factors/factor_formulas.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace qv::theme {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// These are the positions of the 16 theme columns inside a row; the micro columns start at
// kThemeFactorCount.
enum Col : size_t {
    kReturnMean,
    kYesterdayReturn,
    kReturnTrend,
    kSize,
    kAmount,
    kReturn,
    kActBuyRatio,
    kReturnRank,
    kDistanceToCenter,
    kSwitchDirection,
    kSwitchStrength,
    kEntropy,
    kHeat,
    kPersistence,
    kDiffusion,
    kLeaderStability,
};

struct DayThemes {
    size_t count = 1;  // K_t: 1 + the largest theme label of the day (1 when every stock is excluded)
    ClusterStats stats;
};

// Example: labels {0, 3, kExcluded} give count 4, and themes 1 and 2 get zero counts. The labels
// passed on follow valid_indices, matching the rows of day.features.
DayThemes day_themes(const DayClustering& day, const std::vector<uint64_t>& t) {
    DayThemes out;
    uint64_t top = 0;
    bool any = false;
    for (uint64_t l : t)
        if (l != kExcluded) {
            top = any ? std::max(top, l) : l;
            any = true;
        }
    out.count = any ? static_cast<size_t>(top) + 1 : 1;
    std::vector<uint64_t> labels(day.valid_indices.size());
    for (size_t r = 0; r < labels.size(); ++r) labels[r] = t[day.valid_indices[r]];
    out.stats = compute_cluster_stats(day.features, labels, out.count);
    return out;
}

// Columns 0 to 2: the stock's theme return over the window, its value yesterday and its trend.
void window_returns(const std::vector<std::vector<uint64_t>>& t, const std::vector<DayThemes>& th, size_t s0,
                    size_t n_days, size_t i, double* row) {
    // The trend is the least-squares slope of the theme return against the day offset d - s0, over
    // the days the stock has a theme. Example: 0.01 at offset 0 and 0.03 at offset 2 give p = 2
    // and den = 2·4 - 2² = 4, so the slope is (2·0.06 - 2·0.04) / 4 = 0.01.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    size_t p = 0;
    for (size_t d = s0; d < n_days; ++d) {
        const uint64_t l = t[d][i];
        if (l == kExcluded || l >= th[d].count) continue;
        const double x = static_cast<double>(d - s0), y = th[d].stats.mean_daily_return[l];
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        ++p;
    }
    if (p > 0) row[kReturnMean] = sy / static_cast<double>(p);
    if (p >= 2) {
        const double pd = static_cast<double>(p);
        const double den = pd * sxx - sx * sx;
        row[kReturnTrend] = std::abs(den) < 1e-15 ? kNaN : (pd * sxy - sx * sy) / den;
    }
    // Yesterday's value is written only when day n_days - 2 lies inside the window.
    if (n_days >= 2 && n_days - 2 >= s0) {
        const size_t prev = n_days - 2;
        const uint64_t l = t[prev][i];
        if (l != kExcluded && l < th[prev].count) row[kYesterdayReturn] = th[prev].stats.mean_daily_return[l];
    }
}

// Returns the Shannon entropy in nats of the stock's theme labels over the window's days, skipping
// excluded days. Labels {2, 2, 5, 5} give ln 2 ≈ 0.693, and no labelled day gives NaN. scratch is
// reused across stocks.
double window_entropy(const std::vector<std::vector<uint64_t>>& t, size_t s0, size_t n_days, size_t i,
                      std::vector<uint64_t>& scratch) {
    scratch.clear();
    for (size_t d = s0; d < n_days; ++d)
        if (t[d][i] != kExcluded) scratch.push_back(t[d][i]);
    if (scratch.empty()) return kNaN;
    std::sort(scratch.begin(), scratch.end());
    const double n = static_cast<double>(scratch.size());
    double h = 0.0;
    for (size_t a = 0; a < scratch.size();) {
        size_t b = a;
        while (b < scratch.size() && scratch[b] == scratch[a]) ++b;
        const double p = static_cast<double>(b - a) / n;
        h -= p * std::log(p + 1e-10);
        a = b;
    }
    return h;
}

// Columns 12 to 15: how the theme's turnover compares with its recent history, and its growth.
void theme_activity(const std::vector<DayThemes>& th, size_t n_days, uint64_t lookback, uint64_t l, double* row) {
    const size_t last = n_days - 1;
    const auto& s_last = th[last].stats;
    const double amount = s_last.sum_log_total_amt[l];
    // The history is the h = min(lookback, last) days before the last day, keeping only days on
    // which theme number l exists.
    const size_t h = static_cast<size_t>(std::min<uint64_t>(lookback, last));
    std::vector<double> hist;
    for (size_t d = last - h; d < last; ++d)
        if (l < th[d].count) hist.push_back(th[d].stats.sum_log_total_amt[l]);
    const size_t g = hist.size();
    double mu = 0.0;
    for (double v : hist) mu += v;
    if (g > 0) mu /= static_cast<double>(g);
    // Heat compares today's summed log amount with the history mean: 30 against {10, 20} gives 30
    // / 15 = 2, and no history gives 1.
    row[kHeat] = g >= 1 ? amount / (mu + 1e-10) : 1.0;
    double persistence = 0.0;
    // Persistence is the lag-1 autocorrelation of the history, computed only from three values up;
    // a flat series gives 0.
    if (g >= 3) {
        double num = 0.0, den = 0.0;
        for (size_t q = 1; q < g; ++q) num += (hist[q - 1] - mu) * (hist[q] - mu);
        for (size_t q = 0; q < g; ++q) den += (hist[q] - mu) * (hist[q] - mu);
        persistence = std::abs(den) < 1e-15 ? 0.0 : num / den;
    }
    row[kPersistence] = persistence;
    double diffusion = 0.0;
    if (n_days >= 2 && l < th[last - 1].count) {
        const double before = th[last - 1].stats.count[l];
        // Diffusion is the relative change of the theme's member count from the day before: 10
        // members after 8 gives 0.25.
        diffusion = (s_last.count[l] - before) / (before + 1e-10);
    }
    row[kDiffusion] = diffusion;
    row[kLeaderStability] = s_last.count[l] / 4000.0;
}

// Column 7: the rank of each member's last-day return inside its theme.
void return_ranks(const Matrix& f_last, const std::vector<uint64_t>& t_last, size_t n_themes, size_t width,
                  std::vector<double>& out) {
    // The ranks use return column 0 of the last day's feature rows, grouped by each stock's
    // last-day theme.
    std::vector<std::vector<size_t>> members(n_themes);
    for (size_t j = 0; j < t_last.size(); ++j)
        if (t_last[j] < n_themes) members[t_last[j]].push_back(j);
    for (const auto& mem : members) {
        // A lone member gets 0.5 even when its return is not finite.
        if (mem.size() == 1) {
            out[mem[0] * width + kReturnRank] = 0.5;
            continue;
        }
        std::vector<size_t> finite;
        for (size_t j : mem)
            if (std::isfinite(f_last(j, 0))) finite.push_back(j);
        // Finite returns sort ascending, with ties keeping stock order, and each gets rank q /
        // (max(count, 2) - 1). Returns {0.02, -0.01, 0.05} get 0.5, 0 and 1. A single finite value
        // among several members gets 0, and non-finite members stay NaN.
        std::stable_sort(finite.begin(), finite.end(),
                         [&](size_t a, size_t b) { return f_last(a, 0) < f_last(b, 0); });
        const double denom = static_cast<double>(std::max<size_t>(finite.size(), 2) - 1);
        for (size_t q = 0; q < finite.size(); ++q) out[finite[q] * width + kReturnRank] = static_cast<double>(q) / denom;
    }
}

// Column 8: distance of the stock's standardised last-day row to the centre its theme label names.
void center_distances(const Matrix& f_last, const DayClustering& r_last, const std::vector<uint64_t>& t_last,
                      size_t n_themes, size_t n_stocks, size_t width, std::vector<double>& out) {
    // All stocks' last-day rows are standardised with the same function and floor as the day
    // clustering.
    const size_t d = f_last.cols;
    const auto z = zscore_standardize(std::span<const double>(f_last.v.data(), n_stocks * d), n_stocks, d,
                                      kDayRule.std_floor);
    const size_t cols = std::min(d, r_last.centers.cols);
    for (size_t j = 0; j < n_stocks; ++j) {
        const uint64_t l = t_last[j];
        // Only labels that name an existing centre row of the last day are measured. Only the
        // first min(d, centre width) columns count, and any non-finite standardised value gives
        // NaN.
        if (l == kExcluded || l >= n_themes || l >= r_last.k) continue;
        const double* zr = z.data() + j * d;
        const double* c = r_last.centers.row(l);
        double s = 0.0;
        bool finite = true;
        for (size_t q = 0; q < cols; ++q) {
            if (!std::isfinite(zr[q])) {
                finite = false;
                break;
            }
            s += (zr[q] - c[q]) * (zr[q] - c[q]);
        }
        out[j * width + kDistanceToCenter] = finite ? std::sqrt(s) : kNaN;
    }
}

// Columns 16 + 2c and 17 + 2c: the stock's micro metric against its theme's mean, today and its change.
void micro_deviations(const FactorInputs& in, const std::vector<std::vector<uint64_t>>& t, size_t n_themes,
                      size_t width, std::vector<double>& out) {
    const size_t n_days = in.days.size();
    const auto& t_last = t[n_days - 1];
    const Matrix& cur = *in.micro_last;
    const Matrix* old = n_days >= 2 ? in.micro_prev : nullptr;
    const size_t rows = std::min(in.n_stocks, cur.rows);
    const size_t old_rows = old != nullptr ? std::min(rows, old->rows) : 0;
    std::vector<double> mean_t(n_themes), mean_y(n_themes), cnt(n_themes);
    for (size_t c = 0; c < in.m; ++c) {
        std::fill(mean_t.begin(), mean_t.end(), 0.0);
        std::fill(cnt.begin(), cnt.end(), 0.0);
        for (size_t j = 0; j < rows; ++j)
            if (t_last[j] < n_themes && std::isfinite(cur(j, c))) {
                mean_t[t_last[j]] += cur(j, c);
                cnt[t_last[j]] += 1.0;
            }
        for (size_t l = 0; l < n_themes; ++l) mean_t[l] = cnt[l] > 0 ? mean_t[l] / cnt[l] : kNaN;
        if (old != nullptr) {
            const auto& t_prev = t[n_days - 2];
            std::fill(mean_y.begin(), mean_y.end(), 0.0);
            std::fill(cnt.begin(), cnt.end(), 0.0);
            for (size_t j = 0; j < old_rows; ++j)
                if (t_prev[j] < n_themes && std::isfinite((*old)(j, c))) {
                    mean_y[t_prev[j]] += (*old)(j, c);
                    cnt[t_prev[j]] += 1.0;
                }
            for (size_t l = 0; l < n_themes; ++l) mean_y[l] = cnt[l] > 0 ? mean_y[l] / cnt[l] : kNaN;
        }
        for (size_t j = 0; j < rows; ++j) {
            const uint64_t l = t_last[j];
            if (l >= n_themes || !std::isfinite(cur(j, c)) || !std::isfinite(mean_t[l])) continue;
            // Example: today's 0.3 against a theme mean of 0.1 gives 0.2; yesterday's 0.5 against
            // 0.4 gives 0.1, so the change is 0.1.
            const double dev = cur(j, c) - mean_t[l];
            out[j * width + kThemeFactorCount + 2 * c] = dev;
            if (old == nullptr) continue;
            const uint64_t b = t[n_days - 2][j];
            if (b < n_themes && j < old_rows && std::isfinite((*old)(j, c)) && std::isfinite(mean_y[b]))
                out[j * width + kThemeFactorCount + 2 * c + 1] = dev - ((*old)(j, c) - mean_y[b]);
        }
    }
}

}  // namespace

std::vector<double> theme_factor_block(const FactorInputs& in, const AlignParams& p) {
    const size_t n = in.n_stocks, n_days = in.days.size();
    const size_t width = block_width(in.m);
    std::vector<double> out(n * width, kNaN);
    // With no days every value stays NaN.
    if (n_days == 0) return out;
    const auto t = theme_labels(in.days, n, p);
    std::vector<DayThemes> th(n_days);
    for (size_t d = 0; d < n_days; ++d) th[d] = day_themes(in.days[d], t[d]);

    const size_t last = n_days - 1;
    const uint64_t lb = in.lookback;
    // The window covers the last lookback days. n_days 10 with lookback 5 gives s0 = 5, and
    // lookback 20 gives 0. Lookback 0 gives an empty window, whose columns stay NaN.
    const size_t s0 = lb == 0 ? n_days : (n_days >= lb ? n_days - static_cast<size_t>(lb) : 0);
    const auto& t_last = t[last];
    const auto& s_last = th[last].stats;
    const size_t k_last = th[last].count;
    std::vector<uint64_t> scratch;
    for (size_t i = 0; i < n; ++i) {
        double* row = out.data() + i * width;
        window_returns(t, th, s0, n_days, i, row);
        row[kEntropy] = window_entropy(t, s0, n_days, i, scratch);
        const uint64_t l = t_last[i];
        // Today's theme columns need a theme label on the last day.
        if (l != kExcluded && l < k_last) {
            row[kSize] = s_last.count[l];
            row[kAmount] = s_last.sum_log_total_amt[l];
            row[kReturn] = s_last.mean_daily_return[l];
            row[kActBuyRatio] = s_last.mean_act_buy_ratio[l];
            theme_activity(th, n_days, lb, l, row);
        }
        if (n_days >= 2) {
            const uint64_t b = t[last - 1][i];
            // Keeping the same number gives 0 in both switch columns. Otherwise they hold today's
            // theme return and summed amount minus those of yesterday's theme.
            if (l != kExcluded && b != kExcluded) {
                if (l == b) {
                    row[kSwitchDirection] = 0.0;
                    row[kSwitchStrength] = 0.0;
                } else if (l < k_last && b < th[last - 1].count) {
                    const auto& s_prev = th[last - 1].stats;
                    row[kSwitchDirection] = s_last.mean_daily_return[l] - s_prev.mean_daily_return[b];
                    row[kSwitchStrength] = s_last.sum_log_total_amt[l] - s_prev.sum_log_total_amt[b];
                }
            }
        }
    }
    // These group the whole block by theme, so they run after the per-stock loop.
    return_ranks(*in.features_last, t_last, k_last, width, out);
    center_distances(*in.features_last, in.days[last], t_last, k_last, n, width, out);
    if (in.m > 0) micro_deviations(in, t, k_last, width, out);
    return out;
}

}  // namespace qv::theme
