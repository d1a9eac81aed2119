/*
 * Finds volume peaks among a day's trades and describes the smaller trades near each one. Two
 * volume thresholds come from a descending sort at the positions given by top1 and top2. A trade
 * is a peak when it reaches the first threshold and no other trade within the window has a larger
 * volume. The peak's neighbours are the trades within the window that reach the second threshold;
 * they are later trades only unless with_forth is set, and of a different flag when flag_different
 * is set. They give a volume list and a distance list in seconds, from which the local helpers
 * fill one 17-value row per peak. A peak with no neighbours yields a row of zeros.
 */
#include "trade_peak_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace qv::trade_peak {

namespace {

constexpr double EPS = 2.220446049250313e-16;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Index into the descending sort: q·n truncated, with NaN or non-positive products giving 0 and
// very large ones saturating, then clamped to n−1. For example, q=0.1 and n=50 give index 5, the
// sixth largest volume. The caller ensures n ≥ 1.
size_t threshold_pos(double q, size_t n)
{
    const double x = q * static_cast<double>(n);
    size_t p = !(x > 0) ? 0 : x >= 1.8446744073709552e19 ? SIZE_MAX : static_cast<size_t>(x);
    return std::min(p, n - 1);
}

double mean(const std::vector<double>& x)
{
    double s = 0;
    for (double v : x) s += v;
    return s / static_cast<double>(x.size());
}

// Sample standard deviation (divides by n−1); 0 for fewer than 2 values.
double sd(const std::vector<double>& x)
{
    if (x.size() < 2) return 0;
    const double m = mean(x);
    double q = 0;
    for (double v : x) q += (v - m) * (v - m);
    return std::sqrt(q / static_cast<double>(x.size() - 1));
}

// Pearson correlation of two equal-length lists, returning 0 when either centred sum of squares is
// below EPS.
double corr(const std::vector<double>& x, const std::vector<double>& y)
{
    const double mx = mean(x), my = mean(y);
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    if (sxx < EPS || syy < EPS) return 0.0;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

// Lag-1 autocorrelation as the correlation of x[0..n−2] with x[1..n−1]; 0 below 3 values.
double autocorr(const std::vector<double>& x)
{
    if (x.size() < 3) return 0.0;
    return corr(std::vector<double>(x.begin(), x.end() - 1), std::vector<double>(x.begin() + 1, x.end()));
}

// Mean cubed z-score, using the sample deviation, scaled by √(m(m−1))/(m−2). It is 0 below 3
// values or for a flat list.
double skew(const std::vector<double>& x)
{
    const double m = static_cast<double>(x.size()), mu = mean(x), s = sd(x);
    if (x.size() < 3 || s < EPS) return 0.0;
    double z3 = 0;
    for (double v : x) z3 += std::pow((v - mu) / s, 3);
    return std::sqrt(m * (m - 1)) / (m - 2) * (z3 / m);
}

// Mean fourth power of z-scores, corrected by the m−1, m−2, m−3 factors; 0 below 4 values or for a
// flat list.
double kurt(const std::vector<double>& x)
{
    const double m = static_cast<double>(x.size()), mu = mean(x), s = sd(x);
    if (x.size() < 4 || s < EPS) return 0.0;
    double z4 = 0;
    for (double v : x) z4 += std::pow((v - mu) / s, 4);
    return (m - 1) / ((m - 2) * (m - 3)) * ((m + 1) * (z4 / m) - 3 * (m - 1));
}

// Coefficient of variation, whose sign follows the mean; 0 when the mean is within EPS of zero.
double cv(const std::vector<double>& x)
{
    const double m = mean(x);
    return std::abs(m) > EPS ? sd(x) / m : 0.0;
}

// For up to 100 points this is the DTW cost between volumes and distances, on an m×m table with
// absolute-difference cost and fmin over the three predecessors. Longer lists use the plain
// Euclidean distance instead, which keeps memory and time linear. With m=1 both give |v0−d0|.
double dtw_or_euclid(const std::vector<double>& v, const std::vector<double>& d)
{
    const size_t m = v.size();
    if (m > 100) {
        double s = 0;
        for (size_t k = 0; k < m; ++k) s += (v[k] - d[k]) * (v[k] - d[k]);
        return std::sqrt(s);
    }
    std::vector<double> D(m * m, kInf);
    auto c = [&](size_t i, size_t j) { return std::abs(v[i] - d[j]); };
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j) {
            double best;
            if (i == 0 && j == 0) best = 0;
            else if (i == 0) best = D[j - 1];
            else if (j == 0) best = D[(i - 1) * m];
            else best = std::fmin(std::fmin(D[(i - 1) * m + j], D[i * m + j - 1]), D[(i - 1) * m + j - 1]);
            D[i * m + j] = c(i, j) + best;
        }
    return D[m * m - 1];
}

}  // namespace

std::vector<std::string> get_feature_names()
{
    return {"小峰成交量总和比值", "小峰平均成交量比值", "小峰个数", "时间间隔均值秒", "成交量时间相关系数", "DTW距离",
            "成交量变异系数", "成交量偏度", "成交量峰度", "成交量趋势", "成交量自相关", "时间变异系数", "时间偏度",
            "时间峰度", "时间趋势", "时间自相关", "成交量加权时间距离"};
}

// Correlation of x with its positions 0..n−1; 0 below 2 values or when x is flat.
double calculate_trend(const std::vector<double>& x)
{
    if (x.size() < 2) return 0.0;
    std::vector<double> pos(x.size());
    for (size_t i = 0; i < x.size(); ++i) pos[i] = static_cast<double>(i);
    return corr(x, pos);
}

Result<std::vector<double>> trade_peak_analysis(View1<int64_t> t, View1<double> vol, View1<int32_t> f, double top1,
                                                double top2, double window_s, bool flag_different, bool with_forth)
{
    const size_t n = t.size;
    std::vector<double> out;
    if (n == 0) return out;
    if (vol.size != n || f.size != n) return value_error("输入数组长度不一致");
    std::vector<double> sorted(n);
    for (size_t i = 0; i < n; ++i) {
        // NaN is rejected only when there are at least 2 trades. A lone NaN passes, then fails the
        // `vol[p] >= T1` test and yields no row.
        if (std::isnan(vol[i]) && n >= 2) return value_error("volume 含 NaN，无法排序（第 " + std::to_string(i) + " 个）");
        sorted[i] = vol[i];
    }
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const double T1 = sorted[threshold_pos(top1, n)], T2 = sorted[threshold_pos(top2, n)];
    const double wd = window_s * 1e9;
    // Window seconds become nanoseconds with saturation at the int64 limits, and NaN becomes 0. A
    // negative window makes `within` false for every pair, so each trade reaching T1 becomes a
    // neighbour-less peak.
    const int64_t w = std::isnan(wd) ? 0
                      : wd >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max()
                      : wd <= -9.2233720368547758e18 ? std::numeric_limits<int64_t>::min()
                                                      : static_cast<int64_t>(wd);
    // The difference is taken in unsigned arithmetic so timestamps of opposite extremes cannot
    // overflow.
    auto dist = [&](size_t i, size_t j) {
        const int64_t a = t[i], b = t[j];
        return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b) : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    };
    auto within = [&](size_t i, size_t j) { return w >= 0 && dist(i, j) <= static_cast<uint64_t>(w); };
    for (size_t p = 0; p < n; ++p) {
        if (!(vol[p] >= T1)) continue;
        bool peak = true;
        // Only a strictly larger volume disqualifies, so equal volumes within the window both
        // count as peaks.
        for (size_t j = 0; j < n && peak; ++j)
            if (j != p && within(p, j) && vol[j] > vol[p]) peak = false;
        if (!peak) continue;
        std::vector<double> v, d;
        for (size_t j = 0; j < n; ++j) {
            if (j == p) continue;
            // Without `with_forth` only strictly later trades count; a trade at the peak's own
            // timestamp is excluded.
            if (!with_forth && !(t[j] > t[p])) continue;
            if (!within(p, j) || !(vol[j] >= T2)) continue;
            if (flag_different && f[j] == f[p]) continue;
            v.push_back(vol[j]);
            d.push_back(static_cast<double>(dist(p, j)) / 1e9);
        }
        std::vector<double> row(17, 0.0);
        const size_t m = v.size();
        if (m > 0) {
            double sv = 0, svd = 0;
            for (size_t k = 0; k < m; ++k) sv += v[k], svd += v[k] * d[k];
            const double Vp = vol[p];
            row[0] = sv / Vp;
            row[1] = mean(v) / Vp;
            row[2] = static_cast<double>(m);
            row[3] = mean(d);
            row[4] = m >= 2 ? corr(v, d) : 0.0;
            row[5] = dtw_or_euclid(v, d);
            row[6] = cv(v);
            row[7] = skew(v);
            row[8] = kurt(v);
            row[9] = calculate_trend(v);
            row[10] = autocorr(v);
            row[11] = cv(d);
            row[12] = skew(d);
            row[13] = kurt(d);
            row[14] = calculate_trend(d);
            row[15] = autocorr(d);
            // Column 16 is the volume-weighted mean distance, Σv·d / Σv, or 0 when the volume sum
            // is within EPS of zero.
            row[16] = std::abs(sv) >= EPS ? svd / sv : 0.0;
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

}  // namespace qv::trade_peak
