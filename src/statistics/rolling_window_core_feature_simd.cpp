#include "statistics/rolling_window_core_feature.hpp"

namespace qv::statistics {

namespace {

using namespace core_feature;

// The correlation engine of this member: every other window is a partner, and the baseline
// sums run in blocks of four pairs. Below eight offsets the blocks add in the plain order, so
// the shared pair walk already gives the baseline.
class SimdCorrelationEngine {
public:
    SimdCorrelationEngine(const std::vector<double>& v, std::size_t u) : v_(v), u_(u), table_(v, u) {}

    bool target_ok(std::size_t) const { return true; }
    bool masked_target_ok(std::size_t, std::size_t) const { return true; }
    bool partner_ok(std::size_t) const { return true; }
    void pair(std::size_t k, std::size_t j, double* out)
    {
        pair_correlations(table_, v_.data(), u_, k, j, ClampedRule{}, out, scratch_);
        if (u_ >= 8) out[u_] = clamped_correlation(pair_sums_blocked4(v_.data() + k, v_.data() + j, u_));
    }
    double importance(const std::vector<double>& b, const std::vector<double>& m) const
    {
        return rms_difference(b, m);
    }

private:
    const std::vector<double>& v_;
    std::size_t u_;
    WindowTable table_;
    std::vector<double> scratch_;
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
