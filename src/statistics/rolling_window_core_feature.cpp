/*
 * Implements the reference member of the rolling core-feature family: it checks the arguments,
 * copies the series into a contiguous vector and lets a ReferencePolicy drive run_core_feature.
 * The policy's constructor builds the WindowTable of leave-one-out sums and flags which windows
 * may serve as partners. pair then correlates through pair_correlations with the clamped rule and
 * reuses one scratch buffer, so a policy object serves one sequential run. Importance is the RMS
 * difference between the unmasked and the masked correlation lists.
 */
#include "statistics/rolling_window_core_feature.hpp"

namespace qv::statistics {

namespace core_feature {

namespace {
constexpr const char* kMsgWindowTooSmall = "窗口大小必须至少为2";
constexpr const char* kMsgWindowTooLarge = "窗口大小不能超过序列长度";
}  // namespace

qv::Status check_window(std::size_t window_size, std::size_t n)
{
    // Both bounds keep m = n - u + 1 at least 1 and stop it from wrapping around in the size_t
    // arithmetic of the table and the run.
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
        // Strict comparisons keep the first of tied values: importance {0.2, NaN, 0.1, 0.2} gives
        // lo = 2 and hi = 0.
        if (lo == kNoSkip || x < importance[lo]) lo = p;
        if (hi == kNoSkip || x > importance[hi]) hi = p;
    }
    // When every importance is NaN, core and minor keep what the caller stored, which
    // run_core_feature initialises to NaN.
    if (lo == kNoSkip) return;
    core = window[lo];
    minor = window[hi];
}

WindowTable::WindowTable(const std::vector<double>& v, std::size_t u)
    : u_(u), clean_(v.size() - u + 1, 1)
{
    const std::size_t m = clean_.size(), cols = u + 1;
    sum_.resize(m * cols);
    spread_.resize(m * cols);
    root_.resize(m * cols);
    for (std::size_t w = 0; w < m; ++w) {
        const double* x = v.data() + w;
        for (std::size_t i = 0; i < u; ++i)
            if (std::isnan(x[i])) clean_[w] = 0;
        if (!clean_[w]) continue;  // pairs with this window take the general path
        for (std::size_t p = 0; p <= u; ++p) {
            double s = 0.0, ss = 0.0;
            for (std::size_t i = 0; i < u; ++i) {
                if (i == p) continue;
                s += x[i];
                ss += x[i] * x[i];
            }
            // c is the count of values summed, so spread is c^2 times the population variance. For
            // window {1, 2, 3} with p = 0: s = 5, ss = 13, c = 2, spread = 26 - 25 = 1 and root =
            // 1.
            const double c = static_cast<double>(p == u ? u : u - 1);
            const double spread = c * ss - s * s;
            sum_[w * cols + p] = s;
            spread_[w * cols + p] = spread;
            root_[w * cols + p] = std::sqrt(spread);
        }
    }
}

}  // namespace core_feature

namespace {

using namespace core_feature;

// Reference member: partners are the windows with at least two values and a two-pass
// population standard deviation above epsilon.
class ReferencePolicy {
public:
    ReferencePolicy(const std::vector<double>& v, std::size_t u) : v_(v), u_(u), partner_(v.size() - u + 1), table_(v, u)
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
            // Entries start at zero, so windows with too few values, or with a deviation within
            // epsilon, are never used as partners.
            partner_[j] = std::sqrt(ss / static_cast<double>(c)) > kEps;
        }
    }

    bool target_ok(std::size_t) const { return true; }
    bool masked_target_ok(std::size_t, std::size_t) const { return true; }
    bool partner_ok(std::size_t j) const { return partner_[j]; }
    void pair(std::size_t k, std::size_t j, double* out)
    {
        pair_correlations(table_, v_.data(), u_, k, j, ClampedRule{}, out, scratch_);
    }
    // rms_difference pairs base and masked by index and yields NaN when a NaN masked correlation
    // has left the two lists with different lengths.
    double importance(const std::vector<double>& b, const std::vector<double>& m) const
    {
        return rms_difference(b, m);
    }

private:
    const std::vector<double>& v_;
    std::size_t u_;
    std::vector<char> partner_;
    WindowTable table_;
    std::vector<double> scratch_;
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
