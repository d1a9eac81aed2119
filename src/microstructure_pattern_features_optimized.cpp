// The bounded-window sibling of the pattern features: bounded scalar windows, a Euclidean
// leading-pair distance, running sums for pooled histograms and a rank footrule for motifs of
// equal length.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "microstructure_pattern_features.hpp"

namespace qv::microstructure {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row j+1 of S holds the bin-wise sum of h[0..j], so a pooled range costs K subtractions instead
// of summing b - a histograms. It matches pooled_histogram up to rounding and needs a ≤ b ≤
// h.size().
struct HistogramPrefixSum {
    size_t K = 0;
    std::vector<double> S;  // (L + 1) x K
    explicit HistogramPrefixSum(const std::vector<Hist>& h)
    {
        K = h.empty() ? 0 : h[0].size();
        S.assign((h.size() + 1) * K, 0.0);
        for (size_t j = 0; j < h.size(); ++j)
            for (size_t k = 0; k < K; ++k) S[(j + 1) * K + k] = S[j * K + k] + h[j][k];
    }
    Hist pooled(size_t a, size_t b) const
    {
        Hist p(K);
        double s = 0;
        // Each difference is stored and added to s in one step; the s > 0 test leaves an all-zero
        // range unnormalized.
        for (size_t k = 0; k < K; ++k) s += (p[k] = S[b * K + k] - S[a * K + k]);
        if (s > 0)
            for (double& v : p) v /= s;
        return p;
    }
};

// The same ranking as calculate_rank_motif, for one window of w values starting at x.
std::vector<int32_t> rank_window(const double* x, size_t w)
{
    std::vector<size_t> idx(w);
    std::iota(idx.begin(), idx.end(), size_t{0});
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return x[a] < x[b]; });
    std::vector<int32_t> r(w);
    for (size_t k = 0; k < w; ++k) r[idx[k]] = static_cast<int32_t>(k + 1);
    return r;
}

std::vector<std::vector<int32_t>> rank_motif_optimized(const std::vector<double>& x, uint64_t W)
{
    std::vector<std::vector<int32_t>> out(x.size());
    for (size_t t = 0; t < x.size(); ++t) {
        // Unlike calculate_rank_motif, W = 0 ranks the whole prefix through t instead of giving
        // empty motifs.
        const size_t len = W == 0 ? t + 1 : static_cast<size_t>(std::min<uint64_t>(W, t + 1));
        out[t] = rank_window(x.data() + t + 1 - len, len);
    }
    return out;
}

double levenshtein(const std::vector<int32_t>& A, const std::vector<int32_t>& B)
{
    return calculate_sequence_distance(A, B, PatternMetric::edit_dist);
}

// For equal-length motifs the edit measure is the footrule sum |A_k - B_k| divided by n²; unequal
// lengths fall back to edit distance. Example: {1,2,3} against {3,2,1} gives (2+0+2)/9 ≈ 0.444.
// Two empty sequences give Jaccard 0 here, where calculate_sequence_distance gives 1.
double sequence_distance(const std::vector<int32_t>& A, const std::vector<int32_t>& B, PatternMetric m)
{
    if (m == PatternMetric::edit_dist) {
        if (A.empty()) return static_cast<double>(B.size());
        if (B.empty()) return static_cast<double>(A.size());
        if (A.size() == B.size()) {
            double s = 0;
            for (size_t k = 0; k < A.size(); ++k) s += std::abs(static_cast<double>(A[k]) - static_cast<double>(B[k]));
            const double n = static_cast<double>(A.size());
            return s / (n * n);
        }
        return levenshtein(A, B);
    }
    if (m == PatternMetric::jaccard) {
        if (A.empty() && B.empty()) return 0.0;
        return calculate_sequence_distance(A, B, PatternMetric::jaccard);
    }
    return kNaN;
}

// mean_diff compares full means. Any other measure, dtw included, is the Euclidean distance over
// the first min(na, nb) pairs. Example: {1,2,3} against {1,4} gives sqrt(0 + 4) = 2.
double bounded(const double* A, size_t na, const double* B, size_t nb, PatternMetric m)
{
    if (!na || !nb) return kNaN;
    if (m == PatternMetric::mean_diff) return calculate_scalar_distance(A, na, B, nb, m);
    const size_t p = std::min(na, nb);
    double s = 0;
    for (size_t k = 0; k < p; ++k) s += (A[k] - B[k]) * (A[k] - B[k]);
    return std::sqrt(s);
}

}  // namespace

// Same layout as features_v1 but with 4×2×3 scalar, 18 histogram and 2×2×3 sequence columns plus
// one variance ratio, 55 in all.
Result<PatternResult> features_optimized(const TradeArrays& in, uint64_t W, uint64_t K, uint64_t M)
{
    QV_ASSIGN_OR_RETURN(const TradeSeries ts, checked_trade_series(in, K));
    const size_t n = in.times.size;
    const std::vector<double> &gap = ts.gap, &vol = ts.vol, &buy = ts.buy;
    const auto vr = rank_motif_optimized(vol, W), gr = rank_motif_optimized(gap, W);
    const auto vh = calculate_histogram(vol, W, K), gh = calculate_histogram(gap, W, K);
    PatternResult r;
    std::vector<std::vector<double>> cols;
    for (auto [sname, x] : {std::pair{"order_id_gap", &gap}, std::pair{"volume", &vol}, std::pair{"turnover", &vol},
                            std::pair{"is_buy_flag", &buy}})
        for (PatternMetric m : {PatternMetric::mean_diff, PatternMetric::dtw})
            for (int mode = 0; mode < 3; ++mode) {
                const size_t L = x->size();
                const double* d = x->data();
                cols.push_back(mode_column(mode, L, W, M, [&](size_t t) {
                    // Mode 0 compares the W values before t with up to W values from t on, clipped
                    // at L. Mode 2 compares up to 2M values before t with the last M.
                    if (mode == 0) return bounded(d + t - W, W, d + t, std::min<size_t>(L, t + W) - t, m);
                    if (mode == 1) return bounded(d + t - 2 * W, W, d + t - W, W, m);
                    const size_t c = std::min<size_t>(t, 2 * M);
                    return bounded(d + t - c, c, d + t - M, M, m);
                }));
                r.names.push_back(pattern_column_name(sname, m, mode));
            }
    for (auto [hname, h] : {std::pair{"volume_hist", &vh}, std::pair{"order_id_gap_hist", &gh}}) {
        // Built once per histogram series and shared by all nine of its columns.
        const HistogramPrefixSum ps(*h);
        for (PatternMetric m : {PatternMetric::wasserstein, PatternMetric::js_divergence, PatternMetric::ks_stat})
            for (int mode = 0; mode < 3; ++mode) {
                const size_t L = h->size();
                cols.push_back(mode_column(mode, L, W, M, [&](size_t t) {
                    if (mode == 0) return histogram_distance(ps.pooled(0, t), ps.pooled(t, L), m);
                    if (mode == 1) return histogram_distance(ps.pooled(t - 2 * W, t - W), ps.pooled(t - W, t), m);
                    return histogram_distance(ps.pooled(0, t), ps.pooled(t - M, t), m);
                }));
                r.names.push_back(pattern_column_name(hname, m, mode));
            }
    }
    for (auto [mname_s, mo] : {std::pair{"volume_rank", &vr}, std::pair{"order_id_gap_rank", &gr}})
        for (PatternMetric m : {PatternMetric::edit_dist, PatternMetric::jaccard})
            for (int mode = 0; mode < 3; ++mode) {
                cols.push_back(mode_column(mode, mo->size(), W, M, [&](size_t t) {
                    // The row pairs match features_v1: t-W and t in mode 1, t/2 and t otherwise.
                    return sequence_distance((*mo)[mode == 1 ? t - W : t / 2], (*mo)[t], m);
                }));
                r.names.push_back(pattern_column_name(mname_s, m, mode));
            }
    // The price-change variance ratio of the 2M changes before t against the M just before it.
    const std::vector<double> D = calculate_price_change(in.prices);
    std::vector<double> pc(D.size(), kNaN);
    for (size_t t = M; t < D.size(); ++t) {
        const size_t c = std::min<size_t>(t, 2 * M);
        // Sample variance needs two values, so rows where c or M is at most 1 stay NaN. That
        // includes every row when M ≤ 1.
        if (c <= 1 || M <= 1) continue;
        auto var = [&](size_t a, size_t len) {
            double s = 0;
            for (size_t i = a; i < a + len; ++i) s += D[i];
            const double mu = s / static_cast<double>(len);
            double q = 0;
            for (size_t i = a; i < a + len; ++i) q += (D[i] - mu) * (D[i] - mu);
            return q / static_cast<double>(len - 1);
        };
        const double vA = var(t - c, c), vB = var(t - M, M);
        pc[t] = std::abs(vB) < 1e-10 ? kNaN : vA / vB;
    }
    cols.push_back(std::move(pc));
    r.names.push_back("price_change_variance_ratio_cumul_vs_marginal");
    assemble(r, cols, n);
    // Tail sums in the extreme summary are read from the prefix arrays.
    add_extreme_summary(r, cols, in, true);
    return r;
}

}  // namespace qv::microstructure
