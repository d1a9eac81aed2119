/*
 * Buckets trades by minute (the timestamp floored to a multiple of kMinute, which the code treats
 * as 60 seconds of 1e9 ticks each). For every minute after the first one present, it keeps only
 * the trades whose price exactly equals a price traded in the previous present minute. From those
 * matched trades it derives 25 columns: volume and count shares, the second-of-minute span they
 * cover, buy counts for flag 66, correlations with their order, and moments of their seconds. The
 * first minute, and any minute with no match, keeps NaN everywhere except column 24. Rows are
 * appended flat in ascending minute order.
 */
#include "price_breakthrough_stats.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>

namespace qv::breakthrough {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMinute = 60000000000LL;

struct MinuteData {
    std::vector<int64_t> times;
    std::vector<double> volumes, prices;
    std::vector<int64_t> flags;
};

// Whole seconds within the minute, truncated by integer division: t = 125.7e9 gives 5.7e9 after
// the modulo and 5.0 after the division.
double sec(int64_t t) { return static_cast<double>((t % kMinute) / 1000000000); }

// Pearson correlation of x with the positions 1..k, or NaN when either has zero variance (for
// example matched flags that are all 1). Callers pass k >= 2 only.
double ordinal_corr(const std::vector<double>& x)
{
    const size_t k = x.size();
    double mx = 0, my = 0;
    for (size_t i = 0; i < k; ++i) mx += x[i], my += static_cast<double>(i + 1);
    mx /= static_cast<double>(k), my /= static_cast<double>(k);
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < k; ++i) {
        const double dy = static_cast<double>(i + 1) - my;
        sxy += (x[i] - mx) * dy, sxx += (x[i] - mx) * (x[i] - mx), syy += dy * dy;
    }
    const double prod = sxx * syy;
    return prod == 0 ? kNaN : sxy / std::sqrt(prod);
}

// Hashes the raw 8 bytes of the double; NaN prices are filtered out before any lookup.
struct PriceHash {
    size_t operator()(double p) const
    {
        uint64_t b;
        std::memcpy(&b, &p, 8);
        return std::hash<uint64_t>()(b);
    }
};

}  // namespace

std::vector<std::string> column_names()
{
    return {"未突破成交量总和", "未突破成交量占本分钟比例", "未突破成交量占上分钟比例", "未突破交易笔数",
            "未突破笔数占本分钟比例", "未突破笔数占上分钟比例", "未突破最后一笔秒数", "未突破第一笔秒数",
            "未突破时间跨度秒数", "未突破时间段内总成交量", "未突破时间段成交量占本分钟比例",
            "未突破时间段内总交易笔数", "未突破时间段笔数占本分钟比例", "未突破主买笔数", "未突破主买笔数比例",
            "未突破主买成交量", "未突破主买成交量比例", "平均未突破时间跨度", "未突破成交量与序号相关性",
            "未突破标志与序号相关性", "未突破秒数均值", "未突破秒数标准差", "未突破秒数偏度", "未突破秒数峰度",
            "分钟时间标记"};
}

Result<std::vector<double>> compute_non_breakthrough_stats(View1<int64_t> t, View1<double> v, View1<double> p,
                                                           View1<int64_t> f)
{
    const size_t n = t.size;
    // Every input must have the same nonzero length.
    if (n == 0 || v.size != n || p.size != n || f.size != n) return value_error("输入数组长度不一致或为空");
    if (n >= 2 && (!t.contiguous() || !v.contiguous() || !p.contiguous() || !f.contiguous()))
        return type_error("The given array is not contiguous");
    // std::map keeps minutes in ascending order and gives stable node addresses, which the prev
    // pointer set at the loop end relies on.
    std::map<int64_t, MinuteData> minutes;
    for (size_t i = 0; i < n; ++i) {
        auto& m = minutes[(t[i] / kMinute) * kMinute];
        m.times.push_back(t[i]), m.volumes.push_back(v[i]), m.prices.push_back(p[i]), m.flags.push_back(f[i]);
    }
    std::vector<double> out;
    out.reserve(minutes.size() * kColumns);
    // Minutes absent from the map have no trades, so "previous" means the last minute that had
    // any.
    const MinuteData* prev = nullptr;
    for (const auto& [key, C] : minutes) {
        std::vector<double> row(kColumns, kNaN);
        // Column 24 is the minute key itself, written even when every other column stays NaN.
        row[24] = static_cast<double>(key);
        if (prev) {
            std::unordered_set<double, PriceHash> prices(prev->prices.begin(), prev->prices.end());
            std::vector<size_t> N;
            for (size_t i = 0; i < C.prices.size(); ++i)
                if (!std::isnan(C.prices[i]) && prices.count(C.prices[i])) N.push_back(i);
            const size_t k = N.size();
            if (k > 0) {
                const double nC = static_cast<double>(C.times.size()), nP = static_cast<double>(prev->times.size());
                double S = 0, Sp = 0;
                for (double x : C.volumes) S += x;
                for (double x : prev->volumes) Sp += x;
                // buy_vol starts at negative zero, so a minute whose matches carry no flag-66
                // trade reports -0.0 in column 15.
                double vol = 0, buy_vol = -0.0, buys = 0;
                for (size_t i : N) {
                    vol += C.volumes[i];
                    // Flag 66 counts the trade in the buy columns 13 to 16 and as 1 in the flag
                    // series.
                    if (C.flags[i] == 66) buys += 1, buy_vol += C.volumes[i];
                }
                // first and last are by input position, not by time; the window below uses their
                // timestamps.
                const size_t first = N.front(), last = N.back();
                const double kd = static_cast<double>(k);
                row[0] = vol;
                row[1] = S > 0 ? vol / S : kNaN;
                row[2] = Sp > 0 ? vol / Sp : kNaN;
                row[3] = kd;
                row[4] = kd / nC;
                row[5] = kd / nP;
                row[6] = sec(C.times[last]);
                row[7] = sec(C.times[first]);
                // With one match the span is zero and the window columns reuse that trade's own
                // volume, a count of 1 and its share.
                if (k == 1) {
                    row[8] = 0;
                    row[9] = row[0], row[10] = row[1], row[11] = 1, row[12] = row[4];
                } else {
                    row[8] = row[6] - row[7];
                    double wv = 0, wc = 0;
                    // The window takes every trade of the minute, matched or not, whose timestamp
                    // lies between those of the first and last match inclusive.
                    for (size_t i = 0; i < C.times.size(); ++i)
                        if (C.times[first] <= C.times[i] && C.times[i] <= C.times[last]) wv += C.volumes[i], wc += 1;
                    row[9] = wv;
                    row[10] = S > 0 ? wv / S : kNaN;
                    row[11] = wc;
                    row[12] = wc / nC;
                }
                row[13] = buys;
                row[14] = buys / kd;
                row[15] = buy_vol;
                row[16] = row[0] > 0 ? buy_vol / row[0] : kNaN;
                // Average span per matched trade, zero whenever k is 1.
                row[17] = row[8] / kd;
                std::vector<double> vols, flags, secs;
                for (size_t i : N) {
                    vols.push_back(C.volumes[i]);
                    flags.push_back(C.flags[i] == 66 ? 1.0 : 0.0);
                    secs.push_back(sec(C.times[i]));
                }
                // Order correlations need at least two points; otherwise columns 18 and 19 stay
                // NaN.
                if (k >= 2) row[18] = ordinal_corr(vols), row[19] = ordinal_corr(flags);
                double ms = 0;
                for (double x : secs) ms += x;
                ms /= kd;
                row[20] = ms;
                if (k >= 2) {
                    double q = 0;
                    for (double x : secs) q += (x - ms) * (x - ms);
                    // Sample variance divides by k - 1, while skewness and kurtosis below
                    // standardise by this s but average over k. Example: seconds {10, 20, 30} give
                    // mean 20, s2 = 200 / 2 = 100, s = 10, and skewness (-1 + 0 + 1) / 3 = 0.
                    const double s2 = q / (kd - 1), s = std::sqrt(s2);
                    row[21] = s;
                    // Zero spread leaves skewness and kurtosis NaN instead of dividing by zero.
                    if (k >= 3 && s2 > 0) {
                        double z3 = 0;
                        for (double x : secs) z3 += std::pow((x - ms) / s, 3);
                        row[22] = z3 / kd;
                    }
                    if (k >= 4 && s2 > 0) {
                        double z4 = 0;
                        for (double x : secs) z4 += std::pow((x - ms) / s, 4);
                        // Excess kurtosis: subtracting 3 makes the normal-distribution reference
                        // zero.
                        row[23] = z4 / kd - 3;
                    }
                }
            }
        }
        out.insert(out.end(), row.begin(), row.end());
        // The pointer stays valid because the map is not modified during the iteration.
        prev = &C;
    }
    return out;
}

}  // namespace qv::breakthrough
