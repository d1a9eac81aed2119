/*
 * Estimates the largest Lyapunov exponent of a series. `calculate_lyapunov_exponent` copies the
 * data and rescales it to [0, 1]. It picks a delay tau and a dimension m by method: manual,
 * autocorrelation, mutual information, or a blend for any other name. It then shrinks them until
 * the embedding has at least five points and at most 10,000 values.
 * `calculate_with_adjusted_params_optimized` builds the phase space, finds each point's nearest
 * neighbour, averages the log distances of neighbour pairs advanced k steps, and fits a
 * least-squares line whose slope is the exponent. Cases that cannot be fitted return a NaN result
 * from `create_nan_result_dict`.
 */
#include "time_series/lyapunov.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace qv::time_series::lyapunov {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Cap on the values (points × dimension) that a built phase space may hold.
constexpr uint64_t kMaxPhaseValues = 1'000'000;
// Tighter cap used while tau and m are being adjusted.
constexpr uint64_t kMaxEmbeddingValues = 10'000;
// 1/e: the autocorrelation level at which a lag is accepted as tau.
constexpr double kInvE = 0.36787944117144233;

// n - (m - 1) * tau, or 0 when the embedding span reaches the series length (no overflow for huge m or tau).
uint64_t embedded_points(uint64_t n, uint64_t m, uint64_t tau) {
    if (m == 0) return n;
    // The 128-bit product cannot overflow. Example: n = 100, m = 3, tau = 10 gives a span of 20
    // and 80 points.
    const unsigned __int128 span = static_cast<unsigned __int128>(m - 1) * tau;
    return span >= n ? 0 : n - static_cast<uint64_t>(span);
}

// Points of the phase space actually built (0 above the size cap).
uint64_t phase_points(uint64_t n, uint64_t m, uint64_t tau) {
    const uint64_t pts = embedded_points(n, m, tau);
    if (pts != 0 && static_cast<unsigned __int128>(pts) * m > kMaxPhaseValues) return 0;
    return pts;
}

// Limits the lags searched on short series. n < 20 gives 1. n = 30 with max_tau 20 gives (30 - 10)
// / 10 = 2. n = 60 gives 50 / 5 = 10. From 100 on, max_tau is used as is.
uint64_t lag_limit(uint64_t n, uint64_t max_tau) {
    if (n < 20) return 1;
    if (n < 50) return std::max<uint64_t>(1, std::min<uint64_t>(max_tau, (n - 10) / 10));
    if (n < 100) return std::max<uint64_t>(1, std::min<uint64_t>(max_tau, (n - 10) / 5));
    return max_tau;
}

// Starts from a dimension chosen by length, clamps it to max_m but never below 2, then lowers it
// while the embedding has 4 or fewer points or 10,001 or more values. Example: n = 150, tau = 1
// gives m = 5, 146 points and 730 values, so m stays 5.
uint64_t automatic_m(uint64_t n, uint64_t tau, uint64_t max_m) {
    uint64_t m = n < 20 ? 2 : n < 50 ? 3 : n < 100 ? 4 : n < 200 ? 5 : 6;
    m = std::max<uint64_t>(std::min(m, max_m), 2);
    while (m >= 3) {
        const uint64_t pts = embedded_points(n, m, tau);
        if (!(pts <= 4 || static_cast<unsigned __int128>(pts) * m >= 10001)) break;
        --m;
    }
    return m;
}

// Skips NaN. With no finite values, lo is +inf and the result is -inf, which callers reject
// through their `> 0` tests.
double range_of(const double* v, size_t len, double* lo_out) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t i = 0; i < len; ++i) {
        if (std::isnan(v[i])) continue;
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    *lo_out = lo;
    return hi - lo;
}

// Maps v to a bin from 0 to b-1 by truncation, with the maximum landing in the last bin. Example:
// b = 20, lo = 0, range = 1, v = 0.5 gives x = 9.5, so bin 9. The caller rejects b == 0 before
// reaching this function.
uint64_t bin_of(double v, double lo, double range, uint64_t b) {
    const double x = static_cast<double>(b - 1) * (v - lo) / range;
    if (!(x > 0.0)) return 0;  // negative or NaN
    const double t = std::trunc(x);
    if (t >= static_cast<double>(b - 1)) return b - 1;
    return static_cast<uint64_t>(t);
}

// Squared Euclidean distance between rows a and b of the row-major point array.
double sq_dist(const PhaseSpace& ps, size_t a, size_t b) {
    double d = 0.0;
    const double* pa = ps.data.data() + a * ps.dim;
    const double* pb = ps.data.data() + b * ps.dim;
    for (size_t k = 0; k < ps.dim; ++k) {
        const double e = pa[k] - pb[k];
        d += e * e;
    }
    return d;
}

}  // namespace

uint64_t find_optimal_tau_autocorr(const std::vector<double>& x, uint64_t max_tau) {
    const uint64_t n = x.size();
    // With max_tau 0 and fewer than 100 values, `lag_limit` still returns at least 1, so a search
    // runs.
    if (n >= 100 && max_tau == 0) return 1;
    const uint64_t L = lag_limit(n, max_tau);
    double sum = 0.0;
    for (double v : x) sum += v;
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    const double var = ss / static_cast<double>(n);
    for (uint64_t i = 1; i <= L; ++i) {
        // Only lags below half the length are tried.
        if (i >= n / 2) break;
        // A constant series has zero variance, so every lag is skipped and the fallback below is
        // returned.
        if (var == 0.0) continue;
        double acc = 0.0;
        for (uint64_t j = 0; j < n - i; ++j) acc += (x[j] - mean) * (x[j + i] - mean);
        // Lag-i autocorrelation. The first lag at or below 1/e is returned.
        const double acf = (acc / static_cast<double>(n - i)) / var;
        if (acf <= kInvE) return i;
    }
    // Fallback: the lag limit clamped to between 1 and 3.
    return std::min<uint64_t>(std::max<uint64_t>(L, 1), 3);
}

Result<uint64_t> find_optimal_tau_mutual_info(const std::vector<double>& x, uint64_t max_tau, uint64_t b) {
    const uint64_t n = x.size();
    if (n >= 100 && max_tau == 0) return uint64_t{1};
    const uint64_t L = lag_limit(n, max_tau);
    // Series of length 3 or less always return 1.
    if (n <= 3) return uint64_t{1};
    std::vector<double> mi;
    for (uint64_t lag = 1; lag <= L && lag < n / 2; ++lag) {
        const uint64_t len = n - lag;
        const double* a = x.data();
        const double* c = x.data() + lag;
        double lo_a = 0.0, lo_c = 0.0;
        // Each slice gets its own minimum and range, so the two are binned independently.
        const double ra = range_of(a, len, &lo_a), rc = range_of(c, len, &lo_c);
        // A flat slice records zero information, which avoids dividing by a zero range.
        if (!(ra > 0.0) || !(rc > 0.0)) {
            mi.push_back(0.0);
            continue;
        }
        // The bin count is checked only once a non-flat lag is reached, so b = 0 on constant data
        // returns 1 with no error.
        if (b == 0) return value_error(kMiBinsMustBePositive);
        // Ordered maps store only the cells that are occupied, so every p, pa and pc below is
        // positive and the log is finite.
        std::map<std::pair<uint64_t, uint64_t>, uint64_t> joint;
        std::map<uint64_t, uint64_t> ma, mc;
        for (uint64_t i = 0; i < len; ++i) {
            const uint64_t ba = bin_of(a[i], lo_a, ra, b), bc = bin_of(c[i], lo_c, rc, b);
            ++joint[{ba, bc}];
            ++ma[ba];
            ++mc[bc];
        }
        const double total = static_cast<double>(len);
        double v = 0.0;
        for (const auto& [cell, count] : joint) {
            const double p = static_cast<double>(count) / total;
            const double pa = static_cast<double>(ma[cell.first]) / total;
            const double pc = static_cast<double>(mc[cell.second]) / total;
            v += p * std::log(p / (pa * pc));
        }
        mi.push_back(v);
    }
    // mi[l - 1] holds the lag l.
    if (mi.size() >= 3)
        for (size_t l = 2; l + 1 <= mi.size(); ++l)
            if (l < mi.size() && mi[l - 1] < mi[l - 2] && mi[l - 1] < mi[l]) return uint64_t{l};
    // With no local minimum, the code picks the lag just after the largest drop between
    // consecutive lags, capped at L. Example: mi = [0.9, 0.5, 0.45] has drops of 0.4 and 0.05, so
    // at = 1 and it returns lag 2.
    if (mi.size() >= 2) {
        double best = 0.0;
        uint64_t at = 0;
        for (size_t l = 1; l < mi.size(); ++l) {
            const double drop = mi[l - 1] - mi[l];
            if (drop > 0.0 && drop > best) {
                best = drop;
                at = l;
            }
        }
        if (at != 0) return std::min<uint64_t>(at + 1, L);
    }
    // Mutual information that never decreases leaves tau at 1.
    return uint64_t{1};
}

// Row i is x[i], x[i+tau], …, x[i+(m-1)tau]. Example: m = 3, tau = 2 gives row 0 = x0, x2, x4.
PhaseSpace reconstruct_phase_space(const std::vector<double>& x, uint64_t m, uint64_t tau) {
    PhaseSpace ps;
    const uint64_t pts = phase_points(x.size(), m, tau);
    // The result is empty when no point fits or the size cap is exceeded.
    if (pts == 0) return ps;
    ps.points = pts;
    ps.dim = m;
    ps.data.resize(pts * m);
    for (uint64_t i = 0; i < pts; ++i)
        for (uint64_t d = 0; d < m; ++d) ps.data[i * m + d] = x[i + d * tau];
    return ps;
}

// Exponent, intercept and r_squared are NaN and the divergence sequence is empty; the other fields
// record the parameters that were tried.
LyapunovResult create_nan_result_dict(uint64_t m, uint64_t tau, const std::string& method, uint64_t size,
                                      uint64_t n) {
    return {kNaN, {}, m, tau, method, kNaN, kNaN, size, n};
}

LyapunovResult calculate_with_adjusted_params_optimized(const std::vector<double>& x, uint64_t m, uint64_t tau,
                                                        uint64_t max_t, const std::string& method, uint64_t n) {
    const PhaseSpace ps = reconstruct_phase_space(x, m, tau);
    const size_t N = ps.points;
    // Four or fewer points cannot give two divergence steps.
    if (N <= 4) return create_nan_result_dict(m, tau, method, N, n);

    // For more than 200 points the neighbour search is limited to ±W indices around i, with W =
    // min(N/10, 100). Example: N = 500 gives W = 50, so i = 10 searches j from 0 to 59. The
    // starting best_j is kept only if no distance compares below infinity.
    std::vector<size_t> nn(N);
    for (size_t i = 0; i < N; ++i) {
        size_t lo = 0, hi = N;
        size_t best_j = 0;
        if (N > 200) {
            const size_t W = std::min<size_t>(N / 10, 100);
            lo = i > W ? i - W : 0;
            hi = std::min(N, i + W);
            best_j = i == 0 ? 1 : i - 1;
        }
        double best = std::numeric_limits<double>::infinity();
        for (size_t j = lo; j < hi; ++j) {
            if (j == i) continue;
            const double d = sq_dist(ps, i, j);
            if (d < best) {
                best = d;
                best_j = j;
            }
        }
        nn[i] = best_j;
    }

    std::vector<double> div;
    // At most T-1 steps are kept. Example: max_t 30 and N = 40 give T = 20, so k runs from 1 to
    // 19.
    const uint64_t T = std::min<uint64_t>(max_t, N / 2);
    for (uint64_t k = 1; T >= 2 && k < T; ++k) {
        double sum = 0.0;
        size_t count = 0;
        for (size_t j = 0; j + k < N; ++j) {
            // Pairs whose neighbour would run past the last point are skipped.
            if (nn[j] + k >= N) continue;
            const double d2 = sq_dist(ps, j + k, nn[j] + k);
            // Near-zero distances are left out so the log stays finite.
            if (d2 > 1e-24) {
                sum += 0.5 * std::log(d2);
                ++count;
            }
        }
        // The sequence ends at the first step with no usable pair, so div[k] always belongs to
        // step k+1.
        if (count == 0) break;
        div.push_back(sum / static_cast<double>(count));
    }
    const size_t K = div.size();
    // At least two steps are needed to fit a line.
    if (K < 2) return create_nan_result_dict(m, tau, method, N, n);

    double st = 0.0, sy = 0.0, sty = 0.0, stt = 0.0;
    for (size_t k = 0; k < K; ++k) {
        const double t = static_cast<double>(k + 1);
        st += t;
        sy += div[k];
        sty += t * div[k];
        stt += t * t;
    }
    const double Kd = static_cast<double>(K);
    // Ordinary least-squares slope and intercept. With K ≥ 2 distinct t values the denominator is
    // positive.
    const double slope = (Kd * sty - st * sy) / (Kd * stt - st * st);
    const double intercept = (sy - slope * st) / Kd;
    const double ybar = sy / Kd;
    double ss_res = 0.0, ss_tot = 0.0;
    for (size_t k = 0; k < K; ++k) {
        const double t = static_cast<double>(k + 1);
        const double e = div[k] - intercept - slope * t;
        ss_res += e * e;
        ss_tot += (div[k] - ybar) * (div[k] - ybar);
    }
    // A constant divergence sequence gives r_squared 0 rather than a division by zero.
    const double r2 = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
    return {slope, std::move(div), m, tau, method, intercept, r2, N, n};
}

Result<LyapunovResult> calculate_lyapunov_exponent(View1<double> data, const Options& opt) {
    const uint64_t n = data.size;
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = data[i];
    double lo = 0.0;
    const double range = range_of(x.data(), n, &lo);
    // Constant or all-NaN data is not rescaled.
    if (range > 0.0)
        for (double& v : x) v = (v - lo) / range;

    uint64_t m = 0, tau = 0;
    // Method names other than the three listed fall into the last branch. That branch computes
    // both taus and uses m or tau when the caller supplied them.
    if (opt.method == "manual") {
        // Manual mode needs both m and tau.
        if (!opt.m || !opt.tau) return value_error(kManualNeedsParams);
        m = *opt.m;
        tau = *opt.tau;
    } else if (opt.method == "autocorrelation") {
        tau = find_optimal_tau_autocorr(x, opt.max_tau);
        m = automatic_m(n, tau, opt.max_m);
    } else if (opt.method == "mutual_info") {
        QV_ASSIGN_OR_RETURN(tau, find_optimal_tau_mutual_info(x, opt.max_tau, opt.mi_bins));
        m = automatic_m(n, tau, opt.max_m);
    } else {
        const uint64_t t_ac = find_optimal_tau_autocorr(x, opt.max_tau);
        QV_ASSIGN_OR_RETURN(const uint64_t t_mi, find_optimal_tau_mutual_info(x, opt.max_tau, opt.mi_bins));
        // Without a given tau the two estimates are averaged and rounded down. Example: 2 and 5
        // give 3.
        tau = opt.tau ? *opt.tau
                      : static_cast<uint64_t>((static_cast<unsigned __int128>(t_ac) + t_mi) / 2);
        m = opt.m ? *opt.m : automatic_m(n, tau, opt.max_m);
    }

    // Series shorter than 10 values always use m = 2 and tau = 1, whatever was asked.
    if (n < 10) {
        m = 2;
        tau = 1;
    } else {
        // m is clamped to [2, 10] and tau to [1, n/5] before adjustment.
        m = std::min<uint64_t>(std::max<uint64_t>(m, 2), 10);
        tau = std::max<uint64_t>(1, std::min<uint64_t>(tau, n / 5));
        const uint64_t tau0 = tau;
        bool accepted = false;
        // Up to 20 rounds. With too few points, tau is lowered; at tau 1, m is lowered and tau
        // restored; at m 2 the code settles on (2, 1). With too many values, m is lowered first,
        // then tau.
        for (int round = 0; round < 20 && !accepted; ++round) {
            const uint64_t N = embedded_points(n, m, tau);
            if (N < 5) {
                if (tau > 1) {
                    --tau;
                } else if (m > 2) {
                    --m;
                    tau = tau0;
                } else {
                    m = 2, tau = 1, accepted = true;
                }
            } else if (N * m > kMaxEmbeddingValues) {
                if (m > 2) {
                    --m;
                } else if (tau >= 2) {
                    --tau;
                } else {
                    m = 2, tau = 1, accepted = true;
                }
            } else {
                accepted = true;
            }
        }
        // If no round accepted the pair, (2, 1) is used.
        if (!accepted) m = 2, tau = 1;
    }

    // `phase_points` also applies the 1,000,000-value cap. If the chosen pair cannot build five
    // points, (2, 1) is tried, and otherwise a NaN result with size 0 is returned.
    if (phase_points(n, m, tau) >= 5)
        return calculate_with_adjusted_params_optimized(x, m, tau, opt.max_t, opt.method, n);
    if (phase_points(n, 2, 1) >= 5)
        return calculate_with_adjusted_params_optimized(x, 2, 1, opt.max_t, opt.method, n);
    return create_nan_result_dict(m, tau, opt.method, 0, n);
}

}  // namespace qv::time_series::lyapunov
