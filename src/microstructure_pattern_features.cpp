/*
 * Builds trade-pattern features by comparing, at each trade index t, two windows of a per-trade
 * series under one of three modes and one measure, giving one column per series, measure and mode.
 * Scalar series go through calculate_scalar_distance. Per-trade K-bin histograms are pooled over
 * ranges of trades and compared with histogram_distance. Per-trade rank or direction sequences are
 * compared by edit distance or Jaccard. features_v1 validates through checked_trade_series and
 * builds every column with mode_column; assemble then lays the columns into a row-major matrix and
 * add_extreme_summary appends six values per column, with names pushed in the same order as
 * columns.
 */
#include "microstructure_pattern_features.hpp"

#include "common/alloc.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

namespace qv::microstructure {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Spelling used inside column names; the empty fallback is reached only for a value outside the
// enumerators.
const char* metric_name(PatternMetric m)
{
    switch (m) {
    case PatternMetric::wasserstein: return "wasserstein";
    case PatternMetric::js_divergence: return "js_divergence";
    case PatternMetric::ks_stat: return "ks_stat";
    case PatternMetric::edit_dist: return "edit_dist";
    case PatternMetric::dtw: return "dtw";
    case PatternMetric::jaccard: return "jaccard";
    case PatternMetric::mean_diff: return "mean_diff";
    case PatternMetric::variance_ratio: return "variance_ratio";
    }
    return "";
}

// Indexed by the mode number that mode_column and pattern_column_name receive, so mode must be 0,
// 1 or 2.
const char* kModes[3] = {"moving_split", "adjacent_roll", "cumul_vs_marginal"};

// Edit distance with unit cost for insert, delete and substitute, kept in two rows of length
// |B|+1. After each swap prev holds the latest row, so prev[|B|] is the result. Example: {1,2,3}
// against {1,3} gives 1.
double levenshtein(const std::vector<int32_t>& A, const std::vector<int32_t>& B)
{
    if (A.empty()) return static_cast<double>(B.size());
    if (B.empty()) return static_cast<double>(A.size());
    std::vector<uint64_t> prev(B.size() + 1), cur(B.size() + 1);
    std::iota(prev.begin(), prev.end(), uint64_t{0});
    for (size_t i = 1; i <= A.size(); ++i) {
        // Turning the first i elements of A into an empty sequence takes i deletions.
        cur[0] = i;
        for (size_t j = 1; j <= B.size(); ++j)
            cur[j] = std::min({prev[j - 1] + (A[i - 1] != B[j - 1] ? 1u : 0u), cur[j - 1] + 1, prev[j] + 1});
        std::swap(prev, cur);
    }
    return static_cast<double>(prev[B.size()]);
}

// Jaccard distance of the value sets, so duplicates are ignored: 1 - |A∩B| / |A∪B|, or both_empty
// when both sets are empty. Example: {1,2,2} against {2,3} gives 1 - 1/3 ≈ 0.667.
double jaccard(const std::vector<int32_t>& A, const std::vector<int32_t>& B, double both_empty)
{
    std::unordered_set<int32_t> a(A.begin(), A.end()), b(B.begin(), B.end());
    size_t inter = 0;
    for (int32_t x : a) inter += b.count(x);
    const size_t uni = a.size() + b.size() - inter;
    return uni == 0 ? both_empty : 1.0 - static_cast<double>(inter) / static_cast<double>(uni);
}

}  // namespace

// d[0] is always 0, so entry t is the change into trade t and the result has one entry per price.
// An empty input still gives {0}.
std::vector<double> calculate_price_change(View1<double> p)
{
    std::vector<double> d(std::max<size_t>(1, p.size), 0.0);
    for (size_t t = 1; t < p.size; ++t) d[t] = p[t] - p[t - 1];
    return d;
}

// For each t, a K-bin histogram of the trailing window of up to W values ending at t, normalized
// to sum to 1. Windows shorter than two (t = 0, or W < 2) stay all zero. A window whose range is
// under 1e-10 gets 1/K in every bin.
std::vector<Hist> calculate_histogram(const std::vector<double>& x, uint64_t W, uint64_t K)
{
    const size_t n = x.size();
    std::vector<Hist> out(n, Hist(K, 0.0));
    for (size_t t = 0; t < n; ++t) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(W, t + 1));
        if (len < 2) continue;
        const size_t s = t + 1 - len;
        double lo = kInf, hi = -kInf;
        for (size_t i = s; i <= t; ++i) lo = std::fmin(lo, x[i]), hi = std::fmax(hi, x[i]);
        Hist& h = out[t];
        if (std::abs(hi - lo) < 1e-10) {
            std::fill(h.begin(), h.end(), 1.0 / static_cast<double>(K));
            continue;
        }
        // Bins are equal slices of [lo, hi], and the maximum itself is clamped into bin K-1.
        // Example: lo 0, hi 10, K 5 gives width 2; value 7 lands in bin 3 and value 10 in bin 4.
        const double width = (hi - lo) / static_cast<double>(K);
        double total = 0;
        for (size_t i = s; i <= t; ++i) {
            const double b = std::fmin((x[i] - lo) / width, static_cast<double>(K - 1));
            // A quotient of zero or below goes to bin 0.
            const size_t bin = b > 0 ? static_cast<size_t>(b) : 0;
            h[bin] += 1;
            total += 1;
        }
        if (total > 0)
            for (double& v : h) v /= total;
    }
    return out;
}

// For each t, the ranks 1..len of the trailing window of up to W values, in window order.
// stable_sort breaks ties by position, earlier first. Example: window {5, 2, 5} gives {2, 1, 3}.
// With W = 0 every motif is empty.
std::vector<std::vector<int32_t>> calculate_rank_motif(const std::vector<double>& x, uint64_t W)
{
    const size_t n = x.size();
    std::vector<std::vector<int32_t>> out(n);
    std::vector<size_t> idx;
    for (size_t t = 0; t < n; ++t) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(W, t + 1));
        const size_t s = t + 1 - len;
        idx.resize(len);
        std::iota(idx.begin(), idx.end(), size_t{0});
        std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return x[s + a] < x[s + b]; });
        auto& m = out[t];
        m.resize(len);
        for (size_t k = 0; k < len; ++k) m[idx[k]] = static_cast<int32_t>(k + 1);
    }
    return out;
}

// Sums the per-trade histograms h[a..b) bin by bin and renormalizes to total 1. An empty range, or
// one holding only all-zero histograms, returns all zeros. K comes from h[0], and each call costs
// (b - a)·K, paid again for every row that uses it.
Hist pooled_histogram(const std::vector<Hist>& h, size_t a, size_t b)
{
    const size_t K = h.empty() ? 0 : h[0].size();
    Hist p(K, 0.0);
    for (size_t i = a; i < b; ++i)
        for (size_t k = 0; k < K; ++k) p[k] += h[i][k];
    double s = 0;
    for (double v : p) s += v;
    if (s > 0)
        for (double& v : p) v /= s;
    return p;
}

// P and Q must have the same number of bins, K taken from P; an empty P gives NaN.
double histogram_distance(const Hist& P, const Hist& Q, PatternMetric m)
{
    const size_t K = P.size();
    if (K == 0) return kNaN;
    switch (m) {
    // Sum over bins of |cumulative P - cumulative Q|, a one-dimensional earth mover's distance
    // with unit bin spacing. Example: P {1,0} against Q {0,1} gives c = 1 then 0, so the result is
    // 1.
    case PatternMetric::wasserstein: {
        double c = 0, w = 0;
        for (size_t k = 0; k < K; ++k) c += P[k] - Q[k], w += std::abs(c);
        return w;
    }
    // Jensen-Shannon divergence in natural-log units. A side at or below 1e-10 in a bin adds
    // nothing for that bin, which keeps log away from a zero numerator.
    case PatternMetric::js_divergence: {
        double d = 0;
        for (size_t k = 0; k < K; ++k) {
            const double mm = (P[k] + Q[k]) * 0.5;
            if (P[k] > 1e-10) d += P[k] * 0.5 * std::log(P[k] / mm);
            if (Q[k] > 1e-10) d += Q[k] * 0.5 * std::log(Q[k] / mm);
        }
        return d;
    }
    // Largest absolute gap between the two running cumulative sums.
    case PatternMetric::ks_stat: {
        double cp = 0, cq = 0, s = 0;
        for (size_t k = 0; k < K; ++k) {
            cp += P[k], cq += Q[k];
            s = std::max(s, std::abs(cp - cq));
        }
        return s;
    }
    // Scalar and sequence measures have no histogram form and give NaN.
    default: return kNaN;
    }
}

// Works on raw arrays. It gives NaN for an empty side, for fewer than two values in the variance
// ratio, for a B sample variance under 1e-10, or for any measure other than these three.
double calculate_scalar_distance(const double* A, size_t na, const double* B, size_t nb, PatternMetric m)
{
    auto mean = [](const double* x, size_t n) {
        double s = 0;
        for (size_t i = 0; i < n; ++i) s += x[i];
        return s / static_cast<double>(n);
    };
    switch (m) {
    case PatternMetric::mean_diff:
        if (!na || !nb) return kNaN;
        return mean(A, na) - mean(B, nb);
    case PatternMetric::variance_ratio: {
        if (na < 2 || nb < 2) return kNaN;
        const double ma = mean(A, na), mb = mean(B, nb);
        double va = 0, vb = 0;
        for (size_t i = 0; i < na; ++i) va += (A[i] - ma) * (A[i] - ma);
        for (size_t i = 0; i < nb; ++i) vb += (B[i] - mb) * (B[i] - mb);
        vb /= static_cast<double>(nb - 1);
        if (std::abs(vb) < 1e-10) return kNaN;
        return (va / static_cast<double>(na - 1)) / vb;
    }
    // Dynamic time warping with absolute-difference cost and steps from above, left or diagonal.
    // Example: A {0,1} against B {0,0,1} gives 0, since both zeros of B align with A's first
    // value.
    case PatternMetric::dtw: {
        if (!na || !nb) return kNaN;
        // Two rows of the cost table suffice for the last cell.
        std::vector<double> prev(nb + 1, kInf), cur(nb + 1, kInf);
        prev[0] = 0;
        for (size_t i = 1; i <= na; ++i) {
            // Keeping column 0 infinite stops any path from consuming A without consuming B.
            cur[0] = kInf;
            for (size_t j = 1; j <= nb; ++j)
                cur[j] = std::abs(A[i - 1] - B[j - 1]) + std::fmin(std::fmin(prev[j], cur[j - 1]), prev[j - 1]);
            std::swap(prev, cur);
        }
        return prev[nb];
    }
    default: return kNaN;
    }
}

// Only edit_dist and jaccard apply here. Two empty sequences count as Jaccard distance 1.
double calculate_sequence_distance(const std::vector<int32_t>& A, const std::vector<int32_t>& B, PatternMetric m)
{
    if (m == PatternMetric::edit_dist) return levenshtein(A, B);
    if (m == PatternMetric::jaccard) return jaccard(A, B, 1.0);
    return kNaN;
}

// Contiguity is tested first, so a non-contiguous array reports the type error even when lengths
// also differ. Then every array must match the length of times. With ordered_volumes, the first
// NaN volume is reported with its index.
Status check_trade_arrays(const TradeArrays& in, bool ordered_volumes)
{
    const View1<int64_t>* i64[] = {&in.times};
    (void)i64;
    // Flat blocks, tested in parameter order.
    const bool contiguous[] = {in.times.contiguous(), in.prices.contiguous(), in.volumes.contiguous(),
                               in.flags.contiguous(), in.bid.contiguous(), in.ask.contiguous()};
    for (bool c : contiguous)
        if (!c) return type_error("The given array is not contiguous");
    const size_t n = in.times.size;
    if (in.prices.size != n || in.volumes.size != n || in.flags.size != n || in.bid.size != n || in.ask.size != n)
        return value_error("输入数组长度不一致: trade_times 有 " + std::to_string(n) + " 个元素");
    if (ordered_volumes)
        for (size_t i = 0; i < n; ++i)
            if (std::isnan(in.volumes[i])) return value_error("trade_volumes 含 NaN，无法排序（第 " + std::to_string(i) + " 个）");
    return ok();
}

void add_extreme_summary(PatternResult& r, const std::vector<std::vector<double>>& columns, const TradeArrays& in,
                         bool running_sums)
{
    const size_t n = in.times.size;
    std::vector<double> CV(n + 1, 0.0), CB(n + 1, 0.0);
    for (size_t j = 0; j < n; ++j) {
        // CV[j] is the total volume of trades before j; CB is the same restricted to trades whose
        // flag is 66.
        CV[j + 1] = CV[j] + in.volumes[j];
        CB[j + 1] = CB[j] + (in.flags[j] == 66 ? in.volumes[j] : 0.0);
    }
    const double V = CV[n];
    // For position i, three values. The first is time since the first trade minus time until the
    // last, in seconds, from nanosecond times (times 0, 1e9, 3e9 at i = 1 give 1 - 2 = -1). The
    // second is the volume share through i minus the share after i. The third is the flag-66
    // volume share through i minus that after i. A missing position gives three NaN.
    auto three = [&](std::optional<size_t> pos) -> std::array<double, 3> {
        if (!pos || *pos >= n) return {kNaN, kNaN, kNaN};
        const size_t i = *pos;
        const double tdiff = static_cast<double>(in.times[i] - in.times[0]) / 1e9 -
                             static_cast<double>(in.times[n - 1] - in.times[i]) / 1e9;
        double sb = CV[i + 1], bb = CB[i + 1], sa, ba;
        // Both branches compute the same tail sums up to rounding: one reads the prefix arrays,
        // the other loops over the tail.
        if (running_sums) {
            sa = CV[n] - CV[i + 1];
            ba = CB[n] - CB[i + 1];
        } else {
            sa = 0, ba = 0;
            for (size_t j = i + 1; j < n; ++j) {
                sa += in.volumes[j];
                if (in.flags[j] == 66) ba += in.volumes[j];
            }
        }
        // An empty side counts as share 0 rather than NaN.
        const double rb = sb > 0 ? bb / sb : 0.0, ra = sa > 0 ? ba / sa : 0.0;
        return {tdiff, sb / V - sa / V, rb - ra};
    };
    const char* suffix[6] = {"_min_time_diff", "_min_vol_ratio_diff", "_min_buy_ratio_diff",
                             "_max_time_diff", "_max_vol_ratio_diff", "_max_buy_ratio_diff"};
    for (size_t c = 0; c < columns.size(); ++c) {
        const auto& col = columns[c];
        std::optional<size_t> imin, imax;
        double lo = kInf, hi = -kInf;
        // NaN cells are skipped, and strict comparisons keep the first minimum and first maximum.
        // An all-NaN column yields NaN values.
        for (size_t i = 0; i < col.size(); ++i) {
            if (std::isnan(col[i])) continue;
            if (col[i] < lo) lo = col[i], imin = i;
            if (col[i] > hi) hi = col[i], imax = i;
        }
        for (double v : three(imin)) r.summary.push_back(v);
        for (double v : three(imax)) r.summary.push_back(v);
        // Six names per column, matching the six values pushed just above; this relies on
        // r.names[c] naming columns[c].
        for (const char* s : suffix) r.summary_names.push_back(r.names[c] + s);
    }
}

// Cell (i, c) sits at i·C + c. Cells a column does not reach stay NaN, and entries past n_rows are
// dropped.
void assemble(PatternResult& r, const std::vector<std::vector<double>>& columns, size_t n_rows)
{
    const size_t C = columns.size();
    r.rows = n_rows;
    r.matrix.assign(n_rows * C, kNaN);
    for (size_t c = 0; c < C; ++c)
        for (size_t i = 0; i < std::min(n_rows, columns[c].size()); ++i) r.matrix[i * C + c] = columns[c][i];
}

Result<TradeSeries> checked_trade_series(const TradeArrays& in, uint64_t K)
{
    QV_TRY_STATUS(check_trade_arrays(in, true));
    const size_t n = in.times.size;
    if (n == 0)
        return value_error("输入数组不能为空: trade_times, trade_prices, trade_volumes, trade_flags, trade_bid_orders, "
                           "trade_ask_orders 均为空");
    if (K == 0) return value_error("histogram_bins 必须大于 0");
    // One histogram of K bins per trade (and its running sums): refuse a K that cannot be held before any is built.
    QV_TRY_STATUS(check_allocation("逐笔直方图", saturating_mul(n + 1, K), sizeof(double)));
    TradeSeries s{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    for (size_t t = 0; t < n; ++t) {
        // The order-number gap is taken in 64-bit integers before conversion, and the buy series
        // is 1 exactly where the flag is 66.
        s.gap[t] = static_cast<double>(std::abs(in.bid[t] - in.ask[t]));
        s.vol[t] = in.volumes[t];
        s.buy[t] = in.flags[t] == 66 ? 1.0 : 0.0;
    }
    return s;
}

std::string pattern_column_name(const char* series, PatternMetric m, int mode)
{
    return std::string(series) + "_" + metric_name(m) + "_" + kModes[mode];
}

// Columns come in three blocks with mode innermost: 5×3×3 scalar, 2×3×3 histogram and 3×2×3
// sequence columns, 81 in all.
Result<PatternResult> features_v1(const TradeArrays& in, uint64_t W, uint64_t K, uint64_t M)
{
    QV_ASSIGN_OR_RETURN(const TradeSeries ts, checked_trade_series(in, K));
    const size_t n = in.times.size;
    const std::vector<double> &gap = ts.gap, &vol = ts.vol, &buy = ts.buy;
    const std::vector<double> dp = calculate_price_change(in.prices);
    const std::vector<std::pair<const char*, const std::vector<double>*>> scalars = {
        {"order_id_gap", &gap}, {"volume", &vol}, {"turnover", &vol}, {"price_change", &dp}, {"is_buy_flag", &buy}};
    const auto vh = calculate_histogram(vol, W, K), gh = calculate_histogram(gap, W, K);
    const auto vr = calculate_rank_motif(vol, W), gr = calculate_rank_motif(gap, W);
    // Each row holds the trailing up-to-W price changes as +1, -1 or 0, with a dead band of 1e-10.
    std::vector<std::vector<int32_t>> dir_build(dp.size());
    for (size_t t = 0; t < dp.size(); ++t) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(W, t + 1));
        for (size_t j = t + 1 - len; j <= t; ++j) dir_build[t].push_back(dp[j] > 1e-10 ? 1 : dp[j] < -1e-10 ? -1 : 0);
    }
    const auto& dir = dir_build;
    PatternResult r;
    std::vector<std::vector<double>> cols;
    for (auto [name, x] : scalars)
        for (PatternMetric m : {PatternMetric::mean_diff, PatternMetric::variance_ratio, PatternMetric::dtw})
            for (int mode = 0; mode < 3; ++mode) {
                const size_t L = x->size();
                // Mode 0 compares everything before t with everything from t on. Mode 1 compares
                // [t-2W, t-W) with [t-W, t). Mode 2 compares everything before t with the last M
                // before t. mode_column starts at W, 2W or M, which keeps these offsets in range.
                cols.push_back(mode_column(mode, L, W, M, [&](size_t t) {
                    const double* d = x->data();
                    if (mode == 0) return calculate_scalar_distance(d, t, d + t, L - t, m);
                    if (mode == 1) return calculate_scalar_distance(d + t - 2 * W, W, d + t - W, W, m);
                    return calculate_scalar_distance(d, t, d + t - M, M, m);
                }));
                r.names.push_back(pattern_column_name(name, m, mode));
            }
    for (auto [name, h] : {std::pair{"volume_hist", &vh}, std::pair{"order_id_gap_hist", &gh}})
        for (PatternMetric m : {PatternMetric::wasserstein, PatternMetric::js_divergence, PatternMetric::ks_stat})
            for (int mode = 0; mode < 3; ++mode) {
                const size_t L = h->size();
                cols.push_back(mode_column(mode, L, W, M, [&](size_t t) {
                    // The same three window pairs as the scalar block, applied as trade ranges of
                    // pooled histograms.
                    if (mode == 0) return histogram_distance(pooled_histogram(*h, 0, t), pooled_histogram(*h, t, L), m);
                    if (mode == 1)
                        return histogram_distance(pooled_histogram(*h, t - 2 * W, t - W), pooled_histogram(*h, t - W, t), m);
                    return histogram_distance(pooled_histogram(*h, 0, t), pooled_histogram(*h, t - M, t), m);
                }));
                r.names.push_back(pattern_column_name(name, m, mode));
            }
    for (auto [name, mo] : {std::pair{"volume_rank", &vr}, std::pair{"order_id_gap_rank", &gr}, std::pair{"price_direction", &dir}})
        for (PatternMetric m : {PatternMetric::edit_dist, PatternMetric::jaccard})
            for (int mode = 0; mode < 3; ++mode) {
                const size_t L = mo->size();
                cols.push_back(mode_column(mode, L, W, M, [&](size_t t) {
                    // Rows t-W and t are compared in mode 1, and rows t/2 and t otherwise. Modes 0
                    // and 2 therefore differ only in the row they start from, W or M.
                    const size_t a = mode == 1 ? t - W : t / 2;
                    return calculate_sequence_distance((*mo)[a], (*mo)[t], m);
                }));
                r.names.push_back(pattern_column_name(name, m, mode));
            }
    // Every column here has n entries, because dp and each derived series are n long.
    assemble(r, cols, n);
    // Tail sums in the extreme summary are taken by looping rather than from prefix arrays.
    add_extreme_summary(r, cols, in, false);
    return r;
}

}  // namespace qv::microstructure
