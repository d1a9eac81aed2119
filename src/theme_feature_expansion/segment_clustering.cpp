/*
 * Forms the themes of one segment. Stocks whose summary row is entirely finite are z-scored and
 * clustered, and every clustered stock then gets its distance to each centre. Each theme gets
 * member means, mean paths, return dispersion, skew, leader gap, up ratio and share of total
 * amount. rank_percentile finally places each member's return, flow and buy ratio within its
 * theme. Labels, ranks and distances are indexed by stock; the statistics are indexed by theme.
 */
#include "theme_feature_expansion/segment_clustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "theme_cluster_factors/kmeans.hpp"

namespace qv::theme {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::vector<double> rank_percentile(std::span<const double> values, std::span<const uint64_t> labels,
                                    size_t n_clusters) {
    const size_t n = values.size();
    std::vector<double> out(n, kNaN);
    std::vector<std::vector<size_t>> lists(n_clusters);
    for (size_t i = 0; i < n; ++i)
        if (labels[i] < n_clusters && std::isfinite(values[i])) lists[labels[i]].push_back(i);
    for (auto& l : lists) {
        // Lists are filled in ascending stock index, so the stable sort keeps equal values in
        // stock order; three members valued 5, 1, 3 get ranks 1, 0 and 0.5.
        std::stable_sort(l.begin(), l.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
        if (l.size() == 1) out[l[0]] = 0.5;
        if (l.size() >= 2)
            for (size_t j = 0; j < l.size(); ++j)
                out[l[j]] = static_cast<double>(j) / static_cast<double>(l.size() - 1);
    }
    return out;
}

ClusterDayResult cluster_segment_day(const SegmentDayFeatures& f, uint64_t k) {
    const size_t n = f.n_stocks, d = f.summary_dim, np = f.n_path;
    ClusterDayResult r;
    r.labels.assign(n, kExcluded);
    std::vector<size_t> valid;
    for (size_t s = 0; s < n; ++s) {
        const double* row = f.summary.data() + s * d;
        if (std::all_of(row, row + d, [](double v) { return std::isfinite(v); })) valid.push_back(s);
    }
    // With no valid stock, every label stays kExcluded and n_clusters stays 0. The ranks are all
    // NaN, and the per-theme vectors and distances stay empty.
    if (valid.empty()) {
        for (auto* v : {&r.ret_rank, &r.flow_rank, &r.buy_ratio_rank}) v->assign(n, kNaN);
        return r;
    }
    const size_t nv = valid.size();
    std::vector<double> x(nv * d);
    for (size_t j = 0; j < nv; ++j) std::copy_n(f.summary.data() + valid[j] * d, d, x.data() + j * d);
    const auto z = zscore_standardize(x, nv, d, kSegmentRule.std_floor);
    // k_eff lies in 1..nv: k = 0 gives 1, and k = 30 with 12 valid stocks gives 12.
    const size_t k_eff = std::max<size_t>(1, std::min<uint64_t>(k, nv));
    auto fit = kmeans_best(z, nv, d, k_eff, kSegmentRule);
    for (size_t j = 0; j < nv; ++j) r.labels[valid[j]] = fit.labels[j];
    r.centers = std::move(fit.centers);
    r.n_clusters = k_eff;

    // Distances are Euclidean in the standardised space the centres live in; excluded stocks keep
    // +inf in every column.
    r.distances.assign(n * k_eff, std::numeric_limits<double>::infinity());
    for (size_t j = 0; j < nv; ++j)
        for (size_t c = 0; c < k_eff; ++c)
            r.distances[valid[j] * k_eff + c] = std::sqrt(squared_distance(z.data() + j * d, r.centers.data() + c * d, d));

    // Per-theme statistics over the members in stock order; a mean divides by the member count.
    struct MeanOf {
        const std::vector<double>* in;
        std::vector<double>* out;
    };
    const MeanOf means[] = {{&f.ret, &r.mean_ret},
                            {&f.buy_ratio, &r.mean_buy_ratio},
                            {&f.net_flow, &r.mean_net_flow},
                            {&f.log_amt, &r.mean_log_amt},
                            {&f.intraday_vol, &r.mean_intraday_vol},
                            {&f.range, &r.mean_range},
                            {&f.close_location, &r.mean_close_location},
                            {&f.flow_efficiency, &r.mean_flow_efficiency},
                            {&f.book_pressure, &r.mean_book_pressure}};
    const MeanOf paths[] = {{&f.ret_path, &r.ret_path_mean},
                            {&f.flow_path, &r.flow_path_mean},
                            {&f.amt_share_path, &r.amt_path_mean},
                            {&f.depth_path, &r.depth_path_mean}};
    for (const auto& mo : means) mo.out->assign(k_eff, 0.0);
    for (const auto& mo : paths) mo.out->assign(k_eff * np, 0.0);
    for (auto* v : {&r.theme_amount, &r.up_ratio, &r.amt_share}) v->assign(k_eff, 0.0);
    r.ret_std.assign(k_eff, kNaN);
    r.ret_skew.assign(k_eff, kNaN);
    r.leader_gap.assign(k_eff, 0.0);
    std::vector<double> members(k_eff, 0.0);
    std::vector<std::vector<double>> rets(k_eff);
    // The amt_share denominator sums the finite amounts of every stock, clustered or not, so the
    // shares over all themes add up to at most 1.
    double total_amount = 0.0;
    for (size_t s = 0; s < n; ++s) {
        if (std::isfinite(f.amount[s])) total_amount += f.amount[s];
        const uint64_t l = r.labels[s];
        if (l >= k_eff) continue;
        members[l] += 1.0;
        // A non-finite input adds nothing to the sum, yet its stock still counts as a member, so
        // it pulls the theme mean towards 0.
        for (const auto& mo : means)
            if (std::isfinite((*mo.in)[s])) (*mo.out)[l] += (*mo.in)[s];
        for (const auto& mo : paths)
            for (size_t j = 0; j < np; ++j)
                if (std::isfinite((*mo.in)[s * np + j])) (*mo.out)[l * np + j] += (*mo.in)[s * np + j];
        if (std::isfinite(f.amount[s])) r.theme_amount[l] += f.amount[s];
        if (std::isfinite(f.ret[s])) {
            rets[l].push_back(f.ret[s]);
            // Counts members with a finite positive return, but it is later divided by all
            // members, including those whose return is not finite.
            if (f.ret[s] > 0) r.up_ratio[l] += 1.0;
        }
    }
    for (size_t c = 0; c < k_eff; ++c) {
        const double m = members[c];
        if (m > 0) {
            for (const auto& mo : means) (*mo.out)[c] /= m;
            for (const auto& mo : paths)
                for (size_t j = 0; j < np; ++j) (*mo.out)[c * np + j] /= m;
            r.up_ratio[c] /= m;
        }
        auto& rs = rets[c];
        if (!rs.empty()) {
            double mean = 0.0;
            for (double v : rs) mean += v;
            mean /= static_cast<double>(rs.size());
            double ss = 0.0;
            for (double v : rs) ss += (v - mean) * (v - mean);
            const double sd = std::sqrt(ss / static_cast<double>(rs.size()));
            // Population deviation. A theme with one finite return gets 0 rather than NaN; a theme
            // with none keeps NaN for both std and skew.
            r.ret_std[c] = rs.size() < 2 ? 0.0 : sd;
            if (rs.size() < 2 || !(sd > 1e-12)) {
                r.ret_skew[c] = 0.0;
            } else {
                double s3 = 0.0;
                for (double v : rs) {
                    const double t = (v - mean) / sd;
                    s3 += t * t * t;
                }
                // Skew is the mean cubed z-score; for example, returns -1, 0, 2 have mean 1/3 and
                // give a positive skew.
                r.ret_skew[c] = s3 / static_cast<double>(rs.size());
            }
            if (rs.size() >= 2) {
                // Only the top two returns are brought to the front, largest first; returns 0.05,
                // 0.02, -0.01 give a gap of 0.03.
                std::partial_sort(rs.begin(), rs.begin() + 2, rs.end(), std::greater<double>());
                r.leader_gap[c] = rs[0] - rs[1];
            }
        }
        // NaN when no stock had a positive amount in the segment.
        r.amt_share[c] = total_amount > 0 ? r.theme_amount[c] / total_amount : kNaN;
    }
    r.ret_rank = rank_percentile(f.ret, r.labels, k_eff);
    r.flow_rank = rank_percentile(f.net_flow, r.labels, k_eff);
    r.buy_ratio_rank = rank_percentile(f.buy_ratio, r.labels, k_eff);
    return r;
}

}  // namespace qv::theme
