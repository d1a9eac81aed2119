/*
 * Computes the rolling-window core feature with an engine that screens both the target window and
 * its partner windows. At construction it caches the count, mean and standard deviation of every
 * window's non-NaN values. partner_ok and target_ok read that cache. masked_target_ok recomputes
 * the same statistics for the target with one offset left out. pair hands each target–partner pair
 * to pair_correlations with ClampedRule, and importance scores a baseline against a masked result
 * as a root-mean-square difference. The engine holds a reference to the gathered series, so the
 * series must outlive it.
 */
#include "statistics/rolling_window_core_feature.hpp"

namespace qv::statistics {

namespace {

using namespace core_feature;

// One-pass statistics of a window's non-NaN values; fewer than two values record count 0
// and NaN moments.
struct OnePass {
    std::size_t count = 0;
    double mean = kNaN;
    double std = kNaN;
};

// Entry `skip` and NaN entries are left out, and the variance is the population form E[x²] −
// mean². For example, 1, 2, 3 give s = 6, ss = 14, mean 2, var = 14/3 − 4 ≈ 0.667 and std ≈ 0.816.
// Any variance at or below kEps, including a slightly negative one from rounding, gives std 0 and
// never reaches sqrt.
OnePass one_pass(const double* w, std::size_t u, std::size_t skip)
{
    std::size_t c = 0;
    double s = 0.0, ss = 0.0;
    for (std::size_t i = 0; i < u; ++i) {
        if (i == skip || std::isnan(w[i])) continue;
        ++c;
        s += w[i];
        ss += w[i] * w[i];
    }
    OnePass r;
    if (c < 2) return r;
    const double cd = static_cast<double>(c);
    r.count = c;
    r.mean = s / cd;
    const double var = ss / cd - r.mean * r.mean;
    r.std = var > kEps ? std::sqrt(var) : 0.0;
    return r;
}

class OptimizedCorrelationEngine {
public:
    // The cache has one entry per window start, v.size() − u + 1 of them; for example, 10 values
    // with u = 4 give 7 windows. This count needs u ≤ v.size(), which check_window is asked about
    // before construction.
    OptimizedCorrelationEngine(const std::vector<double>& v, std::size_t u)
        : v_(v), u_(u), stats_(v.size() - u + 1), table_(v, u)
    {
        for (std::size_t j = 0; j < stats_.size(); ++j) stats_[j] = one_pass(v.data() + j, u, kNoSkip);
    }

    // The target is judged by the same cached test as a partner: at least two values and a
    // standard deviation above kEps.
    bool target_ok(std::size_t k) const { return partner_ok(k); }
    // The target without offset p must keep two values and a variance whose root is above
    // epsilon.
    bool masked_target_ok(std::size_t k, std::size_t p) const
    {
        const double* w = v_.data() + k;
        std::size_t c = 0;
        double s = 0.0, ss = 0.0;
        for (std::size_t i = 0; i < u_; ++i) {
            if (i == p || std::isnan(w[i])) continue;
            ++c;
            s += w[i];
            ss += w[i] * w[i];
        }
        if (c < 2) return false;
        const double cd = static_cast<double>(c);
        const double mean = s / cd;
        const double var = ss / cd - mean * mean;
        return var > kEps && std::sqrt(var) > kEps;
    }
    bool partner_ok(std::size_t j) const { return stats_[j].count >= 2 && stats_[j].std > kEps; }
    // scratch_ is a buffer reused across calls, so pair changes the engine and cannot be const.
    void pair(std::size_t k, std::size_t j, double* out)
    {
        pair_correlations(table_, v_.data(), u_, k, j, ClampedRule{}, out, scratch_);
    }
    // sqrt(sum of squared differences / length of the baseline)
    double importance(const std::vector<double>& b, const std::vector<double>& m) const
    {
        // Mismatched or empty inputs give NaN. For example, b = {1, 2} and m = {1, 4} give sqrt(4
        // / 2) ≈ 1.414.
        if (b.size() != m.size() || b.empty()) return kNaN;
        double sum = 0.0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const double d = b[i] - m[i];
            sum += d * d;
        }
        return std::sqrt(sum / static_cast<double>(b.size()));
    }

private:
    const std::vector<double>& v_;
    std::size_t u_;
    std::vector<OnePass> stats_;
    WindowTable table_;
    std::vector<double> scratch_;
};

}  // namespace

qv::Result<CoreFeature> rolling_window_core_feature_optimized(qv::View1<double> values,
                                                              std::size_t window_size)
{
    // The engine sizes its cache as values.size − window_size + 1, so it is built only after this
    // check passes.
    if (auto st = check_window(window_size, values.size); !st) return st.error();
    const std::vector<double> v = gather(values);
    OptimizedCorrelationEngine engine(v, window_size);
    return run_core_feature(v, window_size, engine);
}

}  // namespace qv::statistics
