/*
 * Picks, in each timestamp group, the largest-volume row among those on levels 3 to 9 whose volume
 * reaches a percentile threshold. It then follows those rows over consecutive groups as segments
 * keyed by their six-decimal price text. analyze_asks builds the threshold and groups rows by
 * truncated time. It walks the groups in ascending key order, extending, replacing or sweeping
 * segments as it goes. Each finished segment with at least min_duration snapshots gets its time
 * window rebuilt by collect_segment_data and turned into one row by standard_row (24 values) or
 * ratio_row (14 values), in the order the segments finished.
 */
#include "abnormal_asks_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

namespace qv::abnormal_asks {

namespace {

// Equals the double machine epsilon and serves as the zero tolerance for denominators and for the
// price-equality test when extending a segment.
constexpr double EPS = 2.220446049250313e-16;

// A run of abnormal picks: rows and times of its first and last pick, their price, the number of
// timestamp groups merged into it (not raw rows), and the level, which analyze_asks keeps within 3
// to 9.
struct AbnormalSegment {
    uint64_t start_row, end_row;
    double price, start_time, end_time;
    uint64_t duration_rows;
    int32_t level;
};

// One timestamp group inside a segment window; level l sits at index l-1, and levels that no row
// filled stay 0.
struct SegmentSnapshot {
    double volumes[10] = {}, prices[10] = {};
    double time = 0;
};

// Truncates toward zero, so times 12.1 and 12.9 share key 12 and -3.7 gives -3; NaN maps to 0, and
// out-of-range values saturate so the cast stays defined.
int64_t snapshot_key(double t)
{
    if (std::isnan(t)) return 0;
    if (t >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (t <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
}

std::string price_text(double p)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.6f", p);
    return buf;
}

// Returns 0 on an empty vector; many features rely on this to default to 0 when every sample was
// skipped.
double mean_of(const std::vector<double>& v)
{
    if (v.empty()) return 0.0;
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Reads b at the indices of a, so b must be at least as long; returns 0 when either series is
// constant, since the denominator then falls below EPS.
double pearson(const std::vector<double>& a, const std::vector<double>& b)
{
    const double ma = mean_of(a), mb = mean_of(b);
    double num = 0, da = 0, db = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        num += (a[i] - ma) * (b[i] - mb);
        da += (a[i] - ma) * (a[i] - ma);
        db += (b[i] - mb) * (b[i] - mb);
    }
    const double den = std::sqrt(da * db);
    return den >= EPS ? num / den : 0.0;
}

// Sample standard deviation (n-1) divided by the mean, so the sign follows the mean; 0 when the
// mean is near zero or there are fewer than two values.
double cv(const std::vector<double>& a)
{
    const double m = mean_of(a);
    if (!(std::abs(m) > EPS)) return 0.0;
    if (a.size() < 2) return 0.0;
    double q = 0;
    for (double x : a) q += (x - m) * (x - m);
    return std::sqrt(q / static_cast<double>(a.size() - 1)) / m;
}

// Builds one snapshot per integer time key for rows with time in [start, end]. A row with a level
// outside 1 to 10 still creates its snapshot but fills nothing, and a later row with the same key
// and level overwrites the earlier one.
std::vector<SegmentSnapshot> collect_segment_data(View1<double> t, View1<int32_t> num, View1<double> price,
                                                  View1<double> vol, double start, double end)
{
    std::unordered_map<int64_t, size_t> at;
    std::vector<SegmentSnapshot> snaps;
    for (size_t i = 0; i < t.size; ++i) {
        if (!(start <= t[i] && t[i] <= end)) continue;
        const int64_t key = snapshot_key(t[i]);
        auto [it, fresh] = at.try_emplace(key, snaps.size());
        if (fresh) {
            snaps.emplace_back();
            snaps.back().time = t[i];
        }
        const int32_t n = num[i];
        if (n >= 1 && n <= 10) {
            snaps[it->second].volumes[n - 1] = vol[i];
            snaps[it->second].prices[n - 1] = price[i];
        }
    }
    // Rows may arrive out of time order; the stable sort keeps tied snapshots in first-seen order,
    // and each snapshot's time is that of the first row seen for its key.
    std::stable_sort(snaps.begin(), snaps.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    return snaps;
}

// The 24 standard features, indexed in the order of get_feature_names. L is 3 to 9, so levels L-1
// and L+1 always exist and both bands are non-empty.
std::vector<double> standard_row(const AbnormalSegment& seg, const std::vector<SegmentSnapshot>& W)
{
    std::vector<double> r(24, 0.0);
    const size_t m = W.size();
    const int L = seg.level;
    auto v = [&](size_t k, int l) { return W[k].volumes[l - 1]; };
    // Change of level l from snapshot k-1 to k; only valid for k of at least 1.
    auto d = [&](size_t k, int l) { return v(k, l) - v(k - 1, l); };
    // Telescopes to (last - first) / (m-1); level volumes 100, 150, 130 give (130-100)/2 = 15.
    auto level_change_mean = [&](int l) {
        double s = 0;
        for (size_t k = 1; k < m; ++k) s += d(k, l);
        return s / static_cast<double>(m - 1);
    };
    // Change features need at least two snapshots; with fewer, r[0] to r[6] stay 0.
    if (m >= 2) {
        r[0] = level_change_mean(L);
        r[1] = level_change_mean(L - 1);
        r[2] = level_change_mean(L + 1);
        double s = 0;
        for (int l = 1; l <= L - 1; ++l) s += level_change_mean(l);
        // L-1 is at least 2 and 10-L at least 1, so neither band average divides by zero.
        r[3] = s / (L - 1);
        s = 0;
        for (int l = L + 1; l <= 10; ++l) s += level_change_mean(l);
        r[4] = s / (10 - L);
        // Sums each step's change over the whole band first, then averages over the m-1 steps.
        double sb = 0, sa = 0;
        for (size_t k = 1; k < m; ++k) {
            double b = 0, a = 0;
            for (int l = 1; l <= L - 1; ++l) b += d(k, l);
            for (int l = L + 1; l <= 10; ++l) a += d(k, l);
            sb += b, sa += a;
        }
        r[5] = sb / static_cast<double>(m - 1);
        r[6] = sa / static_cast<double>(m - 1);
    }
    // Divides the time span by 1e9, so nanosecond times give seconds.
    r[7] = (seg.end_time - seg.start_time) / 1e9;
    r[8] = static_cast<double>(seg.duration_rows);
    // With no snapshot in the window only the two duration values are set.
    if (m == 0) return r;
    std::vector<double> share, total, c11, c12, c13, sd, sk, ku, cv18, cv19;
    for (size_t k = 0; k < m; ++k) {
        double T = 0;
        for (int l = 1; l <= 10; ++l) T += v(k, l);
        total.push_back(T);
        // Snapshots whose total volume is not positive are left out of the share mean rather than
        // counted as 0.
        if (T > 0) share.push_back(v(k, L) / T);
        // Correlation of volume with level number 1 to 10: positions are centred on 5.5, and their
        // squared deviations sum to 82.5.
        const double mu = T / 10;
        double num = 0, q = 0;
        for (int i = 1; i <= 10; ++i) {
            num += (i - 5.5) * (v(k, i) - mu);
            q += (v(k, i) - mu) * (v(k, i) - mu);
        }
        const double den = std::sqrt(q * 82.5);
        c11.push_back(den < EPS ? 0.0 : num / den);
        // Both sub-ranges include level L itself: 1 to L and L to 10.
        std::vector<double> lv1, pos1, lv2, pos2;
        for (int l = 1; l <= L; ++l) lv1.push_back(v(k, l)), pos1.push_back(l);
        for (int l = L; l <= 10; ++l) lv2.push_back(v(k, l)), pos2.push_back(l);
        c12.push_back(pearson(lv1, pos1));
        c13.push_back(pearson(lv2, pos2));
        // Sample standard deviation of the ten volumes, since q is divided by 9.
        const double sigma = std::sqrt(q / 9);
        sd.push_back(sigma);
        double z3 = 0, z4 = 0;
        if (std::abs(sigma) >= EPS)
            for (int i = 1; i <= 10; ++i) {
                const double z = (v(k, i) - mu) / sigma;
                z3 += z * z * z;
                z4 += z * z * z * z;
            }
        // The constants are sqrt(10·9)/8 for skewness, and 11 = n+1, 27 = 3(n-1) and 9/56 =
        // (n-1)/((n-2)(n-3)) for kurtosis, with n = 10. Both are 0 for a flat book.
        sk.push_back(std::abs(sigma) >= EPS ? (z3 / 10) * 1.1858541225631423 : 0.0);
        ku.push_back(std::abs(sigma) >= EPS ? ((z4 / 10) * 11 - 27) * 0.16071428571428573 : 0.0);
        cv18.push_back(cv(lv1));
        cv19.push_back(cv(lv2));
    }
    r[9] = mean_of(share);
    r[10] = mean_of(total);
    // These three means are computed per snapshot but only reported when there are two or more
    // snapshots.
    if (m >= 2) r[11] = mean_of(c11), r[12] = mean_of(c12), r[13] = mean_of(c13);
    r[14] = mean_of(sd);
    r[15] = mean_of(sk);
    r[16] = mean_of(ku);
    // Lag-1 correlation of each level across consecutive snapshots needs at least two pairs; the
    // ten per-level results are averaged.
    if (m >= 3) {
        double s = 0;
        for (int l = 1; l <= 10; ++l) {
            std::vector<double> a, b;
            for (size_t k = 0; k + 1 < m; ++k) a.push_back(v(k, l)), b.push_back(v(k + 1, l));
            s += pearson(a, b);
        }
        r[17] = s / 10;
    }
    r[18] = mean_of(cv18);
    r[19] = mean_of(cv19);
    if (m >= 2) {
        // Relative price change of level L from the first to the last snapshot; it stays 0 when
        // the first price is near zero.
        const double p0 = W[0].prices[L - 1];
        if (std::abs(p0) > EPS) r[20] = (W[m - 1].prices[L - 1] - p0) / p0;
        // q = 0, 1, 2 reads levels L-1, L, L+1 and stores them at r[22], r[21], r[23], matching
        // the name order x, x-1, x+1.
        for (int q = 0; q < 3; ++q) {
            std::vector<double> series;
            for (size_t k = 0; k < m; ++k) series.push_back(v(k, L - 1 + q));
            r[21 + (q == 0 ? 1 : q == 1 ? 0 : 2)] = cv(series);
        }
    }
    return r;
}

// The 14 relative features, in the order of get_ratio_feature_names; all stay 0 with one snapshot
// or none. T, B and A hold each snapshot's total, below-L and above-L volume, and their means
// scale the changes.
std::vector<double> ratio_row(const AbnormalSegment& seg, const std::vector<SegmentSnapshot>& W)
{
    std::vector<double> r(14, 0.0);
    const size_t m = W.size();
    if (m <= 1) return r;
    const int L = seg.level;
    auto v = [&](size_t k, int l) { return W[k].volumes[l - 1]; };
    auto d = [&](size_t k, int l) { return v(k, l) - v(k - 1, l); };
    std::vector<double> T, B, A;
    for (size_t k = 0; k < m; ++k) {
        double t = 0, b = 0, a = 0;
        for (int l = 1; l <= 10; ++l) t += v(k, l);
        for (int l = 1; l <= L - 1; ++l) b += v(k, l);
        for (int l = L + 1; l <= 10; ++l) a += v(k, l);
        T.push_back(t), B.push_back(b), A.push_back(a);
    }
    const double Tb = mean_of(T), Bb = mean_of(B), Ab = mean_of(A);
    auto chg = [&](int l) {
        double s = 0;
        for (size_t k = 1; k < m; ++k) s += d(k, l);
        return s / static_cast<double>(m - 1);
    };
    auto rate = [&](int l) {
        std::vector<double> rs;
        for (size_t k = 1; k < m; ++k)
            if (std::abs(v(k - 1, l)) > EPS) rs.push_back(d(k, l) / v(k - 1, l));
        return mean_of(rs);
    };
    if (std::abs(Tb) > EPS) r[0] = chg(L) / Tb, r[1] = chg(L - 1) / Tb, r[2] = chg(L + 1) / Tb;
    double below = 0, above = 0, rb = 0, ra = 0;
    for (int l = 1; l <= L - 1; ++l) below += chg(l), rb += rate(l);
    for (int l = L + 1; l <= 10; ++l) above += chg(l), ra += rate(l);
    // Averages the per-level mean changes over each band's level count, at least 2 below and at
    // least 1 above.
    below /= (L - 1), above /= (10 - L);
    if (std::abs(Bb) > EPS) r[3] = below / Bb;
    if (std::abs(Ab) > EPS) r[4] = above / Ab;
    std::vector<double> dB, dA, rB, rA;
    for (size_t k = 1; k < m; ++k) {
        double b = 0, a = 0;
        for (int l = 1; l <= L - 1; ++l) b += d(k, l);
        for (int l = L + 1; l <= 10; ++l) a += d(k, l);
        dB.push_back(b), dA.push_back(a);
        // Each step's band change is taken relative to the band total of the step before, skipping
        // near-zero totals.
        if (std::abs(B[k - 1]) > EPS) rB.push_back(b / B[k - 1]);
        if (std::abs(A[k - 1]) > EPS) rA.push_back(a / A[k - 1]);
    }
    if (std::abs(Bb) > EPS) r[5] = mean_of(dB) / Bb;
    if (std::abs(Ab) > EPS) r[6] = mean_of(dA) / Ab;
    r[7] = rate(L), r[8] = rate(L - 1), r[9] = rate(L + 1);
    // Mean over the band's levels of each level's mean change rate.
    r[10] = rb / (L - 1), r[11] = ra / (10 - L);
    r[12] = mean_of(rB), r[13] = mean_of(rA);
    return r;
}

}  // namespace

// Order matches the indices written by standard_row.
std::vector<std::string> get_feature_names()
{
    return {"x档volume变化量均值", "x-1档volume变化量均值", "x+1档volume变化量均值", "1到x-1档各自变化量均值的均值",
            "x+1到10档各自变化量均值的均值", "1到x-1档变化量总和均值", "x+1到10档变化量总和均值", "异常持续时间_秒",
            "异常持续行数", "x档volume占比均值", "1到10档volume总和均值", "1到10档volume与档位相关系数均值",
            "1到x档volume与档位相关系数均值", "x到10档volume与档位相关系数均值", "1到10档volume标准差均值",
            "1到10档volume偏度均值", "1到10档volume峰度均值", "1到10档volume一阶自相关均值", "1到x档volume变异系数均值",
            "x到10档volume变异系数均值", "异常区间price变化率", "x档volume变异系数", "x-1档volume变异系数",
            "x+1档volume变异系数"};
}

// Order matches the indices written by ratio_row.
std::vector<std::string> get_ratio_feature_names()
{
    return {"x档volume变化量均值比例", "x-1档volume变化量均值比例", "x+1档volume变化量均值比例",
            "1到x-1档各自变化量均值比例", "x+1到10档各自变化量均值比例", "1到x-1档变化量总和均值比例",
            "x+1到10档变化量总和均值比例", "x档volume变化率均值", "x-1档volume变化率均值", "x+1档volume变化率均值",
            "1到x-1档各自变化率均值的多期均值", "x+1到10档各自变化率均值的多期均值", "1到x-1档各档位变化率总和的多期均值",
            "x+1到10档各档位变化率总和的多期均值"};
}

// Returns an error when the four arrays differ in length. Empty input yields the column names with
// zero rows.
Result<Features> analyze_asks(View1<double> t, View1<int32_t> num, View1<double> price, View1<double> vol,
                              uint64_t min_duration, bool ratio_mode, double pct)
{
    const size_t n = t.size;
    if (num.size != n || price.size != n || vol.size != n) return value_error("输入数组长度不一致");
    Features out;
    out.names = ratio_mode ? get_ratio_feature_names() : get_feature_names();
    out.cols = out.names.size();
    if (n == 0) return out;
    std::vector<double> sorted(n);
    for (size_t i = 0; i < n; ++i) {
        // NaN would break the strict ordering that the sort below needs.
        if (std::isnan(vol[i])) return value_error("volume 不能包含 NaN（阈值需要对成交量排序）");
        sorted[i] = vol[i];
    }
    std::sort(sorted.begin(), sorted.end());
    // idx is floor(pct·n), clamped to [0, n-1], and is 0 for NaN or non-positive pct. With n = 200
    // and pct = 0.95 the threshold is sorted[190]; any pct of 1 or more picks the maximum. The
    // upper test keeps the cast defined.
    const double x = pct * static_cast<double>(n);
    size_t idx = !(x > 0) ? 0 : x >= 1.8446744073709552e19 ? SIZE_MAX : static_cast<size_t>(x);
    if (idx >= n) idx = n - 1;
    const double threshold = sorted[idx];

    std::unordered_map<int64_t, std::vector<size_t>> groups;
    // Rows in a group keep their input order, which decides ties in the pick below.
    for (size_t i = 0; i < n; ++i) groups[snapshot_key(t[i])].push_back(i);
    std::vector<int64_t> keys;
    keys.reserve(groups.size());
    for (const auto& [k, v] : groups) keys.push_back(k);
    // Unordered-map iteration has no order, so keys are sorted to walk groups forward in time.
    std::sort(keys.begin(), keys.end());

    // Active segments by price text; a sweep closes them in start-row order.
    std::map<std::string, AbnormalSegment> active;
    std::vector<AbnormalSegment> finished;
    // Closes every active segment at once, keeping those that reached min_duration and appending
    // them by start row.
    auto sweep = [&] {
        std::vector<AbnormalSegment> closing;
        for (auto& [txt, s] : active)
            if (s.duration_rows >= min_duration) closing.push_back(s);
        std::sort(closing.begin(), closing.end(), [](const auto& a, const auto& b) { return a.start_row < b.start_row; });
        finished.insert(finished.end(), closing.begin(), closing.end());
        active.clear();
    };
    for (int64_t key : keys) {
        double running = 0.0;
        std::optional<size_t> abnormal;
        for (size_t i : groups[key]) {
            const double v = vol[i];
            // running starts at 0 and the test is strict, so the pick needs positive volume and
            // the first row with the largest qualifying volume wins.
            if (v > running && num[i] >= 3 && num[i] <= 9 && v >= threshold) {
                running = v;
                abnormal = i;
            }
        }
        // A group without a pick ends all segments, so a segment only spans consecutive groups
        // that each had a pick.
        if (!abnormal) {
            sweep();
            continue;
        }
        const size_t r = *abnormal;
        const int32_t L = num[r];
        const double p = price[r];
        const std::string txt = price_text(p);
        const AbnormalSegment fresh{r, r, p, t[r], t[r], 1, L};
        // Only the segment with the pick's price text is touched; segments at other prices stay
        // open.
        auto it = active.find(txt);
        if (it == active.end()) {
            active.emplace(txt, fresh);
        } else if (std::abs(L - it->second.level) <= 1 && std::abs(p - it->second.price) < EPS) {
            it->second.end_row = r;
            it->second.end_time = t[r];
            ++it->second.duration_rows;
        } else {
            if (it->second.duration_rows >= min_duration) finished.push_back(it->second);
            it->second = fresh;
        }
    }
    sweep();
    out.rows = finished.size();
    out.matrix.reserve(out.rows * out.cols);
    for (const auto& seg : finished) {
        // Each segment rescans all n rows to rebuild its window.
        auto W = collect_segment_data(t, num, price, vol, seg.start_time, seg.end_time);
        auto row = ratio_mode ? ratio_row(seg, W) : standard_row(seg, W);
        out.matrix.insert(out.matrix.end(), row.begin(), row.end());
    }
    return out;
}

}  // namespace qv::abnormal_asks
