#include "statistics/rolling_window_core_feature.hpp"

namespace qv::statistics {

namespace {

using namespace core_feature;

// Degeneracy threshold of this member, in place of epsilon.
constexpr double kDelta = 1e-12;
constexpr double kMeanWeight = 0.7;
constexpr double kRmsWeight = 0.3;

// Every pair with at least two values gets a correlation: two flat windows correlate 1
// when their means agree and 0 otherwise, one flat window (or a non-positive product of
// the spreads) gives 0, and a NaN result becomes 0.
double ultra_correlation(std::size_t c, double sto, double st, double so, double vt, double vo, double, double)
{
    if (c < 2) return kNaN;
    const double cd = static_cast<double>(c);
    const bool flat_t = std::fabs(vt) < kDelta, flat_o = std::fabs(vo) < kDelta;
    if (flat_t && flat_o) return std::fabs(st / cd - so / cd) < kDelta ? 1.0 : 0.0;
    if (flat_t || flat_o || vt * vo <= 0.0) return 0.0;
    double r = (cd * sto - st * so) / std::sqrt(vt * vo);
    if (std::isnan(r)) r = 0.0;
    if (r < -1.0) r = -1.0;
    if (r > 1.0) r = 1.0;
    return r;
}

struct UltraRule {
    double operator()(std::size_t c, double sto, double st, double so, double vt, double vo, double rt,
                      double ro) const
    {
        return ultra_correlation(c, sto, st, so, vt, vo, rt, ro);
    }
};

class UltraPolicy {
public:
    UltraPolicy(const std::vector<double>& v, std::size_t u) : v_(v), u_(u), table_(v, u) {}

    bool target_ok(std::size_t) const { return true; }
    bool masked_target_ok(std::size_t, std::size_t) const { return true; }
    bool partner_ok(std::size_t) const { return true; }
    void pair(std::size_t k, std::size_t j, double* out)
    {
        pair_correlations(table_, v_.data(), u_, k, j, UltraRule{}, out, scratch_);
    }
    // 0.7 x mean absolute difference + 0.3 x root mean square difference, over the pairs
    // that differ by more than delta; 0 when none does.
    double importance(const std::vector<double>& b, const std::vector<double>& m) const
    {
        if (b.size() != m.size() || b.empty()) return kNaN;
        double abs_sum = 0.0, sq_sum = 0.0;
        std::size_t cnt = 0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const double d = b[i] - m[i];
            if (!(std::fabs(d) > kDelta)) continue;
            abs_sum += std::fabs(d);
            sq_sum += d * d;
            ++cnt;
        }
        if (cnt == 0) return 0.0;
        const double cd = static_cast<double>(cnt);
        return kMeanWeight * (abs_sum / cd) + kRmsWeight * std::sqrt(sq_sum / cd);
    }

private:
    const std::vector<double>& v_;
    std::size_t u_;
    WindowTable table_;
    std::vector<double> scratch_;
};

}  // namespace

qv::Result<CoreFeature> rolling_window_core_feature_ultra(qv::View1<double> values, std::size_t window_size)
{
    if (auto st = check_window(window_size, values.size); !st) return st.error();
    const std::vector<double> v = gather(values);
    UltraPolicy policy(v, window_size);
    return run_core_feature(v, window_size, policy);
}

}  // namespace qv::statistics
