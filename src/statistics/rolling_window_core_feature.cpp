#include "statistics/rolling_window_core_feature.hpp"

namespace qv::statistics {

namespace core_feature {

namespace {
constexpr const char* kMsgWindowTooSmall = "窗口大小必须至少为2";
constexpr const char* kMsgWindowTooLarge = "窗口大小不能超过序列长度";
}  // namespace

qv::Status check_window(std::size_t window_size, std::size_t n)
{
    if (window_size < 2) return qv::value_error(kMsgWindowTooSmall);
    if (window_size > n) return qv::value_error(kMsgWindowTooLarge);
    return qv::ok();
}

std::vector<double> gather(qv::View1<double> values)
{
    std::vector<double> v(values.size);
    for (std::size_t i = 0; i < values.size; ++i) v[i] = values[i];
    return v;
}

void pick_offsets(const std::vector<double>& importance, const double* window, double& core, double& minor)
{
    std::size_t lo = kNoSkip, hi = kNoSkip;
    for (std::size_t p = 0; p < importance.size(); ++p) {
        const double x = importance[p];
        if (std::isnan(x)) continue;
        if (lo == kNoSkip || x < importance[lo]) lo = p;
        if (hi == kNoSkip || x > importance[hi]) hi = p;
    }
    if (lo == kNoSkip) return;
    core = window[lo];
    minor = window[hi];
}

}  // namespace core_feature

namespace {

using namespace core_feature;

// Reference member: partners are the windows with at least two values and a two-pass
// population standard deviation above epsilon.
class ReferencePolicy {
public:
    ReferencePolicy(const std::vector<double>& v, std::size_t u) : v_(v), u_(u), partner_(v.size() - u + 1)
    {
        for (std::size_t j = 0; j < partner_.size(); ++j) {
            const double* w = v.data() + j;
            std::size_t c = 0;
            double sum = 0.0;
            for (std::size_t i = 0; i < u; ++i)
                if (!std::isnan(w[i])) {
                    ++c;
                    sum += w[i];
                }
            if (c < 2) continue;  // c == 1 has std 0, c == 0 has none
            const double mean = sum / static_cast<double>(c);
            double ss = 0.0;
            for (std::size_t i = 0; i < u; ++i)
                if (!std::isnan(w[i])) ss += (w[i] - mean) * (w[i] - mean);
            partner_[j] = std::sqrt(ss / static_cast<double>(c)) > kEps;
        }
    }

    bool target_ok(std::size_t) const { return true; }
    bool masked_target_ok(std::size_t, std::size_t) const { return true; }
    bool partner_ok(std::size_t j) const { return partner_[j]; }
    double baseline(std::size_t k, std::size_t j) const { return masked(k, j, kNoSkip); }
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
    std::vector<char> partner_;
};

}  // namespace

qv::Result<CoreFeature> rolling_window_core_feature(qv::View1<double> values, std::size_t window_size)
{
    if (auto st = check_window(window_size, values.size); !st) return st.error();
    const std::vector<double> v = gather(values);
    ReferencePolicy policy(v, window_size);
    return run_core_feature(v, window_size, policy);
}

}  // namespace qv::statistics
