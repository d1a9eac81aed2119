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

// Pearson correlation clamped to [-1, 1]; NaN when undefined (fewer than two pairs or a
// near-zero c*sum(x^2) - sum(x)^2 on either side). A computed NaN clamps to -1.
inline double clamped_correlation(const PairSums& s)
{
    if (s.c < 2) return kNaN;
    const double c = static_cast<double>(s.c);
    const double vt = c * s.stt - s.st * s.st;
    const double vo = c * s.soo - s.so * s.so;
    if (std::fabs(vt) < kEps || std::fabs(vo) < kEps) return kNaN;
    const double r = (c * s.sto - s.st * s.so) / (std::sqrt(vo) * std::sqrt(vt));
    const double lo = r >= -1.0 ? r : -1.0;  // NaN fails the test and becomes -1
    return lo < 1.0 ? lo : 1.0;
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

// Shared outline. A policy provides:
//   bool target_ok(k)                       target may have a baseline at all
//   bool masked_target_ok(k, p)             target with offset p removed may be correlated
//   bool partner_ok(j)                      window j may be a partner
//   double baseline(k, j)                   correlation with nothing left out (NaN: undefined)
//   double masked(k, j, p)                  correlation with offset p left out
//   double importance(base, masked_list)
template <class Policy>
CoreFeature run_core_feature(const std::vector<double>& v, std::size_t u, Policy& policy)
{
    const std::size_t n = v.size(), m = n - u + 1;
    CoreFeature out{std::vector<double>(n, kNaN), std::vector<double>(n, kNaN)};
    std::vector<double> base, masked, importance(u);
    base.reserve(m);
    masked.reserve(m);
    for (std::size_t k = 0; k < m; ++k) {
        base.clear();
        if (policy.target_ok(k)) {
            for (std::size_t j = 0; j < m; ++j) {
                if (j == k || !policy.partner_ok(j)) continue;
                const double r = policy.baseline(k, j);
                if (!std::isnan(r)) base.push_back(r);
            }
        }
        for (std::size_t p = 0; p < u; ++p) {
            masked.clear();
            if (policy.target_ok(k) && policy.masked_target_ok(k, p)) {
                for (std::size_t j = 0; j < m; ++j) {
                    if (j == k || !policy.partner_ok(j)) continue;
                    const double r = policy.masked(k, j, p);
                    if (!std::isnan(r)) masked.push_back(r);
                }
            }
            importance[p] = policy.importance(base, masked);
        }
        pick_offsets(importance, v.data() + k, out.core[k + u - 1], out.minor[k + u - 1]);
    }
    return out;
}

}  // namespace core_feature
}  // namespace qv::statistics
