#include <algorithm>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "statistics/rolling_window_core_feature.hpp"

namespace qv::statistics {

namespace {

using namespace core_feature;

// Baseline correlations by unordered window pair, bounded; when full the entry used least
// recently (smallest use stamp) makes room. Correlations are symmetric to the last bit, so
// a hit returns exactly what a fresh computation would.
class PairCache {
public:
    explicit PairCache(std::size_t capacity) : capacity_(capacity) { index_.reserve(capacity + 1); }

    bool find(std::uint64_t key, double& value)
    {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        order_.splice(order_.end(), order_, it->second);  // newest stamp
        value = it->second->second;
        return true;
    }

    void insert(std::uint64_t key, double value)
    {
        if (capacity_ == 0) return;
        if (index_.size() >= capacity_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
        order_.emplace_back(key, value);
        index_.emplace(key, std::prev(order_.end()));
    }

private:
    using Entry = std::pair<std::uint64_t, double>;
    std::size_t capacity_;
    std::list<Entry> order_;  // oldest stamp first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

// The correlation engine of this member: every other window is a partner, and baseline
// sums run in blocks of four pairs.
class SimdCorrelationEngine {
public:
    SimdCorrelationEngine(const std::vector<double>& v, std::size_t u)
        : v_(v), u_(u), cache_(std::min<std::size_t>(2 * (v.size() - u + 1), 10000))
    {
    }

    bool target_ok(std::size_t) const { return true; }
    bool masked_target_ok(std::size_t, std::size_t) const { return true; }
    bool partner_ok(std::size_t) const { return true; }
    double baseline(std::size_t k, std::size_t j)
    {
        const std::uint64_t key = (static_cast<std::uint64_t>(std::min(k, j)) << 32) | std::max(k, j);
        double r;
        if (cache_.find(key, r)) return r;
        r = clamped_correlation(pair_sums_blocked4(v_.data() + k, v_.data() + j, u_));
        cache_.insert(key, r);
        return r;
    }
    double masked(std::size_t k, std::size_t j, std::size_t p) const
    {
        return clamped_correlation(pair_sums(v_.data() + k, v_.data() + j, u_, p));
    }
    double importance(const std::vector<double>& b, const std::vector<double>& m) const
    {
        return rms_difference(b, m);
    }

private:
    const std::vector<double>& v_;
    std::size_t u_;
    PairCache cache_;
};

}  // namespace

qv::Result<CoreFeature> rolling_window_core_feature_simd(qv::View1<double> values, std::size_t window_size)
{
    if (auto st = check_window(window_size, values.size); !st) return st.error();
    const std::vector<double> v = gather(values);
    SimdCorrelationEngine engine(v, window_size);
    return run_core_feature(v, window_size, engine);
}

}  // namespace qv::statistics
