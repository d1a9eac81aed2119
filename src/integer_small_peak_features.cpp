/*
 * Computes one feature row per market snapshot around local peaks and troughs of the last price
 * and their nearness to round price levels. compute checks shapes and ascending times, infers the
 * tick from trade prices and sums each trade into the latest snapshot not after it. It then
 * summarises both 10-level book sides and flags peaks and troughs followed by a move of two ticks
 * or more. It builds 91 columns in column_names order, most smoothed by ewm_mean_adjust_false, and
 * writes non-finite results as 0 in a row-major snapshots × kColumns output.
 */
#include "integer_small_peak_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::integer_small_peak {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinities count as missing, just like NaN.
bool fin(double v) { return std::isfinite(v); }
using Vec = std::vector<double>;

// NaN when either side is non-finite or the divisor is zero.
double safe(double a, double b) { return fin(a) && fin(b) && b != 0 ? a / b : kNaN; }
// Negative values become 0, while NaN passes through.
double clip(double v) { return std::isnan(v) ? v : std::max(v, 0.0); }

}  // namespace

// Exponential mean with weight 0.2 on each new value; leading non-finite entries stay NaN, and
// later ones repeat the current mean and count toward the gap k.
Vec ewm_mean_adjust_false(const Vec& v)
{
    Vec out(v.size(), kNaN);
    bool started = false;
    double m = 0;
    int k = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (!fin(v[i])) {
            if (started) {
                out[i] = m;
                ++k;
            }
            continue;
        }
        if (!started) {
            m = v[i];
            started = true;
        } else {
            double p = 1.0;
            // After k skipped entries, the new value's weight is 0.2/(0.8^(k+1) + 0.2): 0.2 with
            // no gap and about 0.238 after one, so 10, NaN, 20 gives 10, 10, ≈12.38.
            for (int j = 0; j < k + 1; ++j) p *= 0.8;
            m = m + (0.2 / (p + 0.2)) * (v[i] - m);
        }
        out[i] = m;
        k = 0;
    }
    return out;
}

// Extreme of the finite values among the next h entries, excluding i itself; NaN when there are
// none, as for the last entry.
Vec future_extreme(const Vec& v, size_t h, bool is_min)
{
    const size_t n = v.size();
    Vec out(n, kNaN);
    for (size_t i = 0; i < n; ++i) {
        const size_t last = std::min(i + h, n - 1);
        double e = kNaN;
        for (size_t j = i + 1; j <= last; ++j)
            if (fin(v[j]) && (std::isnan(e) || (is_min ? v[j] < e : v[j] > e))) e = v[j];
        out[i] = e;
    }
    return out;
}

// Extreme over the five entries centred on i; the first two and last two entries, and any window
// with a non-finite value, stay NaN.
Vec centered_rolling_extreme(const Vec& v, bool is_min)
{
    const size_t n = v.size();
    Vec out(n, kNaN);
    for (size_t i = 2; i + 2 < n; ++i) {
        double e = v[i - 2];
        bool ok = true;
        for (size_t j = i - 2; j <= i + 2; ++j) {
            if (!fin(v[j])) ok = false;
            else e = is_min ? std::min(e, v[j]) : std::max(e, v[j]);
        }
        if (ok) out[i] = e;
    }
    return out;
}

// 43 fixed names, then eight per round step, matching the push order of cols in compute.
std::vector<std::string> column_names()
{
    std::vector<std::string> n = {
        "peak_context_smooth", "trough_context_smooth", "peak_event_smooth", "peak_strength_short_smooth",
        "peak_strength_long_smooth", "trough_event_smooth", "trough_strength_short_smooth",
        "trough_strength_long_smooth", "peak_ask1_touch_smooth", "peak_ask2_touch_smooth",
        "trough_bid1_touch_smooth", "trough_bid2_touch_smooth", "ask_near_ratio", "ask_mid_ratio", "ask_deep_ratio",
        "bid_near_ratio", "bid_mid_ratio", "bid_deep_ratio", "ask_max_level_smooth", "bid_max_level_smooth",
        "ask_max_ratio", "bid_max_ratio", "ask_weighted_tick_distance", "bid_weighted_tick_distance",
        "book_imbalance_near", "book_imbalance_all", "ask_exact_ratio_smooth", "ask_touch_ratio",
        "bid_exact_ratio_smooth", "bid_touch_ratio", "trade_buy_ratio_smooth", "trade_sell_ratio_smooth",
        "trade_signed_volume_ratio_smooth", "trade_signed_turnover_ratio_smooth", "trade_vwap_gap_tick_smooth",
        "peak_trade_sell_pressure_smooth", "trough_trade_buy_support_smooth", "peak_deep_wall_smooth",
        "trough_deep_support_smooth", "near_vs_deep_ask", "near_vs_deep_bid", "peak_depth_gap_smooth",
        "trough_depth_gap_smooth"};
    const char* suffixes[] = {"_roundness", "_peak_round_signal_smooth", "_peak_round_wall_smooth",
                              "_peak_nonround_wall_smooth", "_trough_round_signal_smooth",
                              "_trough_round_support_smooth", "_trough_nonround_support_smooth",
                              "_round_near_event_bias_smooth"};
    for (const char* label : {"tick_2", "tick_3", "tick_4", "tick_5", "range_8", "range_6"})
        for (const char* s : suffixes) n.push_back(std::string(label) + s);
    return n;
}

Result<std::vector<double>> compute(const Inputs& in)
{
    const size_t nt = in.trade_time.size;
    // Missing trades are an error, but no snapshots gives an empty result before the remaining
    // checks run.
    if (nt == 0) return value_error("trade 数据不能为空");
    const size_t ns = in.market_time.size;
    if (ns == 0) return std::vector<double>();
    if (in.trade_price.size != nt || in.trade_volume.size != nt || in.trade_turnover.size != nt ||
        in.trade_flag.size != nt)
        return value_error("trade 输入数组长度不一致");
    if (in.last.size != ns) return value_error("market 输入数组长度不一致");
    // Each book matrix must have one row per snapshot and ten levels.
    for (const View2<double>* m : {&in.ask_prc, &in.ask_vol, &in.bid_prc, &in.bid_vol})
        if (m->rows != ns || m->cols != 10) return value_error("盘口矩阵形状必须是 (n_snapshots, 10)");
    // The trade-to-snapshot pass only moves forward: out-of-order times would drop trades silently.
    for (size_t i = 1; i < nt; ++i)
        if (in.trade_time[i] < in.trade_time[i - 1]) return value_error("trade_exchtime 必须按时间升序排列");
    for (size_t i = 1; i < ns; ++i)
        if (in.market_time[i] < in.market_time[i - 1]) return value_error("market_exchtime 必须按时间升序排列");

    std::vector<double> prices;
    for (size_t i = 0; i < nt; ++i)
        if (fin(in.trade_price[i])) prices.push_back(in.trade_price[i]);
    // The tick is the smallest positive gap between distinct finite trade prices: 10.00, 10.02 and
    // 10.05 give 0.02.
    std::sort(prices.begin(), prices.end());
    prices.erase(std::unique(prices.begin(), prices.end()), prices.end());
    double tick = kNaN;
    for (size_t i = 1; i < prices.size(); ++i) {
        const double d = prices[i] - prices[i - 1];
        if (d > 0 && (std::isnan(tick) || d < tick)) tick = d;
    }
    // Fewer than two distinct prices leave no tick.
    if (prices.size() < 2 || !fin(tick)) return value_error("无法从 trade_price 中推断有效 tick_size");

    Vec last(ns);
    for (size_t s = 0; s < ns; ++s) last[s] = in.last[s];
    double lo = kNaN, hi = kNaN;
    for (double v : last)
        if (fin(v)) lo = std::isnan(lo) ? v : std::min(lo, v), hi = std::isnan(hi) ? v : std::max(hi, v);
    // Range of the finite last prices, 0 when there are none.
    const double day_range = std::isnan(lo) ? 0.0 : hi - lo;
    auto range_step = [&](double div) {
        // Range step rounded to whole ticks and at least two ticks: tick 0.01, range 0.50 and div
        // 8 give 0.0625, rounded to 6 ticks = 0.06.
        return std::max(tick * std::nearbyint((day_range / div) / tick), 2 * tick);
    };
    // The six round steps behind the labels tick_2 through tick_5, range_8 and range_6.
    const double steps[6] = {2 * tick, 3 * tick, 4 * tick, 5 * tick, range_step(8), range_step(6)};

    Vec tv(ns, 0), tt(ns, 0), bv(ns, 0), bt(ns, 0), sv(ns, 0), st(ns, 0);
    size_t j = 0;
    // Two-pointer match: j only moves forward and lands on the last snapshot at or before the
    // trade.
    for (size_t i = 0; i < nt; ++i) {
        const int64_t t = in.trade_time[i];
        while (j + 1 < ns && in.market_time[j + 1] <= t) ++j;
        // Trades before the first snapshot, or more than 3e9 after their snapshot, are dropped.
        if (!(in.market_time[j] <= t && t - in.market_time[j] <= 3000000000LL)) continue;
        tv[j] += in.trade_volume[i];
        tt[j] += in.trade_turnover[i];
        // Flag 66 counts toward bv and bt and flag 83 toward sv and st; any other flag counts only
        // in the totals.
        if (in.trade_flag[i] == 66) bv[j] += in.trade_volume[i], bt[j] += in.trade_turnover[i];
        if (in.trade_flag[i] == 83) sv[j] += in.trade_volume[i], st[j] += in.trade_turnover[i];
    }
    Vec vwap(ns);
    // Snapshots without traded volume use the last price, so their gap below is 0.
    for (size_t s = 0; s < ns; ++s) vwap[s] = tv[s] > 0 ? tt[s] / tv[s] : last[s];

    struct Side {
        Vec total, near_, mid, deep, maxv, maxl, wdist, maxr, exact, touch;
        std::vector<double> lvl1, lvl2;  // level-1 and level-2 prices (0 -> NaN)
    };
    // Summarises one side; ask distances count upward from last and bid distances downward, so x
    // is positive away from last on both sides.
    auto book = [&](const View2<double>& P, const View2<double>& V, bool ask) {
        Side sd;
        for (Vec* v : {&sd.total, &sd.near_, &sd.mid, &sd.deep, &sd.maxv, &sd.wdist, &sd.maxr, &sd.exact, &sd.touch})
            v->assign(ns, 0.0);
        // maxl is the 1-based level of the largest volume; with strict >, ties keep the shallower
        // level, and an empty side stays at 1.
        sd.maxl.assign(ns, 1.0);
        sd.lvl1.assign(ns, kNaN);
        sd.lvl2.assign(ns, kNaN);
        for (size_t s = 0; s < ns; ++s) {
            double wsum = 0, ex = 0, to = 0;
            for (size_t l = 0; l < 10; ++l) {
                double p = P(s, l);
                // A zero price marks an empty level and becomes NaN, so it does not match last or
                // add to distances.
                if (p == 0) p = kNaN;
                if (l == 0) sd.lvl1[s] = p;
                if (l == 1) sd.lvl2[s] = p;
                double v = V(s, l);
                if (!fin(v)) v = 0;
                // Levels 1–3 are near, 4–6 mid and 7–10 deep.
                sd.total[s] += v;
                (l < 3 ? sd.near_ : l < 6 ? sd.mid : sd.deep)[s] += v;
                if (v > sd.maxv[s]) sd.maxv[s] = v, sd.maxl[s] = static_cast<double>(l + 1);
                if (fin(last[s]) && fin(p)) {
                    const double x = ask ? (p - last[s]) / tick : (last[s] - p) / tick;
                    wsum += x * v;
                    // Exact means within half a tick of last; touch means 0 to 2 ticks on the far
                    // side, e.g. an ask at last + 2 ticks counts as touch but not as exact.
                    if (std::abs(x) <= 0.5) ex += v;
                    if (x >= 0 && x <= 2) to += v;
                }
            }
            // All four ratios are NaN when the side has no volume.
            sd.wdist[s] = safe(wsum, sd.total[s]);
            sd.maxr[s] = safe(sd.maxv[s], sd.total[s]);
            sd.exact[s] = safe(ex, sd.total[s]);
            sd.touch[s] = safe(to, sd.total[s]);
        }
        return sd;
    };
    const Side A = book(in.ask_prc, in.ask_vol, true), B = book(in.bid_prc, in.bid_vol, false);

    // The drop and rise series below are the fall to the lowest, or rise to the highest, last
    // price within the next 10 or 20 snapshots, in ticks.
    const Vec fmin10 = future_extreme(last, 10, true), fmin20 = future_extreme(last, 20, true);
    const Vec fmax10 = future_extreme(last, 10, false), fmax20 = future_extreme(last, 20, false);
    const Vec cmax = centered_rolling_extreme(last, false), cmin = centered_rolling_extreme(last, true);
    auto ticks = [&](double d) { return fin(d) ? d / tick : kNaN; };
    Vec drop10(ns), drop20(ns), rise10(ns), rise20(ns);
    for (size_t s = 0; s < ns; ++s) {
        drop10[s] = ticks(last[s] - fmin10[s]);
        drop20[s] = ticks(last[s] - fmin20[s]);
        rise10[s] = ticks(fmax10[s] - last[s]);
        rise20[s] = ticks(fmax20[s] - last[s]);
    }
    Vec pev(ns, 0), tev(ns, 0), pctx(ns, 0), tctx(ns, 0), pss(ns), psl(ns), tss(ns), tsl(ns), pa1(ns), pa2(ns),
        tb1(ns), tb2(ns);
    // Equality within a relative 1e-5 plus 1e-8, used to compare book prices with last.
    auto eq = [](double a, double l) { return fin(a) && fin(l) && std::abs(a - l) <= 1e-5 * std::abs(l) + 1e-8; };
    for (size_t s = 0; s < ns; ++s) {
        const double Ls = last[s], prev = s ? last[s - 1] : kNaN, next = s + 1 < ns ? last[s + 1] : kNaN;
        // A peak needs a strict rise into s, no rise after it, equality with the five-wide max,
        // and a fall of at least two ticks within the next 10 snapshots; troughs mirror this.
        if (fin(Ls) && fin(prev) && fin(next) && fin(cmax[s]) && prev < Ls && next <= Ls && Ls == cmax[s] &&
            fin(drop10[s]) && drop10[s] >= 2.0)
            pev[s] = 1.0;
        if (fin(Ls) && fin(prev) && fin(next) && fin(cmin[s]) && prev > Ls && next >= Ls && Ls == cmin[s] &&
            fin(rise10[s]) && rise10[s] >= 2.0)
            tev[s] = 1.0;
        if (fin(Ls) && fin(cmax[s])) {
            // Context decays with the ticks below the centred max: 1 at the max and e^-1 ≈ 0.37
            // two ticks below; undefined cases stay 0.
            const double c = std::exp(-0.5 * std::max(0.0, (cmax[s] - Ls) / tick));
            pctx[s] = fin(c) ? c : 0.0;
        }
        if (fin(Ls) && fin(cmin[s])) {
            const double c = std::exp(-0.5 * std::max(0.0, (Ls - cmin[s]) / tick));
            tctx[s] = fin(c) ? c : 0.0;
        }
        // Strength scales context by the non-negative future move; a NaN move keeps the product
        // NaN.
        pss[s] = pctx[s] * clip(drop10[s]);
        psl[s] = pctx[s] * clip(drop20[s]);
        tss[s] = tctx[s] * clip(rise10[s]);
        tsl[s] = tctx[s] * clip(rise20[s]);
        // Touch columns carry the context when the level-1 or level-2 quote on that side equals
        // last.
        pa1[s] = pctx[s] * (eq(A.lvl1[s], Ls) ? 1.0 : 0.0);
        pa2[s] = pctx[s] * (eq(A.lvl2[s], Ls) ? 1.0 : 0.0);
        tb1[s] = tctx[s] * (eq(B.lvl1[s], Ls) ? 1.0 : 0.0);
        tb2[s] = tctx[s] * (eq(B.lvl2[s], Ls) ? 1.0 : 0.0);
    }
    Vec tbr(ns), tsr(ns), tsvr(ns), tstr(ns), gap(ns);
    for (size_t s = 0; s < ns; ++s) {
        // Each side gets a pseudo-count of 1000, so a snapshot without trades gives a buy share
        // and a sell share of 0.5 each.
        tbr[s] = (bv[s] + 1000) / (tv[s] + 2000);
        tsr[s] = (sv[s] + 1000) / (tv[s] + 2000);
        tsvr[s] = tbr[s] - tsr[s];
        // The 1000·last terms cancel in the numerator, leaving (bt - st) over turnover plus
        // 2000·last.
        tstr[s] = ((bt[s] + 1000 * last[s]) - st[s] - 1000 * last[s]) / (tt[s] + 2000 * last[s]);
        // VWAP minus last, in ticks.
        gap[s] = ticks(vwap[s] - last[s]);
    }

    std::vector<Vec> cols;
    cols.reserve(kColumns);
    auto map = [&](auto f) {
        Vec v(ns);
        for (size_t s = 0; s < ns; ++s) v[s] = f(s);
        return v;
    };
    // ewm smooths a per-snapshot series built by map.
    auto ewm = [&](auto f) { return ewm_mean_adjust_false(map(f)); };
    // The twelve context, event, strength and touch series are smoothed in column order.
    for (const Vec* v : {&pctx, &tctx, &pev, &pss, &psl, &tev, &tss, &tsl, &pa1, &pa2, &tb1, &tb2})
        cols.push_back(ewm_mean_adjust_false(*v));
    cols.push_back(map([&](size_t s) { return safe(A.near_[s], A.total[s]); }));
    cols.push_back(map([&](size_t s) { return safe(A.mid[s], A.total[s]); }));
    cols.push_back(map([&](size_t s) { return safe(A.deep[s], A.total[s]); }));
    cols.push_back(map([&](size_t s) { return safe(B.near_[s], B.total[s]); }));
    cols.push_back(map([&](size_t s) { return safe(B.mid[s], B.total[s]); }));
    cols.push_back(map([&](size_t s) { return safe(B.deep[s], B.total[s]); }));
    // Level of the largest volume, scaled to 0.1–1.0.
    cols.push_back(ewm([&](size_t s) { return A.maxl[s] / 10; }));
    cols.push_back(ewm([&](size_t s) { return B.maxl[s] / 10; }));
    cols.push_back(A.maxr);
    cols.push_back(B.maxr);
    cols.push_back(A.wdist);
    cols.push_back(B.wdist);
    // Imbalance in [-1, 1], positive when the bid side outweighs the ask side, NaN when both are
    // zero.
    auto imb = [](double b, double a) {
        const double d = b - a, t = b + a;
        return fin(d) && fin(t) && t != 0 ? d / t : kNaN;
    };
    cols.push_back(map([&](size_t s) { return imb(B.near_[s], A.near_[s]); }));
    cols.push_back(map([&](size_t s) { return imb(B.total[s], A.total[s]); }));
    cols.push_back(ewm_mean_adjust_false(A.exact));
    cols.push_back(A.touch);
    cols.push_back(ewm_mean_adjust_false(B.exact));
    cols.push_back(B.touch);
    for (const Vec* v : {&tbr, &tsr, &tsvr, &tstr, &gap}) cols.push_back(ewm_mean_adjust_false(*v));
    cols.push_back(ewm([&](size_t s) { return pctx[s] * tsr[s]; }));
    cols.push_back(ewm([&](size_t s) { return tctx[s] * tbr[s]; }));
    cols.push_back(ewm([&](size_t s) { return pctx[s] * safe(A.deep[s], A.total[s]) * A.maxr[s]; }));
    cols.push_back(ewm([&](size_t s) { return tctx[s] * safe(B.deep[s], B.total[s]) * B.maxr[s]; }));
    cols.push_back(map([&](size_t s) { return safe(A.near_[s], A.deep[s]); }));
    cols.push_back(map([&](size_t s) { return safe(B.near_[s], B.deep[s]); }));
    cols.push_back(ewm([&](size_t s) { return pctx[s] * (A.wdist[s] - B.wdist[s]); }));
    cols.push_back(ewm([&](size_t s) { return tctx[s] * (B.wdist[s] - A.wdist[s]); }));
    for (double g : steps) {
        Vec w(ns), f(ns);
        for (size_t s = 0; s < ns; ++s) {
            // Distance from last to the nearest multiple of g; nearbyint uses the current rounding
            // mode.
            const double dist = fin(last[s]) ? std::abs(last[s] - g * std::nearbyint(last[s] / g)) : kNaN;
            // The weight is 1 on a round level and falls to e^-1 at half a step: g = 0.04 and last
            // 10.01 give a distance of 0.01 and w ≈ e^-0.5 ≈ 0.61.
            w[s] = std::isnan(dist) ? kNaN : std::exp(-dist / (0.5 * g));
            // f flags prices within 8% of a step from a round level.
            f[s] = fin(dist) && dist <= 0.08 * g ? 1.0 : 0.0;
        }
        // Eight columns per step, in the suffix order of column_names.
        cols.push_back(w);
        cols.push_back(ewm([&](size_t s) { return w[s] * pss[s]; }));
        cols.push_back(ewm([&](size_t s) {
            return pss[s] * w[s] * (safe(A.near_[s], A.total[s]) + A.exact[s] + A.touch[s]) / 3;
        }));
        cols.push_back(ewm([&](size_t s) { return (1 - w[s]) * pctx[s] * clip(drop10[s]) * safe(A.deep[s], A.total[s]); }));
        cols.push_back(ewm([&](size_t s) { return w[s] * tss[s]; }));
        cols.push_back(ewm([&](size_t s) {
            return tss[s] * w[s] * (safe(B.near_[s], B.total[s]) + B.exact[s] + B.touch[s]) / 3;
        }));
        cols.push_back(ewm([&](size_t s) { return (1 - w[s]) * tctx[s] * clip(rise10[s]) * safe(B.deep[s], B.total[s]); }));
        cols.push_back(ewm([&](size_t s) { return f[s] * (pctx[s] - tctx[s]); }));
    }
    std::vector<double> out(ns * kColumns, 0.0);
    for (size_t c = 0; c < kColumns; ++c)
        for (size_t s = 0; s < ns; ++s) out[s * kColumns + c] = fin(cols[c][s]) ? cols[c][s] : 0.0;
    return out;
}

}  // namespace qv::integer_small_peak
