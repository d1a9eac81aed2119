// Version 2 of the pattern features: eight order-flow series compared by six fixed rules.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "microstructure_pattern_features.hpp"

namespace qv::microstructure {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Vec = std::vector<double>;

// Averages x over the half-open range [a, b); callers keep b > a, since an empty range would give
// 0/0 = NaN.
double mean_range(const Vec& x, size_t a, size_t b)
{
    double s = 0;
    for (size_t i = a; i < b; ++i) s += x[i];
    return s / static_cast<double>(b - a);
}

double signed_or_abs(double d, bool abs_value) { return abs_value ? std::abs(d) : d; }

// For each i >= M, S / k is the running mean of x[M - 1 .. i - 1] and is compared with the mean of
// the M values just before i; entries before M stay NaN. M must be positive because x[i - 1] is
// read from i = M. Example M = 2, x = {1, 2, 3, 4}: y[2] = 2 - 1.5 = 0.5 and y[3] = 2.5 - 2.5 = 0.
Vec cumulative_vs_immediate(const Vec& x, uint64_t M, bool abs_value)
{
    const size_t L = x.size();
    Vec y(L, kNaN);
    if (M >= L) return y;
    double S = 0;
    size_t k = 0;
    for (size_t i = M; i < L; ++i) {
        S += x[i - 1];
        ++k;
        y[i] = signed_or_abs(S / static_cast<double>(k) - mean_range(x, i - M, i), abs_value);
    }
    return y;
}

// Compares the mean of the h = W / 2 values before i with the mean of the h values from i on, for
// h <= i < L - h. Example W = 10, L = 12: h = 5 and only y[5] and y[6] are set. A W below 10
// leaves every entry NaN.
Vec symmetric_expansion(const Vec& x, uint64_t W, bool abs_value)
{
    const size_t L = x.size();
    Vec y(L, kNaN);
    if (W < 10) return y;
    const size_t h = W / 2;
    if (2 * h >= L) return y;
    for (size_t i = h; i + h < L; ++i) y[i] = signed_or_abs(mean_range(x, i - h, i) - mean_range(x, i, i + h), abs_value);
    return y;
}

// Compares a 0.95-decayed mean of past values, accumulated from x[9] on, with the plain mean of up
// to K values from i forward. K is capped at 1000.
Vec exponential_weighted(const Vec& x, bool abs_value)
{
    const size_t L = x.size();
    Vec y(L, kNaN);
    if (L <= 10) return y;
    const size_t K = std::min<size_t>(L, 1000);
    double q = 1;
    // q = 0.95^K is the weight an input reaches after K decays, so it is subtracted once that
    // input falls outside the K-step window.
    for (size_t i = 0; i < K; ++i) q *= 0.95;
    double S = 0, Z = 0;
    for (size_t i = 10; i < L; ++i) {
        S = 0.95 * S + x[i - 1];
        Z = 0.95 * Z + 1;
        if (i > K) {
            S -= q * x[i - K - 1];
            Z -= q;
        }
        // Z holds the total weight in S, so E is a normalised weighted mean; the guard keeps a
        // non-positive Z from dividing.
        const double E = Z > 0 ? S / Z : 0;
        const size_t e = std::min(L, i + K);
        y[i] = signed_or_abs(E - mean_range(x, i, e), abs_value);
    }
    return y;
}

// Mean of the W values before i minus the mean of up to W values from i on, with the forward
// window cut at the end. A zero W or a W >= L leaves every entry NaN.
Vec split_diff(const Vec& x, uint64_t W)
{
    const size_t L = x.size();
    Vec d(L, kNaN);
    if (W == 0 || W >= L) return d;
    for (size_t i = W; i < L; ++i) d[i] = mean_range(x, i - W, i) - mean_range(x, i, std::min<size_t>(L, i + W));
    return d;
}

// Absolute discrete second difference of split_diff. It starts at W + 1 so that d[i - 1] lies past
// the NaN prefix, and stops before the last index, which has no d[i + 1].
Vec curvature_peak(const Vec& x, uint64_t W)
{
    const size_t L = x.size();
    Vec y(L, kNaN);
    const Vec d = split_diff(x, W);
    for (size_t i = W + 1; i + 1 < L && i >= 1; ++i) y[i] = std::abs(d[i - 1] + (d[i + 1] - 2 * d[i]));
    return y;
}

// Fits a lag-1 coefficient phi by least squares over the pairs (d[j], d[j + 1]) for j = i - 10 ..
// i - 2, skipping pairs with a NaN, then returns the one-step residual. A denominator Q of at most
// 1e-10 sets phi to 0, so the residual is just d[i].
Vec ar_residual(const Vec& x, uint64_t W)
{
    const size_t L = x.size();
    Vec y(L, kNaN);
    const Vec d = split_diff(x, W);
    for (size_t i = W + 10; i < L; ++i) {
        double N = 0, Q = 0;
        for (size_t j = i - 10; j <= i - 2; ++j)
            if (!std::isnan(d[j]) && !std::isnan(d[j + 1])) N += d[j + 1] * d[j], Q += d[j] * d[j];
        const double phi = Q > 1e-10 ? N / Q : 0;
        if (!std::isnan(d[i]) && !std::isnan(d[i - 1])) y[i] = d[i] - phi * d[i - 1];
    }
    return y;
}

// Applies the split mean difference a second time, to d. The start 2W keeps the backward window
// d[i - W .. i) clear of d's NaN prefix below W.
Vec diff_of_diff(const Vec& x, uint64_t W)
{
    const size_t L = x.size();
    Vec y(L, kNaN);
    if (W == 0) return y;
    const Vec d = split_diff(x, W);
    for (size_t i = 2 * W; i < L; ++i) y[i] = mean_range(d, i - W, i) - mean_range(d, i, std::min<size_t>(L, i + W));
    return y;
}

}  // namespace

Result<PatternResult> features_v2(const TradeArrays& in, uint64_t W, uint64_t M)
{
    QV_TRY_STATUS(check_trade_arrays(in, false));
    // The cumulative rule reads x[i - 1] from i = M, so a zero window would index before the
    // start.
    if (M == 0) return value_error("marginal_window 必须大于 0（累积均值从窗口之前开始，没有定义）");
    const size_t n = in.times.size;
    // rhythm keeps 1.0 for the first two trades, which have no pair of gaps to compare.
    Vec density(n), rhythm(n, 1.0), parity(n), tail(n), ten(n), frag(n), conc(n), flow(n);
    size_t s = 0;
    std::vector<double> gaps(n, 0.0);
    std::unordered_map<int64_t, size_t> bid_count, ask_count;
    for (size_t i = 0; i < n; ++i) ++bid_count[in.bid[i]], ++ask_count[in.ask[i]];
    for (size_t i = 0; i < n; ++i) {
        while (s < i && in.times[i] - in.times[s] > 1000000000) ++s;
        density[i] = static_cast<double>(i - s + 1);
        // The gap is scaled by 1e6 and floored at 1, so the ratio on the next line never divides
        // by zero.
        if (i >= 1) gaps[i] = std::max(static_cast<double>(in.times[i] - in.times[i - 1]) / 1e6, 1.0);
        if (i >= 2) {
            const double r = gaps[i] / gaps[i - 1];
            // Buckets the ratio of consecutive gaps. Example gaps 4 then 1: r = 0.25 gives 0; gaps
            // 1 then 3: r = 3 gives 2.
            rhythm[i] = r < 0.5 ? 0.0 : r >= 2.0 ? 2.0 : 1.0;
        }
        // Absolute ids keep the remainders below non-negative.
        const int64_t b = in.bid[i] < 0 ? -in.bid[i] : in.bid[i], a = in.ask[i] < 0 ? -in.ask[i] : in.ask[i];
        // Codes 0 to 3 from the two parities. Example b = 7, a = 4 gives 2.
        parity[i] = static_cast<double>(2 * (b % 2) + (a % 2));
        // Sum of the last decimal digits of both ids, from 0 to 18.
        tail[i] = static_cast<double>((b % 10) + (a % 10));
        const size_t from = i >= 9 ? i - 9 : 0;
        double buys = 0;
        for (size_t j = from; j <= i; ++j) buys += in.flags[j] == 66;
        const double p = buys / static_cast<double>(i - from + 1);
        // Share of trades with flag 66 among the last ten or fewer trades, in four buckets.
        // Example 4 of 10 gives 0.4, which maps to 1.
        ten[i] = p < 0.3 ? 0.0 : p < 0.5 ? 1.0 : p < 0.7 ? 2.0 : 3.0;
        // c is the larger occurrence count of this trade's bid id or ask id over the whole input,
        // later trades included, because the counts are filled first.
        const size_t c = std::max(bid_count[in.bid[i]], ask_count[in.ask[i]]);
        frag[i] = c == 1 ? 0.0 : c <= 5 ? 1.0 : c <= 20 ? 2.0 : 3.0;
        if (W == 0) conc[i] = kNaN;
        else {
            // Distinct bid ids among the last m = min(i + 1, W) trades, divided by m. Example W =
            // 4 with bids {5, 5, 6, 7}: 3 / 4 = 0.75.
            const size_t m = std::min<size_t>(i + 1, W);
            std::unordered_set<int64_t> distinct;
            for (size_t j = i + 1 - m; j <= i; ++j) distinct.insert(in.bid[j]);
            conc[i] = static_cast<double>(distinct.size()) / static_cast<double>(m);
        }
        const size_t m5 = std::min<size_t>(i + 1, 5);
        // flow depends only on i: 1, 1.5, 2, 2.5, and then 3 from i = 4 on.
        flow[i] = (static_cast<double>(m5) + 1) / 2;  // the mean of the ranks 1..m of any window
    }
    PatternResult r;
    std::vector<Vec> cols;
    const char* rules[3] = {"cumulative_vs_immediate", "symmetric_expansion", "exponential_weighted"};
    // Rule 0 uses M, rule 1 uses W, and rule 2 uses neither.
    auto rule = [&](int k, const Vec& x, bool abs_value) {
        return k == 0 ? cumulative_vs_immediate(x, M, abs_value)
               : k == 1 ? symmetric_expansion(x, W, abs_value)
                        : exponential_weighted(x, abs_value);
    };
    // Five series times two metrics times three rules give 30 columns. The names are pushed in
    // step with cols so that each column keeps its label. The variance_ratio columns are the
    // absolute values of the same differences.
    for (auto [name, x] : {std::pair{"trade_density", &density}, std::pair{"trade_rhythm", &rhythm},
                           std::pair{"order_id_parity", &parity}, std::pair{"order_id_tail", &tail},
                           std::pair{"ten_buy_ratio", &ten}})
        for (auto [metric, abs_value] : {std::pair{"mean_diff", false}, std::pair{"variance_ratio", true}})
            for (int k = 0; k < 3; ++k) {
                cols.push_back(rule(k, *x, abs_value));
                r.names.push_back(std::string(name) + "_" + metric + "_" + rules[k]);
            }
    // These two series get only the first two rules, which adds 8 more columns.
    for (auto [name, x] : {std::pair{"order_fragmentation", &frag}, std::pair{"order_concentration", &conc}})
        for (auto [metric, abs_value] : {std::pair{"mean_diff", false}, std::pair{"variance_ratio", true}})
            for (int k = 0; k < 2; ++k) {
                cols.push_back(rule(k, *x, abs_value));
                r.names.push_back(std::string(name) + "_" + metric + "_" + rules[k]);
            }
    // Five single columns follow, for 43 in all.
    cols.push_back(curvature_peak(density, W));
    r.names.push_back("trade_density_mean_diff_curvature_peak");
    cols.push_back(ar_residual(density, W));
    r.names.push_back("trade_density_mean_diff_ar_residual");
    cols.push_back(diff_of_diff(density, W));
    r.names.push_back("trade_density_mean_diff_diff_of_diff");
    cols.push_back(cumulative_vs_immediate(flow, M, false));
    r.names.push_back("order_id_flow_mean_cumulative_vs_immediate");
    cols.push_back(symmetric_expansion(flow, W, false));
    r.names.push_back("order_id_flow_mean_symmetric_expansion");
    assemble(r, cols, n);
    if (n == 0) r.matrix.clear();
    add_extreme_summary(r, cols, in, false);
    return r;
}

}  // namespace qv::microstructure
