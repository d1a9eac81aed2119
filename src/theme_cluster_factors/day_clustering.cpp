/*
 * Clusters one day's stocks and summarises each cluster. cluster_rows keeps only rows whose values
 * are all finite, copies them into features, standardises them and runs kmeans_best. It then
 * writes each fit label back to the stock's original row and hands the raw features with those
 * labels to compute_cluster_stats. That function sums columns per cluster in one pass, then turns
 * the sums into means and a sample deviation.
 */
#include "theme_cluster_factors/day_clustering.hpp"

#include <algorithm>
#include <cmath>

namespace qv::theme {

ClusterStats compute_cluster_stats(const Matrix& x, std::span<const uint64_t> labels, size_t n_clusters) {
    ClusterStats s;
    for (auto* v : {&s.count, &s.mean_daily_return, &s.std_daily_return, &s.sum_log_total_amt, &s.mean_act_buy_ratio,
                    &s.mean_intraday_vol})
        v->assign(n_clusters, 0.0);
    std::vector<std::vector<double>> returns(n_clusters);
    for (size_t r = 0; r < x.rows; ++r) {
        const uint64_t l = labels[r];
        if (l >= n_clusters) continue;
        const double* row = x.row(r);
        // count takes every member, finite or not, so a mean divides the finite values by all
        // members: returns {0.01, NaN, 0.03} give 0.04 / 3.
        s.count[l] += 1.0;
        if (std::isfinite(row[0])) {
            returns[l].push_back(row[0]);
            s.mean_daily_return[l] += row[0];
        }
        if (std::isfinite(row[2])) s.sum_log_total_amt[l] += row[2];
        if (std::isfinite(row[3])) s.mean_act_buy_ratio[l] += row[3];
        if (std::isfinite(row[1])) s.mean_intraday_vol[l] += row[1];
    }
    for (size_t c = 0; c < n_clusters; ++c) {
        if (s.count[c] > 0) {
            s.mean_daily_return[c] /= s.count[c];
            s.mean_act_buy_ratio[c] /= s.count[c];
            s.mean_intraday_vol[c] /= s.count[c];
        }
        const auto& rs = returns[c];
        // Fewer than two finite returns leave the deviation at 0; the divisor is n - 1.
        if (rs.size() >= 2) {
            double ss = 0.0;
            for (double v : rs) ss += (v - s.mean_daily_return[c]) * (v - s.mean_daily_return[c]);
            s.std_daily_return[c] = std::sqrt(ss / static_cast<double>(rs.size() - 1));
        }
    }
    return s;
}

DayClustering cluster_rows(const Matrix& x, uint64_t k, const std::vector<double>* warm) {
    const size_t n = x.rows, d = x.cols;
    DayClustering out;
    out.labels.assign(n, kExcluded);
    for (size_t i = 0; i < n; ++i) {
        const double* row = x.row(i);
        if (std::all_of(row, row + d, [](double v) { return std::isfinite(v); })) out.valid_indices.push_back(i);
    }
    const size_t n_valid = out.valid_indices.size();
    out.features = Matrix(n_valid, d);
    if (n_valid == 0) {
        out.centers = Matrix(1, d, 0.0);
        return out;
    }
    for (size_t j = 0; j < n_valid; ++j) std::copy_n(x.row(out.valid_indices[j]), d, out.features.row(j));
    const auto z = zscore_standardize(out.features.span(), n_valid, d, kDayRule.std_floor);
    // Example: k = 5 with 3 valid rows gives 3, and k = 0 gives 1.
    const size_t k_eff = std::max<size_t>(std::min<uint64_t>(k, n_valid), 1);
    auto fit = kmeans_best(z, n_valid, d, k_eff, kDayRule, warm);
    for (size_t j = 0; j < n_valid; ++j) out.labels[out.valid_indices[j]] = fit.labels[j];
    // The stats come from the raw rows, while centers stay in standardised units.
    out.stats = compute_cluster_stats(out.features, fit.labels, k_eff);
    out.centers = Matrix(k_eff, d, std::move(fit.centers));
    out.k = k_eff;
    return out;
}

}  // namespace qv::theme
