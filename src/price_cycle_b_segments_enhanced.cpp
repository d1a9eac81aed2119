/*
 * For each level P of a price grid, walks the trades in order and records an event whenever the
 * price leaves the tolerance band around P downwards (a drop) or upwards (a rise), provided that
 * first trade outside is at least the threshold away. Consecutive drop events bound buy segments,
 * and consecutive rise events bound sell segments. Each segment gets 23 metrics from its trades
 * and from order-book snapshots rebuilt by merging bid and ask rows by timestamp. aggregate then
 * reduces each metric across the level's segments to six statistics, giving 138 values per level
 * and side in the order generate_enhanced_feature_names lists them.
 */
#include "price_cycle_b_segments_enhanced.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::price_cycle {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct BookLevel {
    double price, volume;
    int32_t number;
};
// One snapshot per distinct timestamp across both sides; it holds only the rows carrying that
// exact time, so one side can be empty.
struct Snapshot {
    std::vector<BookLevel> bids, asks;
    int64_t time;
};
struct Event {
    size_t index;
    int64_t time;
};
// Times and trade indices of the two events bounding a segment; metrics treats both ends as
// inclusive.
struct Segment {
    int64_t t0, t1;
    size_t i0, i1;
};

// Base names in the order of the 23 metric slots; {} becomes bid or ask.
const char* kBases[23] = {"duration_ms", "total_volume", "trade_count", "vwap", "min_price", "max_price",
                          "buy_ratio", "sell_ratio", "start_spread", "spread_change", "mid_return_bp",
                          "start_distance_to_level", "end_distance_to_level", "avg_{}_depth", "max_{}_depth",
                          "min_{}_depth", "vol_at_level", "count_at_level", "time_between_ms", "trades_between",
                          "start_price", "end_price", "total_return_bp"};

// Two-pointer merge of the ask and bid streams, which compute has checked to be ascending. Each
// round takes the smallest pending time and drains all rows of both sides at that time. Example:
// bid times {1, 1, 3} and ask times {2} give snapshots at 1 (two bids), 2 (one ask) and 3 (one
// bid).
std::vector<Snapshot> build_snapshots(const Inputs& in)
{
    std::vector<Snapshot> out;
    size_t a = 0, b = 0;
    const size_t na = in.ask_exchtime.size, nb = in.bid_exchtime.size;
    while (a < na || b < nb) {
        int64_t t = std::numeric_limits<int64_t>::max();
        if (a < na) t = std::min(t, in.ask_exchtime[a]);
        if (b < nb) t = std::min(t, in.bid_exchtime[b]);
        Snapshot s;
        s.time = t;
        while (b < nb && in.bid_exchtime[b] == t) {
            s.bids.push_back({in.bid_price[b], in.bid_volume[b], in.bid_number[b]});
            ++b;
        }
        while (a < na && in.ask_exchtime[a] == t) {
            s.asks.push_back({in.ask_price[a], in.ask_volume[a], in.ask_number[a]});
            ++a;
        }
        // Stable sort by level number keeps the input order among rows with equal numbers.
        auto by_level = [](const BookLevel& x, const BookLevel& y) { return x.number < y.number; };
        std::stable_sort(s.bids.begin(), s.bids.end(), by_level);
        std::stable_sort(s.asks.begin(), s.asks.end(), by_level);
        out.push_back(std::move(s));
    }
    return out;
}

// The best quote is the level numbered 1, not the extreme price; null when that side has no such
// level.
const BookLevel* best(const std::vector<BookLevel>& side)
{
    for (const auto& l : side)
        if (l.number == 1) return &l;
    return nullptr;
}

// The last snapshot at or before t, or -1.
long last_at_or_before(const std::vector<Snapshot>& snaps, int64_t t)
{
    // upper_bound finds the first snapshot strictly later than t, so the one before it is the
    // latest at or before t; when t precedes every snapshot this yields -1.
    auto it = std::upper_bound(snaps.begin(), snaps.end(), t, [](int64_t v, const Snapshot& s) { return v < s.time; });
    return static_cast<long>(it - snaps.begin()) - 1;
}

std::vector<double> metrics(double P, double tol, const Segment& g, const Inputs& in,
                            const std::vector<Snapshot>& snaps, bool is_buy)
{
    std::vector<double> m(23, kNaN);
    // Time differences are divided by 1e6 for the _ms metrics; duration_ms and time_between_ms
    // hold the same value.
    const double dur = static_cast<double>(g.t1 - g.t0) / 1000000.0;
    double vol = 0, pv = 0, count = 0, mn = kInf, mx = -kInf, bvol = 0, svol = 0, vat = 0, cat = 0;
    // Scans trade indices i0 to i1 inclusive, and the time test also drops any index whose
    // timestamp falls outside the segment.
    for (size_t i = g.i0; i <= g.i1 && i < in.price_trade.size; ++i) {
        const int64_t t = in.exchtime_trade[i];
        if (t < g.t0 || t > g.t1) continue;
        const double p = in.price_trade[i], v = in.volume_trade[i];
        vol += v;
        pv += p * v;
        count += 1;
        // NaN prices still add to volume and count; if every price is NaN, min and max stay +inf
        // and -inf.
        if (!std::isnan(p)) mn = std::min(mn, p), mx = std::max(mx, p);
        // Flag 66 counts toward buy_ratio and 83 toward sell_ratio; other flags count in neither,
        // so the two ratios need not sum to 1.
        if (in.flag_trade[i] == 66) bvol += v;
        if (in.flag_trade[i] == 83) svol += v;
        if (std::abs(p - P) <= tol) vat += v, cat += 1;
    }
    m[0] = dur;
    m[1] = vol;
    m[2] = count;
    m[3] = vol > 0 ? pv / vol : kNaN;
    m[4] = mn;
    m[5] = mx;
    m[6] = vol > 0 ? bvol / vol : kNaN;
    m[7] = vol > 0 ? svol / vol : kNaN;
    // Spread and mid come from a single snapshot; they are NaN when there is none yet or it lacks
    // a level-1 quote on either side.
    auto spread_mid = [&](long k, double& spread, double& mid) {
        spread = mid = kNaN;
        if (k < 0) return;
        const BookLevel *b = best(snaps[static_cast<size_t>(k)].bids), *a = best(snaps[static_cast<size_t>(k)].asks);
        if (b && a) spread = a->price - b->price, mid = (b->price + a->price) / 2;
    };
    double s0, m0, s1, m1;
    spread_mid(last_at_or_before(snaps, g.t0), s0, m0);
    spread_mid(last_at_or_before(snaps, g.t1), s1, m1);
    m[8] = s0;
    m[9] = s1 - s0;
    // Mid move between the start and end snapshots, in basis points of the level: mids 10.00 and
    // 10.02 at P = 10 give 20.
    m[10] = (m1 - m0) / P * 10000;
    m[11] = std::abs(m0 - P);
    m[12] = std::abs(m1 - P);
    std::vector<double> depth;
    // Walks every snapshot timed within the segment, inclusive. On the bid side for buy segments
    // (ask for sell), it takes the volume of the first level within tol of P, at most one per
    // snapshot.
    auto lo = std::lower_bound(snaps.begin(), snaps.end(), g.t0, [](const Snapshot& s, int64_t v) { return s.time < v; });
    for (auto it = lo; it != snaps.end() && it->time <= g.t1; ++it)
        for (const auto& l : is_buy ? it->bids : it->asks)
            if (std::abs(l.price - P) <= tol) {
                depth.push_back(l.volume);
                break;
            }
    // When no snapshot in the segment quotes the level, depth is reported as zero, not NaN.
    if (depth.empty()) {
        m[13] = m[14] = m[15] = 0.0;
    } else {
        // dmx starts at 0, so max depth is never negative.
        double s = 0, dmx = 0, dmn = depth[0];
        for (double d : depth) s += d, dmx = std::max(dmx, d), dmn = std::min(dmn, d);
        m[13] = s / static_cast<double>(depth.size());
        m[14] = dmx;
        m[15] = dmn;
    }
    m[16] = vat;
    m[17] = cat;
    m[18] = dur;
    // Index difference: the trades after the start event up to and including the end event.
    m[19] = static_cast<double>(g.i1 - g.i0);
    m[20] = in.price_trade[g.i0];
    m[21] = in.price_trade[g.i1];
    // Return in basis points from the start event's trade price to the end event's: 10.00 to 10.05
    // gives 50.
    m[22] = (m[21] - m[20]) / m[20] * 10000;
    return m;
}

// Pearson correlation from raw sums; NaN when the variance product is not positive or is NaN.
double seq_corr(const std::vector<double>& x, const std::vector<double>& y)
{
    const double k = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i], sy += y[i], sxy += x[i] * y[i], sxx += x[i] * x[i], syy += y[i] * y[i];
    }
    const double prod = (k * sxx - sx * sx) * (k * syy - sy * sy);
    if (!(prod > 0)) return kNaN;
    return (k * sxy - sx * sy) / std::sqrt(prod);
}

// For each metric, segments where it is NaN are dropped. The rest, in segment order, yield mean,
// coefficient of variation, max, correlation with position 1..k, its absolute value and lag-1
// autocorrelation. Example: {1, 2, 3} gives mean 2, sample std 1, cv 0.5, max 3, correlation 1,
// and autocorrelation 1 from {1, 2} against {2, 3}.
std::vector<double> aggregate(const std::vector<std::vector<double>>& per_segment)
{
    std::vector<double> out;
    out.reserve(kFeatures);
    for (size_t c = 0; c < 23; ++c) {
        std::vector<double> x;
        for (const auto& m : per_segment)
            if (!std::isnan(m[c])) x.push_back(m[c]);
        const size_t k = x.size();
        if (k == 0) {
            out.insert(out.end(), 6, kNaN);
            continue;
        }
        // A single value fixes mean and max; dispersion and correlations stay NaN.
        if (k == 1) {
            out.insert(out.end(), {x[0], kNaN, x[0], kNaN, kNaN, kNaN});
            continue;
        }
        double s = 0, mx = x[0];
        for (double v : x) s += v, mx = std::max(mx, v);
        const double mean = s / static_cast<double>(k);
        double q = 0;
        for (double v : x) q += (v - mean) * (v - mean);
        // cv uses the sample std and is NaN when the mean is within 1e-10 of zero.
        const double cv = std::abs(mean) > 1e-10 ? std::sqrt(q / static_cast<double>(k - 1)) / mean : kNaN;
        std::vector<double> pos(k);
        for (size_t i = 0; i < k; ++i) pos[i] = static_cast<double>(i + 1);
        const double corr = seq_corr(x, pos);
        double ac = kNaN;
        // Lag-1 autocorrelation needs three values so that each shifted series has two points.
        if (k >= 3) ac = seq_corr(std::vector<double>(x.begin(), x.end() - 1), std::vector<double>(x.begin() + 1, x.end()));
        out.insert(out.end(), {mean, cv, mx, corr, std::abs(corr), ac});
    }
    return out;
}

bool ascending(View1<int64_t> t)
{
    for (size_t i = 1; i < t.size; ++i)
        if (t[i] < t[i - 1]) return false;
    return true;
}

}  // namespace

// Six suffixes per base, in the order aggregate emits its statistics: 138 names in all.
std::vector<std::string> generate_enhanced_feature_names(bool is_buy)
{
    std::vector<std::string> names;
    for (const char* b : kBases) {
        std::string base = b;
        if (auto p = base.find("{}"); p != std::string::npos) base.replace(p, 2, is_buy ? "bid" : "ask");
        for (const char* s : {"_mean", "_cv", "_max", "_corr_seq", "_abs_corr_seq", "_autocorr"}) names.push_back(base + s);
    }
    return names;
}

// Snaps prices to multiples of tick when tick is positive, sorts them with NaN last, and keeps a
// value only when it lies more than tick/10 from the last one kept. Example with tick 0.01:
// 10.004, 10.01 and 10.006 become 10.00, 10.01 and 10.01, so the grid is {10.00, 10.01}. With tick
// 0 only exact duplicates merge. NaN values are dropped unless every price is NaN, which leaves a
// single NaN.
std::vector<double> build_price_grid(View1<double> prices, double tick)
{
    std::vector<double> p(prices.size);
    for (size_t i = 0; i < prices.size; ++i) p[i] = prices[i];
    if (tick > 0)
        for (double& x : p) x = tick * std::round(x / tick);
    std::stable_sort(p.begin(), p.end(), [](double a, double b) {
        if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);  // NaN last
        return a < b;
    });
    // A negative or NaN tick merges nothing (with NaN the distance test would be false and drop every later price).
    const bool keep_all = std::isnan(tick) || tick < 0;
    std::vector<double> out;
    for (double x : p)
        if (keep_all || out.empty() || std::abs(x - out.back()) > tick / 10) out.push_back(x);
    return out;
}

Result<Output> compute(const Inputs& in)
{
    const size_t n = in.exchtime_trade.size;
    if (in.price_trade.size != n || in.volume_trade.size != n || in.flag_trade.size != n)
        return value_error("trade arrays length mismatch");
    if (in.ask_price.size != in.ask_exchtime.size || in.ask_volume.size != in.ask_exchtime.size ||
        in.ask_number.size != in.ask_exchtime.size || in.bid_price.size != in.bid_exchtime.size ||
        in.bid_volume.size != in.bid_exchtime.size || in.bid_number.size != in.bid_exchtime.size)
        return value_error("snapshot arrays length mismatch");
    // Events follow index order and snapshots are merged and searched by time: both need ascending times.
    if (!ascending(in.exchtime_trade)) return value_error("exchtime_trade 必须按时间升序排列");
    if (!ascending(in.ask_exchtime) || !ascending(in.bid_exchtime))
        return value_error("ask_exchtime 和 bid_exchtime 必须按时间升序排列");
    // With no side, both sides run; "buy" or "sell" runs only that side, and any other string runs
    // both.
    const bool do_buy = !in.side || *in.side != "sell";
    const bool do_sell = !in.side || *in.side != "buy";

    // Grid source priority: the explicit grid as given, then the deduplicated trade prices, then a
    // regular grid stepped by tick.
    std::vector<double> grid;
    if (in.price_grid) {
        for (size_t i = 0; i < in.price_grid->size; ++i) grid.push_back((*in.price_grid)[i]);
    } else if (in.use_trade_prices_as_grid) {
        grid = build_price_grid(in.price_trade, in.tick);
    } else if (n > 0) {
        double lo = kInf, hi = -kInf;
        for (size_t i = 0; i < n; ++i)
            if (!std::isnan(in.price_trade[i])) lo = std::min(lo, in.price_trade[i]), hi = std::max(hi, in.price_trade[i]);
        // lo <= hi fails only when every trade price is NaN, which leaves the grid empty.
        if (lo <= hi) {
            // A regular grid needs a positive step and finite bounds, and stays of a bounded size.
            if (!(in.tick > 0) || !std::isfinite(in.tick))
                return value_error("tick 必须是正的有限数（规则价格网格的步长）");
            if (!std::isfinite(lo) || !std::isfinite(hi)) return value_error("成交价格含无穷值，无法构建价格网格");
            // The grid starts at the multiple of tick at or below the lowest price and steps up to
            // the highest. Example: lo 9.97, hi 10.03, tick 0.05 give first 9.95 and levels =
            // floor(1.6) + 2 = 3, which passes the cap, and the loop yields 9.95 and 10.00.
            const double first = in.tick * std::floor(lo / in.tick);
            const double levels = std::floor((hi - first) / in.tick) + 2;
            if (!(levels <= static_cast<double>(kMaxGridLevels)))
                return value_error("价格网格层数超过上限 " + std::to_string(kMaxGridLevels) + "，请增大 tick");
            for (double lvl = first; lvl <= hi; lvl += in.tick) grid.push_back(lvl);
        }
    }
    const std::vector<Snapshot> snaps = build_snapshots(in);
    // Band half-width is a tenth of tick, with tick floored at 1e-6: tick 0.01 gives 0.001, while
    // a zero, negative or NaN tick gives 1e-7.
    const double tol = std::isnan(in.tick) ? 0.0000001 : std::max(in.tick, 0.000001) / 10;
    const size_t L = grid.size();
    Output out;
    out.prices = grid;
    out.buy_features.assign(L * kFeatures, kNaN);
    out.sell_features.assign(L * kFeatures, kNaN);
    out.buy_counts.assign(L, 0);
    out.sell_counts.assign(L, 0);
    // Each level rescans all trades, so the cost grows with levels times trades.
    for (size_t li = 0; li < L; ++li) {
        const double P = grid[li];
        std::vector<Event> drops, rises;
        // state starts at 0, so the very first trade outside the band can already be an event.
        int state = 0;  // 0 at, 1 above, -1 below
        for (size_t j = 0; j < n; ++j) {
            const double p = in.price_trade[j];
            if (p > P + tol) {
                // Leaving the band and meeting the threshold must happen on the same trade. At P =
                // 10 with rise_threshold 0.05, prices 10.00, 10.02, 10.08 set state to 1 at 10.02
                // without an event, and 10.08 adds none because state is already 1.
                if (state != 1 && p >= P + in.rise_threshold - tol) rises.push_back({j, in.exchtime_trade[j]});
                state = 1;
            } else if (p < P - tol) {
                if (state != -1 && p <= P - in.drop_threshold + tol) drops.push_back({j, in.exchtime_trade[j]});
                state = -1;
            } else {
                state = 0;
            }
        }
        // n events give n - 1 segments, each running from one event to the next.
        auto segments = [](const std::vector<Event>& ev) {
            std::vector<Segment> s;
            for (size_t i = 0; i + 1 < ev.size(); ++i) s.push_back({ev[i].time, ev[i + 1].time, ev[i].index, ev[i + 1].index});
            return s;
        };
        const auto bs = segments(drops), ss = segments(rises);
        // Counts are filled for both sides even when side skips computing the features of one.
        out.buy_counts[li] = static_cast<double>(bs.size());
        out.sell_counts[li] = static_cast<double>(ss.size());
        auto side_row = [&](const std::vector<Segment>& segs, bool is_buy, std::vector<double>& dst) {
            if (segs.empty()) return;
            std::vector<std::vector<double>> ms;
            for (const auto& g : segs) ms.push_back(metrics(P, tol, g, in, snaps, is_buy));
            auto agg = aggregate(ms);
            std::copy(agg.begin(), agg.end(), dst.begin() + static_cast<std::ptrdiff_t>(li * kFeatures));
        };
        if (do_buy) side_row(bs, true, out.buy_features);
        if (do_sell) side_row(ss, false, out.sell_features);
    }
    return out;
}

}  // namespace qv::price_cycle
