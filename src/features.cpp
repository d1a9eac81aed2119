/*
 * Computes a fixed set of summary features for every column of a float32 matrix, plus the Pearson
 * correlation of every column pair, and returns them as flat value and name lists. column_features
 * fills one slot per Feature entry for a column. The distribution statistics drop NaN, while
 * autocorrelation, trend, period means and LZ use the full column with its positions.
 * get_features_factors_varnel_full stores the slots feature-major, so each feature becomes one
 * group of m values. It then emits these groups, the tail means when asked, the pair correlations
 * and the last three groups, in that order.
 */
#include "features.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include "lz_complexity.hpp"

namespace qv::features {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Spread below the float32 machine epsilon counts as a constant column for the histogram entropy.
constexpr float kEntropyMinRange = 1.1920929e-7f;

float quantile_sorted(std::span<const float> v, float q)
{
    const std::size_t l = v.size();
    if (l == 0) return kNaN;
    if (l == 1) return v[0];
    // Interpolates linearly between neighbours at position q*(l-1). For l=5 and q=0.95, p=3.8, so
    // the result is 0.2*v[3] + 0.8*v[4]. At q=1, j is clamped so that i and j both point at the
    // last value.
    const float p = q * static_cast<float>(l - 1);
    const auto i = static_cast<std::size_t>(std::floor(p));
    const std::size_t j = std::min(i + 1, l - 1);
    const float f = p - static_cast<float>(i);
    return (1.0f - f) * v[i] + f * v[j];
}

float mean_of(std::span<const float> v)
{
    if (v.empty()) return kNaN;
    float s = 0.0f;
    for (float x : v) s += x;
    return s / static_cast<float>(v.size());
}

// Mean of the non-NaN values of x[from, to); NaN when there is none.
float mean_non_nan(std::span<const float> x, std::size_t from, std::size_t to)
{
    float s = 0.0f;
    std::size_t c = 0;
    for (std::size_t t = from; t < to; ++t)
        if (!std::isnan(x[t])) {
            s += x[t];
            ++c;
        }
    return c == 0 ? kNaN : s / static_cast<float>(c);
}

// Ascending sort of NaN-free floats: an LSD radix sort on order-preserving keys for long columns.
void sort_floats(std::vector<float>& v)
{
    constexpr std::size_t kRadixMin = 2048;
    if (v.size() < kRadixMin) {
        std::sort(v.begin(), v.end());
        return;
    }
    std::vector<uint32_t> keys(v.size()), tmp(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto b = std::bit_cast<uint32_t>(v[i]);
        // Builds an order-preserving key. Negative floats have all bits flipped, so larger
        // magnitudes sort lower. Non-negative floats get the sign bit set, so they sort above
        // every negative. Comparing the keys as unsigned integers then matches comparing the
        // floats.
        keys[i] = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
    }
    // Two stable counting passes, on the low and then the high 16 bits, sort the 32-bit keys.
    // count is shifted by one slot, so after the prefix sum count[d] is the first output index of
    // digit d.
    for (int shift = 0; shift < 32; shift += 16) {
        std::vector<std::size_t> count((1u << 16) + 1, 0);
        for (uint32_t k : keys) ++count[((k >> shift) & 0xFFFFu) + 1];
        for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
        for (uint32_t k : keys) tmp[count[(k >> shift) & 0xFFFFu]++] = k;
        keys.swap(tmp);
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        const uint32_t k = keys[i];
        // Inverts the key mapping: a set top bit marks a float that was non-negative.
        v[i] = std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
    }
}

// sorted: the column's values ascending (the column holds no NaN when this is called).
float lz_feature(std::span<const float> x, const std::vector<float>& sorted)
{
    const std::size_t n = x.size();
    // Cut points are the 33% and 66% order statistics, taken by truncated index. For n=10 the
    // indices are 2 and 5, so values up to sorted[2] become 1, values up to sorted[5] become 2,
    // and the rest become 3.
    const float t1 = sorted[static_cast<std::size_t>(static_cast<float>(n - 1) * 0.33f)];
    const float t2 = sorted[static_cast<std::size_t>(static_cast<float>(n - 1) * 0.66f)];
    std::vector<uint8_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = x[i] <= t1 ? 1 : (x[i] <= t2 ? 2 : 3);
    // The phrase count c is scaled as c*ln(n)/(ln(k)*n). A one-element column returns 0, and a
    // column yielding fewer than three distinct symbols returns NaN.
    const auto c = static_cast<float>(lz::phrase_count(s));
    if (n == 1) return 0.0f;
    const std::size_t k = lz::distinct_symbols(s);
    if (k < 3) return kNaN;
    const auto nf = static_cast<float>(n);
    return c * std::log(nf) / (std::log(static_cast<float>(k)) * nf);
}

float entropy_feature(std::span<const float> v, std::size_t n)
{
    if (v.empty()) return 0.0f;
    const auto [mnit, mxit] = std::minmax_element(v.begin(), v.end());
    const float mn = *mnit, mx = *mxit;
    // A column whose spread is under the threshold has entropy 0, which also keeps the bin width
    // from being zero below.
    if (mx - mn < kEntropyMinRange) return 0.0f;
    // The bin count uses n, the column length including NaN, not the number of values. For n=10
    // this gives ceil(log2 10)+1 = 5 equal-width bins.
    const auto bins = static_cast<std::size_t>(std::ceil(std::log2(static_cast<float>(n)))) + 1;
    const float width = (mx - mn) / static_cast<float>(bins);
    std::vector<std::size_t> counts(bins, 0);
    for (float x : v) {
        const float f = std::floor((x - mn) / width);
        std::size_t b;
        if (std::isnan(f))  // only with an infinite end: the value sits at that end
            b = x == mn ? 0 : bins - 1;
        else
            b = f >= static_cast<float>(bins - 1) ? bins - 1 : static_cast<std::size_t>(f);
        ++counts[b];
    }
    const auto l = static_cast<float>(v.size());
    float h = 0.0f;
    for (std::size_t c : counts)
        if (c > 0) {
            const float p = static_cast<float>(c) / l;
            // Shannon entropy in nats over the non-empty bins, where p is the bin's share of the
            // non-NaN values.
            h -= p * std::log(p);
        }
    return h;
}

float max_range_product(std::span<const float> v, std::size_t n)
{
    const std::size_t l = v.size();
    if (l < 2) return 0.0f;
    // A pair's score is the smaller of its two values times their index distance.
    auto score = [&](std::size_t a, std::size_t b) { return std::min(v[a], v[b]) * static_cast<float>(b - a); };
    float best = -kInf;
    std::size_t ka = 0, kb = l - 1;  // the first pair scored keeps the lead when no score beats -inf
    std::size_t a = 0, b = l - 1;
    // Two pointers start at the outer ends and move inward. The pointer at the smaller value
    // moves, and ties move b. For {1,3,2} the sweep scores (0,2)=2 and then (1,2)=2, and keeps the
    // first.
    while (a < b) {
        const float s = score(a, b);
        if (s > best) {
            best = s;
            ka = a;
            kb = b;
        }
        if (v[a] < v[b])
            ++a;
        else
            --b;
    }
    // Adjacent pairs are scored in a second pass. The strict > keeps the earlier pair on ties.
    for (std::size_t i = 0; i + 1 < l; ++i) {
        const float s = score(i, i + 1);
        if (s > best) {
            best = s;
            ka = i;
            kb = i + 1;
        }
    }
    // Returns the winning pair's index span divided by the column length n. For {1,3,2} with n=3,
    // the pair (0,2) gives 2/3.
    return static_cast<float>(kb - ka) / static_cast<float>(n);
}

float trend_of(std::span<const float> x)
{
    // Pearson correlation between each non-NaN value and its 1-based position, so NaN gaps keep
    // the true time index. The first pass finds the means and the second sums the centred
    // products.
    float sp = 0.0f, sv = 0.0f;
    std::size_t l = 0;
    for (std::size_t t = 0; t < x.size(); ++t)
        if (!std::isnan(x[t])) {
            sp += static_cast<float>(t + 1);
            sv += x[t];
            ++l;
        }
    if (l < 2) return 0.0f;
    const float mp = sp / static_cast<float>(l), mv = sv / static_cast<float>(l);
    float spv = 0.0f, spp = 0.0f, svv = 0.0f;
    for (std::size_t t = 0; t < x.size(); ++t)
        if (!std::isnan(x[t])) {
            const float dp = static_cast<float>(t + 1) - mp, dv = x[t] - mv;
            spv += dp * dv;
            spp += dp * dp;
            svv += dv * dv;
        }
    // Fewer than two values, or a constant column, give 0 rather than NaN.
    if (spp == 0.0f || svv == 0.0f) return 0.0f;
    return spv / (std::sqrt(spp) * std::sqrt(svv));
}

// The per-column values in output-group order.
enum Feature {
    kMean, kMedian, kStd, kSkew, kKurt, kP5, kP25, kP75, kP95, kIqr, kCv, kAutocorr, kAutocorrAbs, kTrend,
    kPeriodDiff, kPeriodRatio, kAboveP90, kBelowP10, kLz, kEntropy, kMaxRange, kFeatureCount
};

constexpr const char* kSuffix[kFeatureCount] = {
    "mean", "median", "std", "skew", "kurt", "p5", "p25", "p75", "p95", "iqr", "cv", "autocorr1",
    "autocorr1_abs", "trend", "period_diff", "period_ratio", "mean_above_p90", "mean_below_p10",
    "lz_complexity", "entropy_1d", "max_range_product"};

// out must hold kFeatureCount floats. The two tail slots are written only when tails is set.
void column_features(std::span<const float> x, bool tails, float* out)
{
    const std::size_t n = x.size();
    std::vector<float> v;
    v.reserve(n);
    for (float e : x)
        if (!std::isnan(e)) v.push_back(e);
    const std::size_t l = v.size();
    const auto lf = static_cast<float>(l);

    const float mean = mean_of(v);
    // The NaN-free copy is sorted once and shared by the median, the percentiles, the tail
    // thresholds and the LZ cut points.
    std::vector<float> sorted = v;
    sort_floats(sorted);
    out[kMean] = mean;
    // An even count averages the middle pair: l=4 gives (sorted[1]+sorted[2])/2.
    out[kMedian] = l == 0 ? kNaN : (l % 2 == 1 ? sorted[l / 2] : (sorted[l / 2 - 1] + sorted[l / 2]) * 0.5f);

    float s2 = 0.0f, s3 = 0.0f, s4 = 0.0f;
    for (float e : v) {
        const float d = e - mean;
        const float d2 = d * d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
    }
    // Sample variance uses divisor l-1. Skew needs more than two values and kurtosis more than
    // three. A variance below 1e-30 reports 0 for both instead of dividing by a near-zero value.
    const float var = l > 1 ? s2 / (lf - 1.0f) : kNaN;
    out[kStd] = l > 1 ? std::sqrt(var) : kNaN;
    if (l > 2)
        out[kSkew] = std::fabs(var) < 1e-30f ? 0.0f
                                             : lf * s3 / ((lf - 1.0f) * (lf - 2.0f)) / std::pow(var, 1.5f);
    else
        out[kSkew] = kNaN;
    if (l > 3)
        out[kKurt] = std::fabs(var) < 1e-30f
                         ? 0.0f
                         : lf * ((lf + 1.0f) * s4 - 3.0f * (lf - 1.0f) * s2 * s2 / lf) /
                               ((lf - 3.0f) * (lf - 1.0f) * (lf - 2.0f)) / (var * var);
    else
        out[kKurt] = kNaN;

    out[kP5] = quantile_sorted(sorted, 0.05f);
    out[kP25] = quantile_sorted(sorted, 0.25f);
    out[kP75] = quantile_sorted(sorted, 0.75f);
    out[kP95] = quantile_sorted(sorted, 0.95f);
    out[kIqr] = out[kP75] - out[kP25];
    // The 1e-8 term keeps a zero mean from dividing by zero. A NaN std carries through to the
    // result.
    out[kCv] = out[kStd] / (std::fabs(mean) + 1e-8f);

    if (n >= 2) {
        // shifted[t] is x[t-1], with NaN at t=0. corr_pair therefore pairs each value with its
        // predecessor and skips any pair that holds a NaN.
        std::vector<float> shifted(n);
        shifted[0] = kNaN;
        std::copy(x.begin(), x.end() - 1, shifted.begin() + 1);
        out[kAutocorr] = corr_pair(x, shifted);
    } else {
        out[kAutocorr] = kNaN;
    }
    out[kAutocorrAbs] = std::fabs(out[kAutocorr]);
    out[kTrend] = trend_of(x);

    float first = kNaN, last = kNaN;
    if (n > 2) {
        // Compares the means of the first and last thirds of the full column, ignoring NaN. For
        // n=10, u=3, so rows 0-2 are compared with rows 7-9. Columns of two or fewer rows leave
        // both means NaN, so diff and ratio are NaN.
        const std::size_t u = n / 3;
        first = mean_non_nan(x, 0, u);
        last = mean_non_nan(x, n - u, n);
    }
    out[kPeriodDiff] = last - first;
    out[kPeriodRatio] = last / (std::fabs(first) + 1e-8f);

    if (tails) {
        const float q90 = quantile_sorted(sorted, 0.9f);
        const float q10 = quantile_sorted(sorted, 0.1f);
        float sa = 0.0f, sb = 0.0f;
        std::size_t ca = 0, cb = 0;
        // Iterates x rather than v: NaN compares false both ways, so it is skipped. The strict
        // comparisons leave out values equal to a threshold. When no value lies beyond a
        // threshold, the mean is 0.
        for (float e : x) {
            if (e > q90) {
                sa += e;
                ++ca;
            }
            if (e < q10) {
                sb += e;
                ++cb;
            }
        }
        out[kAboveP90] = ca == 0 ? 0.0f : sa / static_cast<float>(ca);
        out[kBelowP10] = cb == 0 ? 0.0f : sb / static_cast<float>(cb);
    }
    out[kLz] = l < n ? kNaN : lz_feature(x, sorted);  // a NaN anywhere: no symbols
    // Entropy and max range use the NaN-free values, but the full length n for the bin count and
    // the scaling.
    out[kEntropy] = entropy_feature(v, n);
    out[kMaxRange] = max_range_product(v, n);
}

std::string name_of(const std::vector<std::string>& col_names, std::size_t c)
{
    // Missing names become empty strings, so the generated names then begin with the separator.
    return c < col_names.size() ? col_names[c] : std::string();
}

}  // namespace

float col_quantile(std::span<const float> column, float q)
{
    std::vector<float> v;
    v.reserve(column.size());
    for (float e : column)
        if (!std::isnan(e)) v.push_back(e);
    // Uses the same quantile rule as column_features on the NaN-free values, but sorts them with
    // std::sort.
    std::sort(v.begin(), v.end());
    return quantile_sorted(v, q);
}

float corr_pair(std::span<const float> a, std::span<const float> b)
{
    // Only the common prefix of the two spans is used. Rows where either side is NaN are skipped
    // in both passes, so the means and the sums cover the same rows.
    const std::size_t len = std::min(a.size(), b.size());
    float sa = 0.0f, sb = 0.0f;
    std::size_t k = 0;
    for (std::size_t t = 0; t < len; ++t)
        if (!std::isnan(a[t]) && !std::isnan(b[t])) {
            sa += a[t];
            sb += b[t];
            ++k;
        }
    if (k < 2) return kNaN;
    const float ma = sa / static_cast<float>(k), mb = sb / static_cast<float>(k);
    float sab = 0.0f, saa = 0.0f, sbb = 0.0f;
    for (std::size_t t = 0; t < len; ++t)
        if (!std::isnan(a[t]) && !std::isnan(b[t])) {
            const float da = a[t] - ma, db = b[t] - mb;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
    // With no spread on either side the ratio is undefined, so NaN is returned.
    if (saa == 0.0f || sbb == 0.0f) return kNaN;
    return sab / (std::sqrt(sbb) * std::sqrt(saa));
}

void push_group(FeatureSet& out, std::span<const float> group, const char* suffix,
                const std::vector<std::string>& col_names)
{
    for (std::size_t c = 0; c < group.size(); ++c) {
        out.values.push_back(group[c]);
        out.names.push_back(name_of(col_names, c) + "_" + suffix);
    }
}

FeatureSet get_features_factors_varnel_full(View2<float> data, const std::vector<std::string>& col_names,
                                            bool include_tail_means)
{
    FeatureSet out;
    const std::size_t n = data.rows, m = data.cols;
    if (n == 0 || m == 0) return out;

    // Each column is copied into contiguous storage because data may be strided in any direction.
    // The copies are kept for the pair correlations later.
    std::vector<std::vector<float>> cols(m, std::vector<float>(n));
    std::vector<float> table(kFeatureCount * m);  // feature-major: group f of column c at f*m + c
    std::vector<float> per(kFeatureCount);
    for (std::size_t c = 0; c < m; ++c) {
        for (std::size_t r = 0; r < n; ++r) cols[c][r] = data(r, c);
        column_features(cols[c], include_tail_means, per.data());
        for (std::size_t f = 0; f < kFeatureCount; ++f) table[f * m + c] = per[f];
    }
    // Counts 19 groups per column (16 before the tails and 3 after the correlations), m(m-1)/2
    // pairs and 2m tail values. For m=3 with tails this gives 57+3+6=66.
    const std::size_t total = 19 * m + m * (m - 1) / 2 + (include_tail_means ? 2 * m : 0);
    out.values.reserve(total);
    out.names.reserve(total);
    // Group f is the contiguous slice table[f*m, f*m+m), which holds one value per column in
    // column order.
    auto group = [&](int f) { push_group(out, {table.data() + f * m, m}, kSuffix[f], col_names); };
    for (int f = kMean; f <= kPeriodRatio; ++f) group(f);
    if (include_tail_means) {
        group(kAboveP90);
        group(kBelowP10);
    }
    // Pairs run with i<j across the upper triangle row by row. For m=3 the order is (0,1), (0,2),
    // (1,2).
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) {
            out.values.push_back(corr_pair(cols[i], cols[j]));
            out.names.push_back(name_of(col_names, i) + "_corr_" + name_of(col_names, j));
        }
    // The last three groups come after the correlations, so their positions in the output depend
    // on m.
    group(kLz);
    group(kEntropy);
    group(kMaxRange);
    return out;
}

}  // namespace qv::features
