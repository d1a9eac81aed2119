/*
 * Splits a trading session into intervals chosen by a mode string. For each interval it correlates
 * traded volume per price level with the average ask and bid book volumes at the same levels.
 * Times arrive in nanoseconds and become seconds, and prices become integer level keys in
 * thousandths. Intervals are built from the trade series alone. They are then filled in parallel
 * on the shared pool: each task writes only its own row and reads the series and TimeIndex objects
 * without changing them.
 */
#include "market_correlation.hpp"

#include <algorithm>
#include <cmath>

#include "common/pool.hpp"

namespace qv::market_correlation {

namespace {

using Interval = std::pair<double, double>;

std::vector<double> to_seconds(const std::vector<double>& ns)
{
    std::vector<double> s(ns.size());
    // Nanoseconds to seconds as doubles, so interval bounds and the 60-second minutes are in
    // seconds.
    for (size_t i = 0; i < ns.size(); ++i) s[i] = ns[i] / 1e9;
    return s;
}

// The indices of one group's entries inside [start, end], in array order. Sorted times are searched by
// bisection; anything else is scanned.
class TimeIndex {
public:
    // t_ is a reference, so the time vector must outlive the index. Bisection is used only for
    // non-decreasing, NaN-free times.
    explicit TimeIndex(const std::vector<double>& t) : t_(t)
    {
        sorted_ = true;
        for (size_t i = 0; i < t.size(); ++i)
            if (std::isnan(t[i]) || (i > 0 && t[i] < t[i - 1])) {
                sorted_ = false;
                break;
            }
    }
    template <class F>
    void for_each_in(double start, double end, F&& f) const
    {
        if (sorted_) {
            // lower_bound on start and upper_bound on end make both interval ends inclusive.
            auto lo = std::lower_bound(t_.begin(), t_.end(), start);
            auto hi = std::upper_bound(t_.begin(), t_.end(), end);
            for (auto it = lo; it < hi; ++it) f(static_cast<size_t>(it - t_.begin()));
            return;
        }
        // The scan skips NaN times, since both comparisons fail.
        for (size_t i = 0; i < t_.size(); ++i)
            if (start <= t_[i] && t_[i] <= end) f(i);
    }

private:
    const std::vector<double>& t_;
    bool sorted_ = false;
};

std::unordered_map<int64_t, double> average_levels(const TimeIndex& index, const std::vector<double>& price,
                                                   const std::vector<double>& volume, double start, double end)
{
    std::unordered_map<int64_t, std::pair<double, double>> acc;  // sum, count
    index.for_each_in(start, end, [&](size_t i) {
        // Entries whose price has no level key are left out.
        if (auto key = level_key(price[i])) {
            auto& [sum, count] = acc[*key];
            sum += volume[i];
            count += 1.0;
        }
    });
    std::unordered_map<int64_t, double> out;
    out.reserve(acc.size());
    // The average is the sum of volumes over the number of entries; every stored key has at least
    // one entry.
    for (const auto& [key, sc] : acc) out.emplace(key, sc.first / sc.second);
    return out;
}

// Pearson correlation of two equal-length vectors; 0 when either is constant.
double corr(const std::vector<double>& u, const std::vector<double>& v)
{
    const auto n = static_cast<double>(u.size());
    double su = 0.0, sv = 0.0;
    for (size_t i = 0; i < u.size(); ++i) {
        su += u[i];
        sv += v[i];
    }
    const double mu = su / n, mv = sv / n;
    double cov = 0.0, vu = 0.0, vv = 0.0;
    for (size_t i = 0; i < u.size(); ++i) {
        const double du = u[i] - mu, dv = v[i] - mv;
        cov += du * dv;
        vu += du * du;
        vv += dv * dv;
    }
    const double prod = vu * vv;
    return prod == 0.0 ? 0.0 : cov / std::sqrt(prod);
}

// Turning new lows (or highs): beyond every earlier price, and the next differing later price turns back
// (or no later price differs).
std::vector<size_t> turning_extremes(const std::vector<double>& p, bool lows)
{
    const size_t m = p.size();
    std::vector<size_t> out;
    if (m < 2) return out;
    std::vector<size_t> next_diff(m, m);  // m: every later price equals this one
    // next_diff[k] is the index of the next price that differs from p[k], or m if none does; it is
    // built backwards. For example, p = 3, 3, 2 gives 2, 2, 3.
    for (size_t k = m - 1; k-- > 0;) next_diff[k] = p[k + 1] != p[k] ? k + 1 : next_diff[k + 1];
    auto beyond = [&](double a, double b) { return lows ? a < b : a > b; };
    bool nan_seen = false;  // no price is beyond a NaN
    double extreme = 0.0;   // the lowest (highest) earlier price
    // The last price is never reported.
    for (size_t k = 0; k + 1 < m; ++k) {
        // Index 0 always counts as new; after a NaN no later price does.
        const bool is_new = k == 0 || (!nan_seen && beyond(p[k], extreme));
        const size_t nd = next_diff[k];
        const bool turns = nd == m || beyond(p[k], p[nd]);
        if (is_new && turns) out.push_back(k);
        if (std::isnan(p[k])) nan_seen = true;
        // The extreme is updated after the test, so each price is compared only with earlier ones.
        // For lows on 5, 4, 4, 6, 3, only index 1 qualifies: 5 does not turn, the second 4 is not
        // new, and 3 is last.
        if (k == 0 || beyond(p[k], extreme)) extreme = p[k];
    }
    return out;
}

std::vector<Interval> between_consecutive(const std::vector<size_t>& idx, const std::vector<double>& t)
{
    std::vector<Interval> out;
    // Consecutive turning points bound the intervals; fewer than two give none.
    for (size_t k = 1; k < idx.size(); ++k) out.emplace_back(t[idx[k - 1]], t[idx[k]]);
    return out;
}

Result<std::vector<Interval>> intervals_for(const std::string& mode, const std::vector<double>& t,
                                            const std::vector<double>& p, const std::vector<double>& vol,
                                            uint64_t percentile_count)
{
    const size_t n = t.size();
    std::vector<Interval> out;
    if (mode == "full_day") {
        // The interval runs from the first to the last trade time in array order.
        if (n > 0) out.emplace_back(t.front(), t.back());
    } else if (mode == "new_lows" || mode == "new_highs") {
        out = between_consecutive(turning_extremes(p, mode == "new_lows"), t);
    } else if (mode == "per_minute") {
        if (n == 0) return out;
        // Minutes start at the floored first time and run to the ceiled last time, with the count
        // checked before any are built. For example, 100.3 to 219.5 gives [100, 160] and [160,
        // 220]; a trade at exactly 160 falls in both, since ends are inclusive.
        const double a = std::floor(t.front()), last = std::ceil(t.back());
        // Non-finite times, or equal integer first and last times, give no minutes.
        if (!(std::isfinite(a) && std::isfinite(last) && a < last)) return out;
        const double count = std::ceil((last - a) / 60.0);
        if (count > static_cast<double>(kMaxMinuteIntervals)) return value_error(kTooManyMinutes);
        for (double i = 0.0;; i += 1.0) {
            const double s = a + 60.0 * i;
            if (!(s < last)) break;
            out.emplace_back(s, s + 60.0);
        }
    } else if (mode == "local_lows" || mode == "local_highs") {
        const auto ex = find_local_extrema(p);
        out = between_consecutive(mode == "local_lows" ? ex.lows : ex.highs, t);
    } else if (mode == "high_to_low" || mode == "low_to_high") {
        const auto ex = find_local_extrema(p);
        const bool h2l = mode == "high_to_low";
        const auto& from = h2l ? ex.highs : ex.lows;
        const auto& to = h2l ? ex.lows : ex.highs;
        for (size_t f : from) {
            // Each starting extremum pairs with the first opposite extremum after it; a start with
            // none later is dropped.
            auto it = std::upper_bound(to.begin(), to.end(), f);
            if (it != to.end()) out.emplace_back(t[f], t[*it]);
        }
    } else if (mode == "high_low_range") {
        if (n == 0) return out;
        size_t lo = 0, hi = 0;
        // Strict comparisons keep the first occurrence of the minimum and of the maximum; the
        // interval runs from the earlier to the later.
        for (size_t k = 1; k < n; ++k) {
            if (p[k] < p[lo]) lo = k;
            if (p[k] > p[hi]) hi = k;
        }
        out.emplace_back(t[std::min(lo, hi)], t[std::max(lo, hi)]);
    } else if (mode == "volume_percentile") {
        if (n == 0) return out;
        double total = 0.0;
        for (double v : vol) total += v;
        // An interval closes once its accumulated volume reaches total / percentile_count. For
        // volumes 1, 1, 1, 1 and a count of 2, the target is 2, giving [t0, t1] and [t2, t3]; an
        // unfinished interval closes at the last time.
        const double target = total / static_cast<double>(percentile_count);
        double sum = 0.0;
        size_t first = 0;
        bool open = false;
        for (size_t k = 0; k < n; ++k) {
            if (!open) {
                first = k;
                open = true;
            }
            sum += vol[k];
            if (sum >= target) {
                out.emplace_back(t[first], t[k]);
                open = false;
                sum = 0.0;
            }
        }
        if (open) out.emplace_back(t[first], t.back());
    } else {
        return value_error(kInvalidMode);
    }
    return out;
}

}  // namespace

std::optional<int64_t> level_key(double price)
{
    // Rounds to thousandths, e.g. 10.0004 gives 10000 and 10.0006 gives 10001. NaN, infinities and
    // keys beyond about 9.2e18 give nullopt, which keeps the cast within int64.
    const double k = std::round(price * 1000.0);
    if (!(std::fabs(k) < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(k);
}

Extrema find_local_extrema(const std::vector<double>& p)
{
    Extrema ex;
    const size_t m = p.size();
    // With fewer than 3 prices there is no interior point; the first and last prices are never
    // extrema.
    if (m < 3) return ex;
    std::vector<size_t> next_diff(m, m);
    for (size_t k = m - 1; k-- > 0;) next_diff[k] = p[k + 1] != p[k] ? k + 1 : next_diff[k + 1];
    for (size_t i = 1; i + 1 < m; ++i) {
        // Compares with the previous raw price and the next differing price, so a plateau counts
        // at its first index. In 1, 3, 3, 1 the high is index 1; a plateau that lasts to the end
        // is skipped.
        if (next_diff[i] == m) continue;
        const double later = p[next_diff[i]];
        if (p[i] > p[i - 1] && p[i] > later) ex.highs.push_back(i);
        if (p[i] < p[i - 1] && p[i] < later) ex.lows.push_back(i);
    }
    return ex;
}

std::unordered_map<int64_t, double> aggregate_by_price_avg(const std::vector<double>& time_s,
                                                           const std::vector<double>& price,
                                                           const std::vector<double>& volume, double start, double end)
{
    // Builds a temporary index over time_s; it is used only within this call.
    return average_levels(TimeIndex(time_s), price, volume, start, end);
}

Result<std::vector<Row>> price_volume_orderbook_correlation(const Series& trades, const Series& ask,
                                                           const Series& bid, const std::string& mode,
                                                           uint64_t percentile_count)
{
    auto same = [](const Series& s) { return s.price.size() == s.time.size() && s.volume.size() == s.time.size(); };
    // Lengths are checked in the order trades, ask, bid, and the first mismatch decides the
    // message.
    if (!same(trades)) return value_error(kTradeLengths);
    if (!same(ask)) return value_error(kAskLengths);
    if (!same(bid)) return value_error(kBidLengths);
    const auto tt = to_seconds(trades.time), ta = to_seconds(ask.time), tb = to_seconds(bid.time);
    // Intervals come from the trade series only; book series just supply levels inside them.
    QV_ASSIGN_OR_RETURN(const auto intervals, intervals_for(mode, tt, trades.price, trades.volume, percentile_count));

    const TimeIndex it(tt), ia(ta), ib(tb);
    std::vector<Row> rows(intervals.size());
    qv::pool::shared_arena().parallel_for(0, intervals.size(), [&](size_t r) {
        const auto [start, end] = intervals[r];
        std::unordered_map<int64_t, double> traded;
        it.for_each_in(start, end, [&](size_t i) {
            if (auto key = level_key(trades.price[i])) traded[*key] += trades.volume[i];
        });
        const auto asks = average_levels(ia, ask.price, ask.volume, start, end);
        const auto bids = average_levels(ib, bid.price, bid.volume, start, end);
        std::vector<int64_t> common;
        for (const auto& [key, v] : traded)
            if (asks.count(key) != 0 && bids.count(key) != 0) common.push_back(key);
        // Fewer than two levels present in all three maps give a row of zeros.
        if (common.size() < 2) {
            rows[r] = {0.0, 0.0, 0.0, 0.0};
            return;
        }
        // Sorting the keys makes the summation order independent of hash-map iteration, so
        // rounding is reproducible.
        std::sort(common.begin(), common.end());
        std::vector<double> x, a, b, d, e;
        for (int64_t key : common) {
            const double av = asks.at(key), bv = bids.at(key);
            x.push_back(traded.at(key));
            a.push_back(av);
            b.push_back(bv);
            d.push_back(av - bv);
            e.push_back(std::fabs(av - bv));
        }
        // Columns: traded volume against ask volume, bid volume, their difference, and its
        // absolute value.
        rows[r] = {corr(x, a), corr(x, b), corr(x, d), corr(x, e)};
    });
    return rows;
}

}  // namespace qv::market_correlation
