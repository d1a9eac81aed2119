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

// Baseline correlations are cached for every unordered pair; past this many pairs the cache
// would cost more memory than it saves time, and correlations are computed afresh (a
// fresh value equals the cached one to the last bit).
constexpr std::size_t kMaxCachedPairs = std::size_t{1} << 24;
// Marks a cache cell not computed yet (correlations lie in [-1, 1] or are NaN).
constexpr double kUnset = 2.0;

class OptimizedCorrelationEngine {
public:
    OptimizedCorrelationEngine(const std::vector<double>& v, std::size_t u)
        : v_(v), u_(u), m_(v.size() - u + 1), stats_(m_)
    {
        for (std::size_t j = 0; j < m_; ++j) stats_[j] = one_pass(v.data() + j, u, kNoSkip);
        if (m_ >= 2 && m_ / 2 <= kMaxCachedPairs / (m_ - 1)) cache_.assign(m_ * (m_ - 1) / 2, kUnset);
    }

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
    double baseline(std::size_t k, std::size_t j)
    {
        if (cache_.empty()) return masked(k, j, kNoSkip);
        const std::size_t a = std::min(k, j), b = std::max(k, j);
        // Row a of the strict upper triangle starts after a rows of decreasing length.
        double& cell = cache_[a * (2 * m_ - a - 1) / 2 + (b - a - 1)];
        if (cell == kUnset) cell = masked(k, j, kNoSkip);
        return cell;
    }
    double masked(std::size_t k, std::size_t j, std::size_t p) const
    {
        return clamped_correlation(pair_sums(v_.data() + k, v_.data() + j, u_, p));
    }
    // sqrt(sum of squared differences / length of the baseline)
    double importance(const std::vector<double>& b, const std::vector<double>& m) const
    {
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
    std::size_t u_, m_;
    std::vector<OnePass> stats_;
    std::vector<double> cache_;
};

}  // namespace

qv::Result<CoreFeature> rolling_window_core_feature_optimized(qv::View1<double> values,
                                                              std::size_t window_size)
{
    if (auto st = check_window(window_size, values.size); !st) return st.error();
    const std::vector<double> v = gather(values);
    OptimizedCorrelationEngine engine(v, window_size);
    return run_core_feature(v, window_size, engine);
}

}  // namespace qv::statistics
