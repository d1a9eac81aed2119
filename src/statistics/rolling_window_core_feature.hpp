// Rolling core feature of a window: for every window of a series, the value at the offset
// whose removal moves the window's correlations with all other windows the least (core)
// and the most (minor). Four members share the outline below and differ in partner filter,
// degenerate rules, distance measure and caching; each member's rules live in its own unit
// as a policy for `run_core_feature`.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::statistics {

inline constexpr std::size_t kDefaultCoreWindow = 5;

struct CoreFeature {
    std::vector<double> core;
    std::vector<double> minor;
};

qv::Result<CoreFeature> rolling_window_core_feature(qv::View1<double> values, std::size_t window_size);
qv::Result<CoreFeature> rolling_window_core_feature_simd(qv::View1<double> values, std::size_t window_size);
qv::Result<CoreFeature> rolling_window_core_feature_optimized(qv::View1<double> values,
                                                              std::size_t window_size);
qv::Result<CoreFeature> rolling_window_core_feature_ultra(qv::View1<double> values, std::size_t window_size);

namespace core_feature {

inline constexpr double kEps = 2.220446049250313e-16;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Offset value meaning "leave nothing out".
inline constexpr std::size_t kNoSkip = static_cast<std::size_t>(-1);

// Sums over the aligned pairs (t, o) of two windows where neither value is NaN.
struct PairSums {
    std::size_t c = 0;
    double st = 0.0, so = 0.0, stt = 0.0, soo = 0.0, sto = 0.0;

    void add(double t, double o)
    {
        ++c;
        st += t;
        so += o;
        stt += t * t;
        soo += o * o;
        sto += t * o;
    }
    void join(const PairSums& b)
    {
        c += b.c;
        st += b.st;
        so += b.so;
        stt += b.stt;
        soo += b.soo;
        sto += b.sto;
    }
};

// Offsets in ascending order, `skip` left out.
inline PairSums pair_sums(const double* t, const double* o, std::size_t u, std::size_t skip)
{
    PairSums s;
    for (std::size_t i = 0; i < u; ++i) {
        if (i == skip || std::isnan(t[i]) || std::isnan(o[i])) continue;
        s.add(t[i], o[i]);
    }
    return s;
}

// Whole blocks of four offsets are summed on their own and then joined to the totals; the
// tail of fewer than four joins pair by pair. Identical to `pair_sums` below 8 offsets.
inline PairSums pair_sums_blocked4(const double* t, const double* o, std::size_t u)
{
    PairSums s;
    std::size_t i = 0;
    for (; i + 4 <= u; i += 4) {
        PairSums b;
        for (std::size_t q = i; q < i + 4; ++q)
            if (!std::isnan(t[q]) && !std::isnan(o[q])) b.add(t[q], o[q]);
        s.join(b);
    }
    for (; i < u; ++i)
        if (!std::isnan(t[i]) && !std::isnan(o[i])) s.add(t[i], o[i]);
    return s;
}

// Pearson correlation clamped to [-1, 1] from the pair count c, the cross sum and each side's
// sum, spread (c * sum(x^2) - sum(x)^2) and root of the spread; NaN when undefined (fewer
// than two pairs or a spread within epsilon of zero). A computed NaN clamps to -1.
inline double clamped_from_parts(std::size_t c, double sto, double st, double so, double vt, double vo,
                                 double rt, double ro)
{
    if (c < 2) return kNaN;
    if (std::fabs(vt) < kEps || std::fabs(vo) < kEps) return kNaN;
    const double cd = static_cast<double>(c);
    const double r = (cd * sto - st * so) / (ro * rt);
    const double lo = r >= -1.0 ? r : -1.0;  // NaN fails the test and becomes -1
    return lo < 1.0 ? lo : 1.0;
}

// The rule above as a function object, so that the pair walk inlines it.
struct ClampedRule {
    double operator()(std::size_t c, double sto, double st, double so, double vt, double vo, double rt,
                      double ro) const
    {
        return clamped_from_parts(c, sto, st, so, vt, vo, rt, ro);
    }
};

inline double clamped_correlation(const PairSums& s)
{
    const double c = static_cast<double>(s.c);
    const double vt = c * s.stt - s.st * s.st;
    const double vo = c * s.soo - s.so * s.so;
    return clamped_from_parts(s.c, s.sto, s.st, s.so, vt, vo, std::sqrt(vt), std::sqrt(vo));
}

// Root mean square of the element-wise differences; NaN for lists of different length,
// an empty list, or no comparable pair.
inline double rms_difference(const std::vector<double>& base, const std::vector<double>& masked)
{
    if (base.size() != masked.size() || base.empty()) return kNaN;
    double sum = 0.0;
    std::size_t cnt = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (std::isnan(base[i]) || std::isnan(masked[i])) continue;
        const double d = base[i] - masked[i];
        sum += d * d;
        ++cnt;
    }
    if (cnt == 0) return kNaN;
    return std::sqrt(sum / static_cast<double>(cnt));
}

qv::Status check_window(std::size_t window_size, std::size_t n);
std::vector<double> gather(qv::View1<double> values);

// The first smallest and first largest non-NaN importance pick the core and minor values.
void pick_offsets(const std::vector<double>& importance, const double* window, double& core,
                  double& minor);

// Each window's own sums with one offset left out (index u: none), in ascending offset order.
// When neither window of a pair holds a NaN these are exactly the pair's per-side sums, so a
// pair only needs its cross sums.
class WindowTable {
public:
    WindowTable(const std::vector<double>& v, std::size_t u);

    bool clean(std::size_t w) const { return clean_[w]; }
    double sum(std::size_t w, std::size_t p) const { return sum_[w * (u_ + 1) + p]; }
    double spread(std::size_t w, std::size_t p) const { return spread_[w * (u_ + 1) + p]; }
    double root(std::size_t w, std::size_t p) const { return root_[w * (u_ + 1) + p]; }

private:
    std::size_t u_;
    std::vector<char> clean_;
    std::vector<double> sum_, spread_, root_;
};

// Correlations of target k with partner j, out[p] with offset p left out and out[u] with
// nothing left out; NaN where undefined. `corr` is a member's rule over
// (c, cross sum, target sum, partner sum, target spread, partner spread, their roots).
template <class Corr>
void pair_correlations(const WindowTable& tab, const double* v, std::size_t u, std::size_t k, std::size_t j,
                       Corr corr, double* out, std::vector<double>& scratch)
{
    const double* t = v + k;
    const double* o = v + j;
    if (tab.clean(k) && tab.clean(j)) {
        // prefix[p] is the cross sum of offsets before p; continuing it past p skips p with
        // the very additions a plain walk would make.
        scratch.resize(2 * u + 1);
        double* q = scratch.data();
        double* prefix = q + u;
        prefix[0] = 0.0;
        for (std::size_t i = 0; i < u; ++i) {
            q[i] = t[i] * o[i];
            prefix[i + 1] = prefix[i] + q[i];
        }
        for (std::size_t p = 0; p < u; ++p) {
            double s = prefix[p];
            for (std::size_t i = p + 1; i < u; ++i) s += q[i];
            out[p] = corr(u - 1, s, tab.sum(k, p), tab.sum(j, p), tab.spread(k, p), tab.spread(j, p), tab.root(k, p),
                          tab.root(j, p));
        }
        out[u] = corr(u, prefix[u], tab.sum(k, u), tab.sum(j, u), tab.spread(k, u), tab.spread(j, u), tab.root(k, u),
                      tab.root(j, u));
        return;
    }
    for (std::size_t p = 0; p <= u; ++p) {
        const PairSums s = pair_sums(t, o, u, p == u ? kNoSkip : p);
        const double c = static_cast<double>(s.c);
        const double vt = c * s.stt - s.st * s.st;
        const double vo = c * s.soo - s.so * s.so;
        out[p] = corr(s.c, s.sto, s.st, s.so, vt, vo, std::sqrt(vt), std::sqrt(vo));
    }
}

// Shared outline. A policy provides:
//   bool target_ok(k)                 target may be correlated at all
//   bool masked_target_ok(k, p)       target with offset p removed may be correlated
//   bool partner_ok(j)                window j may be a partner
//   void pair(k, j, out)              pair_correlations of target k and partner j (u + 1 values)
//   double importance(base, masked_list)
template <class Policy>
CoreFeature run_core_feature(const std::vector<double>& v, std::size_t u, Policy& policy)
{
    const std::size_t n = v.size(), m = n - u + 1;
    CoreFeature out{std::vector<double>(n, kNaN), std::vector<double>(n, kNaN)};
    std::vector<double> base, importance(u), r(u + 1);
    std::vector<std::vector<double>> masked(u);
    std::vector<char> masked_ok(u);
    base.reserve(m);
    for (auto& l : masked) l.reserve(m);
    for (std::size_t k = 0; k < m; ++k) {
        base.clear();
        for (auto& l : masked) l.clear();
        const bool target = policy.target_ok(k);
        for (std::size_t p = 0; p < u; ++p) masked_ok[p] = target && policy.masked_target_ok(k, p);
        if (target) {
            for (std::size_t j = 0; j < m; ++j) {
                if (j == k || !policy.partner_ok(j)) continue;
                policy.pair(k, j, r.data());
                if (!std::isnan(r[u])) base.push_back(r[u]);
                for (std::size_t p = 0; p < u; ++p)
                    if (masked_ok[p] && !std::isnan(r[p])) masked[p].push_back(r[p]);
            }
        }
        for (std::size_t p = 0; p < u; ++p) importance[p] = policy.importance(base, masked[p]);
        pick_offsets(importance, v.data() + k, out.core[k + u - 1], out.minor[k + u - 1]);
    }
    return out;
}

}  // namespace core_feature
}  // namespace qv::statistics
