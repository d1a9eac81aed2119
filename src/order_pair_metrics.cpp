/*
 * Compares two days of trades order by order. Trades are parsed from a numeric matrix,
 * NaN-checked, stably sorted by time into parallel columns, and aggregated by order number into
 * OrderInfo records. Each of today's orders is paired with the nearest of yesterday's order
 * numbers within a relative tolerance. For every pair, compute_pair_table writes a row of
 * yesterday-minus-today differences and their absolute values: order statistics, windowed price
 * and flow measures, a shadow-set overlap, and optional market measures. A per-day DayMemo caches
 * every measure that depends only on the day and one reference time.
 */
#include "order_pair_metrics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include "common/saturating.hpp"

namespace qv::order_pair {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN gives 0, values at or past the type's limits saturate, and everything else truncates toward
// zero, so -2.7 gives -2 and 1e20 as int32 gives INT32_MAX. For int64 the limit 2^63-1 rounds up
// to 2^63 as a double, and the >= test catches that value before a cast that could not represent
// it.
template <class I>
I truncate_clamped(double x) {
    if (std::isnan(x)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
    if (x <= lo) return std::numeric_limits<I>::min();
    if (x >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(x);
}

// Index range [first, last) of the trades with time in (t, t + 10].
std::pair<size_t, size_t> after_window(const SortedTrades& s, double t) {
    const auto b = s.times.begin();
    const auto lo = std::upper_bound(b, s.times.end(), t);
    const auto hi = std::upper_bound(lo, s.times.end(), t + kWindowSeconds);
    return {static_cast<size_t>(lo - b), static_cast<size_t>(hi - b)};
}

// Index range of the trades with time in [t - 10, t).
std::pair<size_t, size_t> before_window(const SortedTrades& s, double t) {
    const auto b = s.times.begin();
    // lower_bound makes t - 10 itself part of the window, and the second lower_bound leaves out
    // trades exactly at t.
    const auto lo = std::lower_bound(b, s.times.end(), t - kWindowSeconds);
    const auto hi = std::lower_bound(lo, s.times.end(), t);
    return {static_cast<size_t>(lo - b), static_cast<size_t>(hi - b)};
}

// Positions [start, k) of the last at most 100 trades strictly before t.
std::pair<size_t, size_t> recent_window(std::span<const double> times, double t) {
    // k counts the trades strictly before t. For k = 250 the window is [150, 250); for k = 40 it
    // is [0, 40).
    const size_t k = static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
    return {k >= kRecentTrades ? k - kRecentTrades : 0, k};
}

// Slope of the least-squares line through (x, y); 0 for fewer than two points or a flat design.
double ls_slope(std::span<const double> x, std::span<const double> y) {
    // Uses the raw-sum form (m·Σxy − Σx·Σy) / (m·Σxx − (Σx)²). The den guard catches x values that
    // are all equal. y is read at the indices of x, so it must be at least as long.
    const size_t m = x.size();
    if (m < 2) return 0.0;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (size_t i = 0; i < m; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double md = static_cast<double>(m);
    const double den = md * sxx - sx * sx;
    if (std::abs(den) < 1e-12) return 0.0;
    return (md * sxy - sx * sy) / den;
}

// NaN-skipping extremes; an all-NaN range gives (+inf, -inf).
struct Extremes {
    // Comparisons with NaN are false, so a NaN value changes neither bound.
    double lo = kInf, hi = -kInf;
    void add(double v) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
};


// Returns an unsigned result so that extreme pairs do not overflow: INT64_MAX against INT64_MIN
// gives 2^64 − 1.
uint64_t abs_diff(int64_t a, int64_t b) {
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace

int64_t to_i64(double x) { return truncate_clamped<int64_t>(x); }
int32_t to_i32(double x) { return truncate_clamped<int32_t>(x); }

Result<std::vector<ParsedTrade>> parse_trades(View2<double> m) {
    // The width is checked only when there are rows, so an empty matrix of any width gives an
    // empty list. Columns past the seventh are ignored.
    if (m.rows > 0 && m.cols < kTradeColumns) return value_error(kMsgTooFewColumns);
    std::vector<ParsedTrade> out(m.rows);
    for (size_t i = 0; i < m.rows; ++i) {
        ParsedTrade& p = out[i];
        p.time = m(i, 0);
        p.price = m(i, 1);
        p.volume = m(i, 2);
        p.turnover = m(i, 3);
        // The flag and order numbers arrive as doubles and are truncated with clamping, so NaN
        // becomes 0.
        p.flag = to_i32(m(i, 4));
        p.bid_order = to_i64(m(i, 5));
        p.ask_order = to_i64(m(i, 6));
    }
    return out;
}

// A single NaN time rejects the whole day. The stable sort and the binary searches below depend on
// this.
Status check_times(std::span<const ParsedTrade> trades) {
    for (const auto& t : trades)
        if (std::isnan(t.time)) return value_error(kMsgNanTime);
    return ok();
}

// stable_sort keeps trades with equal times in input order. The loop then scatters the fields into
// seven columns of length n, so index i refers to the same trade in every column.
SortedTrades SortedTrades::from_records(std::vector<ParsedTrade> trades) {
    // Times are NaN-free here (check_times), so plain less-than is a strict weak order.
    std::stable_sort(trades.begin(), trades.end(),
                     [](const ParsedTrade& a, const ParsedTrade& b) { return a.time < b.time; });
    SortedTrades s;
    const size_t n = trades.size();
    s.times.resize(n);
    s.prices.resize(n);
    s.volumes.resize(n);
    s.turnovers.resize(n);
    s.flags.resize(n);
    s.bid_orders.resize(n);
    s.ask_orders.resize(n);
    for (size_t i = 0; i < n; ++i) {
        s.times[i] = trades[i].time;
        s.prices[i] = trades[i].price;
        s.volumes[i] = trades[i].volume;
        s.turnovers[i] = trades[i].turnover;
        s.flags[i] = trades[i].flag;
        s.bid_orders[i] = trades[i].bid_order;
        s.ask_orders[i] = trades[i].ask_order;
    }
    return s;
}

// The candidates for today's order e are yesterday's numbers in [trunc((1−tol)·e),
// trunc((1+tol)·e)]; e with no candidate is dropped. With tol 0.1 and e = 1000 the band is [900,
// 1100]; from {890, 995, 1004, 1200} it keeps 995 and 1004 and picks 1004 (distance 4 against 5).
// For a negative e the lower bound exceeds the upper one, so the range is empty and the order
// never pairs. Pairs keep the order of today's list.
PairList find_pairs(std::span<const int64_t> today, std::span<const int64_t> yesterday, double tol) {
    PairList out;
    if (yesterday.empty()) return out;
    std::vector<int64_t> sorted(yesterday.begin(), yesterday.end());
    std::sort(sorted.begin(), sorted.end());
    const double up = tol + 1.0;
    const double down = 1.0 - tol;
    out.reserve(today.size());
    for (const int64_t e : today) {
        const double x = static_cast<double>(e);
        const int64_t lo = to_i64(down * x);
        const int64_t hi = to_i64(up * x);
        const auto first = std::lower_bound(sorted.begin(), sorted.end(), lo);
        const auto last = std::upper_bound(first, sorted.end(), hi);
        if (first >= last) continue;
        // The nearest candidate is the largest one below e or the smallest one not below e; the
        // ascending walk keeps the first minimum, so the one below wins a tie.
        const auto mid = std::lower_bound(first, last, e);
        int64_t best;
        // mid == first means no candidate lies below e; mid == last means every candidate does.
        if (mid == first) best = *mid;
        else if (mid == last) best = *(mid - 1);
        else best = abs_diff(*(mid - 1), e) <= abs_diff(*mid, e) ? *(mid - 1) : *mid;
        out.emplace_back(e, best);
    }
    return out;
}

namespace {

// The first and last times are seeded from the first trade so that fmin and fmax compare against a
// real value instead of a default. Every call appends one entry to each per-trade list, so
// trade_count always equals those lists' lengths and counterparties is never empty.
OrderInfo& credit(OrderMap& map, int64_t key, int64_t counterparty, const ParsedTrade& t) {
    auto [it, inserted] = map.try_emplace(key);
    OrderInfo& o = it->second;
    if (inserted) {
        o.order_id = key;
        o.first_time = t.time;
        o.last_time = t.time;
    }
    o.turnover_sum += t.turnover;
    o.volume_sum += t.volume;
    o.first_time = std::fmin(o.first_time, t.time);
    o.last_time = std::fmax(o.last_time, t.time);
    o.counterparties.push_back(counterparty);
    ++o.trade_count;
    o.times.push_back(t.time);
    o.prices.push_back(t.price);
    o.volumes.push_back(t.volume);
    o.flags.push_back(t.flag);
    return o;
}

// Must run after the last credit, because both values are derived from the final sums and times.
void finish(OrderInfo& o) {
    o.vwap = o.turnover_sum / o.volume_sum;
    o.mid_time = (o.first_time + o.last_time) * 0.5;
}

}  // namespace

// Each trade is credited only to the order on its flagged side: the bid order for kFlagBuy, the
// ask order for any other flag. The order's side is fixed by the trade that first created it.
OrderMap aggregate_orders(std::span<const ParsedTrade> trades) {
    OrderMap map;
    map.reserve(trades.size() / 2);
    for (const auto& t : trades) {
        const bool buy = t.flag == kFlagBuy;
        const int64_t key = buy ? t.bid_order : t.ask_order;
        const int64_t other = buy ? t.ask_order : t.bid_order;
        // The lookup has to come before credit, because credit inserts the key.
        const bool fresh = map.find(key) == map.end();
        OrderInfo& o = credit(map, key, other, t);
        if (fresh) o.is_buy = buy;
    }
    for (auto& [k, o] : map) finish(o);
    return map;
}

// Each trade is credited to both of its orders, so every order number seen on either side gets a
// record. The side is then decided by comparing the price·volume of the order's buy-flagged trades
// with that of its sell-flagged trades. Equal values, including an order with neither, count as
// buy.
OrderMap aggregate_orders_v2(std::span<const ParsedTrade> trades) {
    OrderMap map;
    map.reserve(trades.size());
    for (const auto& t : trades) {
        credit(map, t.bid_order, t.ask_order, t);
        credit(map, t.ask_order, t.bid_order, t);
    }
    for (auto& [k, o] : map) {
        finish(o);
        double b = 0.0, a = 0.0;
        for (size_t i = 0; i < o.flags.size(); ++i) {
            if (o.flags[i] == kFlagBuy) b += o.prices[i] * o.volumes[i];
            else if (o.flags[i] == kFlagSell) a += o.prices[i] * o.volumes[i];
        }
        o.is_buy = b >= a;
    }
    return map;
}

// The entries are sorted by first time, with ties and NaNs broken by order number. Because map
// keys are unique, no two entries compare equal, and position_ maps each id to its single sorted
// position.
ShadowIndex::ShadowIndex(const OrderMap& orders) {
    list_.reserve(orders.size());
    for (const auto& [k, o] : orders) list_.push_back({o.first_time, o.last_time, k});
    // A total order: NaN first times sort after every number and among themselves by order number.
    std::sort(list_.begin(), list_.end(), [](const Entry& a, const Entry& b) {
        const bool an = std::isnan(a.first), bn = std::isnan(b.first);
        if (an != bn) return bn;
        if (!an && a.first != b.first) return a.first < b.first;
        return a.id < b.id;
    });
    position_.reserve(list_.size());
    for (size_t i = 0; i < list_.size(); ++i) position_.emplace(list_[i].id, i);
}

// Starting from the order's own position, the span grows outward while the neighbouring entry
// overlaps in time, and stops at the first entry that does not. For first-sorted entries A[0,10],
// B[2,3], C[5,20], the span of C stops at B (which ended at 3, before 5), so A is not reached.
ShadowIndex::Span ShadowIndex::span_of(int64_t id) const {
    const size_t i = position_.at(id);
    const Entry& o = list_[i];
    Span sp{i, i, i};
    // Backward: every order up to the first one that ended before this one began.
    while (sp.lo > 0 && !(list_[sp.lo - 1].last < o.first)) --sp.lo;
    // Forward: every order up to the first one that begins after this one ended.
    while (sp.hi + 1 < list_.size() && !(list_[sp.hi + 1].first > o.last)) ++sp.hi;
    return sp;
}

// Computes the Jaccard ratio of two shadow sets without building either set. It walks the smaller
// span, skips its own order, and looks each id up in the other index, counting it when it lands
// inside the other span but not on that span's own order. The union is the two sizes minus that
// count. An empty a gives 0 even when b is not empty, as shadow_overlap does.
double ShadowIndex::overlap(const Span& a, const ShadowIndex& other, const Span& b) const {
    if (a.size() == 0) return 0.0;
    const bool mine = a.size() <= b.size();
    const ShadowIndex& from = mine ? *this : other;
    const ShadowIndex& into = mine ? other : *this;
    const Span& fs = mine ? a : b;
    const Span& is = mine ? b : a;
    size_t inter = 0;
    for (size_t p = fs.lo; p <= fs.hi; ++p) {
        if (p == fs.self) continue;
        const auto it = into.position_.find(from.list_[p].id);
        if (it == into.position_.end()) continue;
        const size_t q = it->second;
        if (q >= is.lo && q <= is.hi && q != is.self) ++inter;
    }
    const size_t uni = a.size() + b.size() - inter;
    return uni == 0 ? 0.0 : static_cast<double>(inter) / static_cast<double>(uni);
}

// Reuses the caller's buffer and clears it first. The result is sorted ascending, which is the
// form shadow_overlap needs.
void ShadowIndex::shadows_of(int64_t id, std::vector<int64_t>& found) const {
    const Span sp = span_of(id);
    found.clear();
    for (size_t p = sp.lo; p <= sp.hi; ++p)
        if (p != sp.self) found.push_back(list_[p].id);
    std::sort(found.begin(), found.end());
}

// emplace copies the reused buffer into the table, so refilling found for the next order leaves
// earlier entries intact.
ShadowTable compute_shadow_orders(const OrderMap& orders) {
    const ShadowIndex index(orders);
    ShadowTable table;
    table.reserve(orders.size());
    std::vector<int64_t> found;
    for (const auto& [k, o] : orders) {
        index.shadows_of(k, found);
        table.emplace(k, found);
    }
    return table;
}

// A merge walk over two ascending lists: each step advances one side, or both on a match, and
// counts one element of the union. For a = {1,3,5} and b = {3,4} the steps are 1, 3 (shared), 4,
// 5, giving 1/4. Repeated values are counted once per copy.
double shadow_overlap(std::span<const int64_t> a, std::span<const int64_t> b) {
    if (a.empty()) return 0.0;
    size_t i = 0, j = 0, inter = 0, uni = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i] < b[j])) ++i;
        else if (i == a.size() || b[j] < a[i]) ++j;
        else {
            ++i, ++j, ++inter;
        }
        ++uni;
    }
    return uni == 0 ? 0.0 : static_cast<double>(inter) / static_cast<double>(uni);
}

// front() and back() require at least one trade; compute_pair_table rejects empty days before
// calling this. Because the columns are time-sorted, they give the day's earliest and latest
// times.
DayContext DayContext::of(const SortedTrades& s) {
    DayContext c;
    c.first_time = s.times.front();
    c.last_time = s.times.back();
    double sum = 0.0;
    Extremes ex;
    for (double p : s.prices) {
        sum += p;
        ex.add(p);
    }
    c.mean_price = sum / static_cast<double>(s.size());
    c.price_range = ex.hi - ex.lo;
    return c;
}

// Finds the largest relative deviation |price − vwap| / vwap over (t, t + 10], signed by the
// window's last price. With vwap 10 and prices 10.2, 9.7, 10.1, the deviations are .02, .03 and
// .01; the last price 10.1 is above 10, so the result is +0.03.
double calculate_impact1(const SortedTrades& s, double t, double vwap) {
    const auto [lo, hi] = after_window(s, t);
    if (lo >= hi) return 0.0;
    double best = 0.0;
    for (size_t i = lo; i < hi; ++i) {
        const double d = std::abs((s.prices[i] - vwap) / vwap);
        if (d > best) best = d;
    }
    // A last price equal to vwap counts as not above, so the result is negated.
    return s.prices[hi - 1] > vwap ? best : -best;
}

// Starting from the first trade after t, finds the trade whose time is nearest t + 10. Strict <
// keeps the earlier trade on a tie. For t = 100 and times 103, 109, 112, 125, the distances are 7,
// 1, 2 and 15; 125 is past the limit of 120, so the scan stops there and 109 is chosen.
double calculate_impact2(const SortedTrades& s, double t, double vwap) {
    const double target = t + kWindowSeconds;
    const double limit = target + kWindowSeconds;
    const size_t start = static_cast<size_t>(std::upper_bound(s.times.begin(), s.times.end(), t) - s.times.begin());
    if (start >= s.size()) return 0.0;
    size_t best = start;
    double best_dist = kInf;
    for (size_t i = start; i < s.size(); ++i) {
        const double d = std::abs(s.times[i] - target);
        if (d < best_dist) {
            best_dist = d;
            best = i;
        }
        // The break comes after the distance test, so the first trade past the limit is still a
        // candidate.
        if (s.times[i] > limit) break;
    }
    return (s.prices[best] - vwap) / vwap;
}

// Returns the buy-flagged share of volume in [t − 10, t), or 0.5 when that window carries no
// volume.
double calculate_buy_ratio_before(const SortedTrades& s, double t) {
    const auto [lo, hi] = before_window(s, t);
    double total = 0.0, buy = 0.0;
    for (size_t i = lo; i < hi; ++i) {
        total += s.volumes[i];
        if (s.flags[i] == kFlagBuy) buy += s.volumes[i];
    }
    return total > 0.0 ? buy / total : 0.5;
}

double calculate_price_radiation(const SortedTrades& s, double t, double divisor) {
    // The divisor is the day's price range, passed in by the caller.
    if (divisor == 0.0) return 0.0;
    const auto [lo, hi] = after_window(s, t);
    if (lo >= hi) return 0.0;
    Extremes ex;
    for (size_t i = lo; i < hi; ++i) ex.add(s.prices[i]);
    return (ex.hi - ex.lo) / divisor;
}

// Pearson correlation, over (t, t + 10], between the order numbers of trades with the chosen flag
// and their rank 1..n in time order. c is the exact mean of the ranks. For numbers 100, 105, 103:
// sxy = 3.0, sxx ≈ 12.67 and skk = 2, giving about 0.596.
double calculate_order_trend(const SortedTrades& s, bool buy_side, double t) {
    const auto [lo, hi] = after_window(s, t);
    const int32_t flag = buy_side ? kFlagBuy : kFlagSell;
    const std::vector<int64_t>& ids = buy_side ? s.bid_orders : s.ask_orders;
    // Two passes over the window instead of a copy: the mean first, then the sums in time order.
    size_t n = 0;
    double sum = 0.0;
    for (size_t i = lo; i < hi; ++i)
        if (s.flags[i] == flag) {
            sum += static_cast<double>(ids[i]);
            ++n;
        }
    if (n < 2) return 0.0;
    const double mean = sum / static_cast<double>(n);
    const double c = (static_cast<double>(n) + 1.0) / 2.0;
    double sxy = 0.0, sxx = 0.0, skk = 0.0;
    size_t k = 0;
    for (size_t i = lo; i < hi; ++i) {
        if (s.flags[i] != flag) continue;
        ++k;
        const double dx = static_cast<double>(ids[i]) - mean;
        const double dk = static_cast<double>(k) - c;
        sxy += dx * dk;
        sxx += dx * dx;
        skk += dk * dk;
    }
    // A single repeated order number makes sxx zero, and that case returns 0 instead of dividing.
    if (skk == 0.0 || sxx == 0.0) return 0.0;
    return sxy / (std::sqrt(sxx) * std::sqrt(skk));
}

namespace {

// The sum saturates instead of wrapping. The count is at least 1, because credit appends one
// counterparty per trade.
double mean_counterparty(const OrderInfo& o) {
    int64_t sum = 0;
    for (int64_t c : o.counterparties) sum = sat_add(sum, c);
    return static_cast<double>(sum) / static_cast<double>(o.counterparties.size());
}

double signed_turnover(const OrderInfo& o) { return o.is_buy ? o.turnover_sum : -o.turnover_sum; }

}  // namespace

namespace {

// The probes of an order that depend on its day and one of its times only: the buy ratio before its
// first time and the buy and sell trends after its last time.
struct OrderProbes {
    double buy_ratio, trend_buy, trend_sell;
};

// The buy ratio is read before the order's first time, and both trends after its last time.
OrderProbes direct_probes(const SortedTrades& s, const OrderInfo& o) {
    return {calculate_buy_ratio_before(s, o.first_time), calculate_order_trend(s, true, o.last_time),
            calculate_order_trend(s, false, o.last_time)};
}

std::array<double, kPairMeasures> metrics_with_overlap(const OrderInfo& T, const OrderInfo& Y,
                                                       const SortedTrades& today, const SortedTrades& yesterday,
                                                       double overlap, const DayContext& tc, const DayContext& yc,
                                                       const OrderProbes& tp, const OrderProbes& yp);

}  // namespace

// This form takes ready sorted shadow lists and computes the probes directly. compute_pair_table
// uses the same core with an index-based overlap and memoised probes.
std::array<double, kPairMeasures> compute_metrics(const OrderInfo& T, const OrderInfo& Y, const SortedTrades& today,
                                                  const SortedTrades& yesterday, std::span<const int64_t> st,
                                                  std::span<const int64_t> sy, const DayContext& tc,
                                                  const DayContext& yc) {
    return metrics_with_overlap(T, Y, today, yesterday, shadow_overlap(st, sy), tc, yc, direct_probes(today, T),
                                direct_probes(yesterday, Y));
}

namespace {

// Every measure is yesterday minus today, except m[6] (an absolute gap) and m[9] (the overlap
// itself). m[0] compares where each order's midpoint falls within its own day's span: a midpoint
// of 25 in a 0..100 day is 0.25, 150 in a 0..200 day is 0.75, so m[0] is −0.5.
std::array<double, kPairMeasures> metrics_with_overlap(const OrderInfo& T, const OrderInfo& Y,
                                                       const SortedTrades& today, const SortedTrades& yesterday,
                                                       double overlap, const DayContext& tc, const DayContext& yc,
                                                       const OrderProbes& tp, const OrderProbes& yp) {
    std::array<double, kPairMeasures> m{};
    m[0] = (Y.mid_time - yc.first_time) / (yc.last_time - yc.first_time) -
           (T.mid_time - tc.first_time) / (tc.last_time - tc.first_time);
    m[1] = Y.turnover_sum - T.turnover_sum;
    m[2] = signed_turnover(Y) - signed_turnover(T);
    m[3] = Y.vwap / yc.mean_price - T.vwap / tc.mean_price;
    m[4] = calculate_impact1(yesterday, Y.last_time, Y.vwap) - calculate_impact1(today, T.last_time, T.vwap);
    m[5] = calculate_impact2(yesterday, Y.last_time, Y.vwap) - calculate_impact2(today, T.last_time, T.vwap);
    m[6] = std::abs(yp.buy_ratio - tp.buy_ratio);
    m[7] = Y.turnover_sum / static_cast<double>(Y.trade_count) - T.turnover_sum / static_cast<double>(T.trade_count);
    m[8] = (Y.last_time - Y.first_time) - (T.last_time - T.first_time);
    m[9] = overlap;
    m[10] = calculate_price_radiation(yesterday, Y.last_time, yc.price_range) -
            calculate_price_radiation(today, T.last_time, tc.price_range);
    m[11] = mean_counterparty(Y) - mean_counterparty(T);
    // The four trend measures use each day's buy and sell trend at the order's last time.
    const double yb = yp.trend_buy, ys = yp.trend_sell, tb = tp.trend_buy, ts = tp.trend_sell;
    // m[12] compares each order's trend on its own side and m[13] on the opposite side; m[14] and
    // m[15] use fixed sides.
    m[12] = (Y.is_buy ? yb : ys) - (T.is_buy ? tb : ts);
    m[13] = (Y.is_buy ? ys : yb) - (T.is_buy ? ts : tb);
    m[14] = yb - tb;
    m[15] = ys - ts;
    return m;
}

}  // namespace

// ---------------------------------------------------------------- market measures

double calculate_interval_cv_market(std::span<const double> times, double t) {
    // Coefficient of variation (population standard deviation over mean) of the gaps between
    // consecutive trades among the last 100 before t. Trade times 0, 1, 3 give gaps 1 and 2, a
    // mean of 1.5, a standard deviation of 0.5 and a result of 0.333. At least three trades are
    // needed, and equal timestamps (mean below 1e-9) give 0.
    const auto [start, end] = recent_window(times, t);
    const size_t L = end - start;
    if (L < 3) return 0.0;
    const double nd = static_cast<double>(L - 1);
    double sum = 0.0;
    for (size_t j = start; j + 1 < end; ++j) sum += times[j + 1] - times[j];
    const double mean = sum / nd;
    if (mean < 1e-9) return 0.0;
    double ss = 0.0;
    for (size_t j = start; j + 1 < end; ++j) {
        const double d = (times[j + 1] - times[j]) - mean;
        ss += d * d;
    }
    return std::sqrt(ss / nd) / mean;
}

// Each consecutive pair of trades in the recent window becomes one of four symbols, and an LZ78
// parse counts the phrases. The window holds at most 100 trades, so it yields at most 99 symbols
// and 99 new nodes besides the root. A child slot of 0 means empty, because the root is never
// anyone's child.
double calculate_lz_complexity_market(const SortedTrades& s, double t) {
    const auto [start, end] = recent_window(s.times, t);
    const size_t L = end - start;
    if (L <= 2) return 0.0;
    const size_t n = L - 1;
    // LZ78 phrase tree: node 0 is the root, each node has one child slot per symbol; at most one node
    // per symbol of the window.
    std::array<std::array<uint32_t, 4>, kRecentTrades + 1> tree;
    tree[0] = {0, 0, 0, 0};
    uint32_t used = 1;
    uint32_t node = 0;
    size_t c = 0;
    for (size_t j = start; j + 1 < end; ++j) {
        // Bit 1 means the price did not fall and bit 0 means the volume did not fall, so a price
        // rise with a volume drop gives 2.
        const int sym = 2 * (s.prices[j] <= s.prices[j + 1] ? 1 : 0) + (s.volumes[j] <= s.volumes[j + 1] ? 1 : 0);
        const uint32_t child = tree[node][sym];
        if (child != 0) {
            node = child;
        } else {
            tree[node][sym] = used;
            tree[used++] = {0, 0, 0, 0};
            ++c;
            node = 0;
        }
    }
    // A walk left inside the tree is an unfinished phrase and counts once. Symbols 1, 1, 1 give
    // phrases "1" and "11", so c = 2; with n = 3 the result is 2 / (3 / log2 3) ≈ 1.057.
    if (node != 0) ++c;
    const double nd = static_cast<double>(n);
    return static_cast<double>(c) / (nd / std::max(std::log2(nd), 1.0));
}

// Rescaled range: the range of the cumulative deviations from the mean, divided by the population
// standard deviation, with H = log(R/S) / log(N/2) clamped to [0, 1]. A flat series returns 0.5.
// The 1e-9 floor stands in for log(N/2) when N ≤ 2, where that log is zero or negative.
double rescaled_range_hurst(std::span<const double> r) {
    const size_t N = r.size();
    const double nd = static_cast<double>(N);
    double sum = 0.0;
    for (double v : r) sum += v;
    const double mean = sum / nd;
    double y = 0.0, ymax = -kInf, ymin = kInf, ss = 0.0;
    for (double v : r) {
        const double d = v - mean;
        y += d;
        if (y > ymax) ymax = y;
        if (y < ymin) ymin = y;
        ss += d * d;
    }
    const double S = std::sqrt(ss / nd);
    if (S < 1e-12) return 0.5;
    double H = std::log((ymax - ymin) / S) / std::max(std::log(nd * 0.5), 1e-9);
    if (H < 0.0) H = 0.0;
    if (H > 1.0) H = 1.0;
    return H;
}

namespace {
// Log returns need at least two prices; both callers ensure more than ten.
double hurst_of_prices(std::span<const double> p) {
    std::vector<double> r(p.size() - 1);
    for (size_t i = 1; i < p.size(); ++i) r[i - 1] = std::log(p[i] / p[i - 1]);
    return rescaled_range_hurst(r);
}
}  // namespace

double calculate_hurst_exponent_market(const SortedTrades& s, double t) {
    if (s.size() == 0) return 0.5;
    const auto [lo, hi] = after_window(s, t);
    // Ten or more trades in (t, t + 10] are required; otherwise the neutral 0.5 is returned.
    if (hi - lo < 10) return 0.5;
    return hurst_of_prices(std::span<const double>(s.prices).subspan(lo, hi - lo));
}

double hurst_exponent_rs(std::span<const double> prices) {
    if (prices.size() <= 10) return 0.5;
    return hurst_of_prices(prices);
}

namespace {

// Points mapped into the unit square; the 1e-9 floors keep a flat path in row 0.
struct UnitSquare {
    // t0 and p0 are the minimum time and price; T and P are the spans, floored at 1e-9 so the
    // division stays finite.
    double t0, T, p0, P;
    UnitSquare(std::span<const double> times, std::span<const double> prices) {
        Extremes et, ep;
        for (double v : times) et.add(v);
        for (double v : prices) ep.add(v);
        t0 = et.lo;
        p0 = ep.lo;
        T = std::max(et.hi - et.lo, 1e-9);
        P = std::max(ep.hi - ep.lo, 1e-9);
    }
};

// floor(u / eps) as a cell index in [0, cap]; negatives and NaN give 0.
inline int64_t cell_index(double u, double eps, int64_t cap) {
    // f > 0 is false for NaN as well as negatives, so both give cell 0. The cap puts the square's
    // top edge (u = 1.0) into the last cell: with eps = 1/3, floor(3) = 3 is capped to 2.
    const double f = std::floor(u / eps);
    int64_t c = f > 0.0 ? truncate_clamped<int32_t>(f) : 0;
    if (c > cap) c = cap;
    if (c < 0) c = 0;
    return c;
}

}  // namespace

// Counts the occupied cells of an a × a grid over the last at most 100 trades (mapped into the
// unit square) for a = 2..8. The result is the slope of log count against log a; four or fewer
// trades give 0. The fixed arrays fit because the window never exceeds kRecentTrades.
double calculate_fractal_dimension_market(const SortedTrades& s, double t) {
    const auto [start, end] = recent_window(s.times, t);
    const size_t n = end - start;
    if (n <= 4) return 0.0;
    const auto times = std::span<const double>(s.times).subspan(start, n);
    const auto prices = std::span<const double>(s.prices).subspan(start, n);
    const UnitSquare sq(times, prices);
    std::array<double, kRecentTrades> us, vs;
    for (size_t i = 0; i < n; ++i) {
        us[i] = (times[i] - sq.t0) / sq.T;
        vs[i] = (prices[i] - sq.p0) / sq.P;
    }
    std::array<double, 7> xs{}, ys{};
    size_t m = 0;
    for (int a = 2; a <= 8; ++a) {
        const double eps = 1.0 / static_cast<double>(a);
        uint64_t bitmap = 0;  // a * a <= 64 cells
        for (size_t i = 0; i < n; ++i) {
            const int64_t col = cell_index(us[i], eps, a - 1);
            const int64_t row = cell_index(vs[i], eps, a - 1);
            // col·a + row stays below a² ≤ 64, so each cell has its own bit of the 64-bit word.
            bitmap |= uint64_t{1} << (col * a + row);
        }
        const int count = std::popcount(bitmap);
        if (count > 0) {
            xs[m] = std::log(1.0 / eps);
            ys[m++] = std::log(static_cast<double>(count));
        }
    }
    return ls_slope(std::span<const double>(xs.data(), m), std::span<const double>(ys.data(), m));
}

Result<BoxCount> fractal_dimension_boxcount(std::span<const double> prices, std::span<const double> times,
                                            std::span<const uint64_t> levels) {
    // Only the two lengths are checked; fewer than five points leave every coverage at 0.
    if (prices.size() != times.size()) return value_error(kMsgBoxCountLengths);
    BoxCount out;
    out.coverage.assign(levels.size(), 0.0);
    const size_t n = prices.size();
    if (n < 5) return out;
    const UnitSquare sq(times, prices);
    std::vector<double> xs, ys;
    std::vector<std::pair<int64_t, int64_t>> cells(n);
    for (size_t k = 0; k < levels.size(); ++k) {
        const uint64_t a = levels[k];
        const double ad = static_cast<double>(a);
        const double eps = 1.0 / ad;
        // a - 1 as a 32-bit integer; a level of 0 gives -1, which leaves every point in cell 0.
        const int64_t cap = a == 0 ? -1 : static_cast<int64_t>(std::min<uint64_t>(a - 1, INT32_MAX));
        for (size_t i = 0; i < n; ++i)
            cells[i] = {cell_index((times[i] - sq.t0) / sq.T, eps, cap),
                        cell_index((prices[i] - sq.p0) / sq.P, eps, cap)};
        // Sorting the (column, row) pairs puts duplicates next to each other, so unique leaves
        // exactly one copy of each occupied cell.
        std::sort(cells.begin(), cells.end());
        const size_t count = static_cast<size_t>(std::unique(cells.begin(), cells.end()) - cells.begin());
        const double area = ad * ad;
        out.coverage[k] = area == 0.0 ? 0.0 : static_cast<double>(count) / area;
        if (count > 0) {
            xs.push_back(std::log(1.0 / eps));
            ys.push_back(std::log(static_cast<double>(count)));
        }
    }
    out.dimension = ls_slope(xs, ys);
    return out;
}

// Returns the buy-flagged share of turnover over the last at most 100 trades before t. Fewer than
// three trades, or a total below 1e-9, give 0.5.
double calculate_predation_pressure_market(const SortedTrades& s, double t) {
    const auto [start, i] = recent_window(s.times, t);
    if (i == 0) return 0.5;
    if (i - start < 3) return 0.5;
    double total = 0.0, buy = 0.0;
    for (size_t j = start; j < i; ++j) {
        total += s.turnovers[j];
        if (s.flags[j] == kFlagBuy) buy += s.turnovers[j];
    }
    if (total < 1e-9) return 0.5;
    return buy / total;
}

// ---------------------------------------------------------------- row builders

std::vector<std::string> column_names(bool market_columns) {
    // Layout: today's order id, the measures, then their absolute values. With market columns,
    // five differences, their five absolute values and today's trade count follow.
    // compute_pair_table writes the market values from column 33, which is 1 + 2 × 16 measure
    // columns.
    static const char* const measures[kPairMeasures] = {
        "obs_displacement",       "turnover_diff",           "signed_turnover_diff",
        "price_ratio_diff",       "impact1_diff",            "impact2_diff",
        "buy_ratio_stability",    "avg_trade_amount_diff",   "trade_duration_diff",
        "shadow_overlap",         "price_radiation_diff",    "counterparty_order_diff",
        "same_direction_trend_diff", "opposite_direction_trend_diff", "buy_order_trend_diff",
        "sell_order_trend_diff"};
    static const char* const market[5] = {"market_lz_complexity_diff", "market_fractal_dim_diff",
                                          "market_hurst_exp_diff", "market_predation_pressure_diff",
                                          "market_interval_cv_diff"};
    std::vector<std::string> names{"today_order_id"};
    for (const char* m : measures) names.emplace_back(m);
    for (const char* m : measures) names.push_back(std::string("abs_") + m);
    if (market_columns) {
        for (const char* m : market) names.emplace_back(m);
        for (const char* m : market) names.push_back(std::string("abs_") + m);
        names.emplace_back("trade_count");
    }
    return names;
}

namespace {

using MarketValues = std::array<double, 5>;

// Every probe and market measure is a function of the day and one reference time, and a day's orders
// share few distinct times (whole seconds), so each is evaluated once per distinct time.
class DayMemo {
public:
    // Keeps a reference to the sorted day, so the memo must not outlive it.
    explicit DayMemo(const SortedTrades& s) : s_(s) {}

    // Each cache is keyed by the exact double time: the buy ratio by first_time, the trend pair by
    // last_time.
    OrderProbes probes(const OrderInfo& o) {
        const double br = memo(buy_ratio_, o.first_time, [&] { return calculate_buy_ratio_before(s_, o.first_time); });
        const auto tr = memo(trends_, o.last_time, [&] {
            return std::array<double, 2>{calculate_order_trend(s_, true, o.last_time),
                                         calculate_order_trend(s_, false, o.last_time)};
        });
        return {br, tr[0], tr[1]};
    }
    // Four measures are taken at first_time and the Hurst exponent at last_time. They are
    // reordered to lz, fractal, hurst, predation, interval CV to match the market column names.
    MarketValues market(const OrderInfo& o) {
        const auto f = memo(at_first_, o.first_time, [&] {
            return std::array<double, 4>{calculate_lz_complexity_market(s_, o.first_time),
                                         calculate_fractal_dimension_market(s_, o.first_time),
                                         calculate_predation_pressure_market(s_, o.first_time),
                                         calculate_interval_cv_market(s_.times, o.first_time)};
        });
        const double h = memo(hurst_, o.last_time, [&] { return calculate_hurst_exponent_market(s_, o.last_time); });
        return {f[0], f[1], h, f[2], f[3]};
    }

private:
    // Each distinct key runs f once; later calls return the stored value by copy.
    template <class V, class F>
    static V memo(std::unordered_map<double, V>& m, double t, F&& f) {
        const auto it = m.find(t);
        if (it != m.end()) return it->second;
        V v = f();
        m.emplace(t, v);
        return v;
    }
    const SortedTrades& s_;
    std::unordered_map<double, double> buy_ratio_, hurst_;
    std::unordered_map<double, std::array<double, 2>> trends_;
    std::unordered_map<double, std::array<double, 4>> at_first_;
};

// Covers every order in the map, including orders that never pair.
std::unordered_map<int64_t, MarketValues> market_table(DayMemo& memo, const OrderMap& orders) {
    std::unordered_map<int64_t, MarketValues> table;
    table.reserve(orders.size());
    for (const auto& [k, o] : orders) table.emplace(k, memo.market(o));
    return table;
}

std::vector<int64_t> sorted_keys(const OrderMap& m, int side) {  // side: -1 all, 1 buy, 0 sell
    std::vector<int64_t> keys;
    keys.reserve(m.size());
    for (const auto& [k, o] : m)
        if (side < 0 || o.is_buy == (side == 1)) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The unsorted trades are kept because the aggregators run over them in input order. That order
// fixes each order's first-seen side and the order of its per-trade lists.
struct Day {
    std::vector<ParsedTrade> trades;
    SortedTrades sorted;
};

}  // namespace

// The order of work is: NaN check, sort, reject an empty day, aggregate, pair, index shadows, then
// build one row per pair. Side-agnostic pairing uses the both-sides aggregation and pairs across
// all orders. Otherwise buy orders pair only with buy orders and sell with sell, and buy pairs
// come first in the rows.
Result<PairTable> compute_pair_table(std::vector<ParsedTrade> today_in, std::vector<ParsedTrade> yesterday_in,
                                     double tolerance, TableRule rule) {
    QV_TRY_STATUS(check_times(today_in));
    QV_TRY_STATUS(check_times(yesterday_in));
    Day today{std::move(today_in), {}}, yesterday{std::move(yesterday_in), {}};
    // from_records takes its argument by value, so the raw list is copied and stays available for
    // aggregation.
    today.sorted = SortedTrades::from_records(today.trades);
    yesterday.sorted = SortedTrades::from_records(yesterday.trades);
    if (today.sorted.size() == 0) return value_error(kMsgTodayEmpty);
    if (yesterday.sorted.size() == 0) return value_error(kMsgYesterdayEmpty);
    const DayContext tc = DayContext::of(today.sorted), yc = DayContext::of(yesterday.sorted);

    const bool agnostic = rule.pairing == Pairing::SideAgnostic;
    const OrderMap tmap = agnostic ? aggregate_orders_v2(today.trades) : aggregate_orders(today.trades);
    const OrderMap ymap = agnostic ? aggregate_orders_v2(yesterday.trades) : aggregate_orders(yesterday.trades);

    PairList pairs;
    if (agnostic) {
        pairs = find_pairs(sorted_keys(tmap, -1), sorted_keys(ymap, -1), tolerance);
    } else {
        pairs = find_pairs(sorted_keys(tmap, 1), sorted_keys(ymap, 1), tolerance);
        PairList sell = find_pairs(sorted_keys(tmap, 0), sorted_keys(ymap, 0), tolerance);
        pairs.insert(pairs.end(), sell.begin(), sell.end());
    }
    const ShadowIndex tshadow(tmap), yshadow(ymap);

    DayMemo tmemo(today.sorted), ymemo(yesterday.sorted);
    std::unordered_map<int64_t, MarketValues> tmarket, ymarket;
    // Both paths go through the same memo, so precomputing for every order and computing lazily
    // per pair write identical values.
    if (rule.market_columns && rule.market_per_order) {
        tmarket = market_table(tmemo, tmap);
        ymarket = market_table(ymemo, ymap);
    }

    PairTable out;
    out.names = column_names(rule.market_columns);
    const size_t C = out.names.size();
    out.rows = pairs.size();
    out.values.assign(out.rows * C, 0.0);
    for (size_t k = 0; k < pairs.size(); ++k) {
        // Pair keys come from these maps' own key lists, so every lookup finds its order.
        const OrderInfo& T = tmap.at(pairs[k].first);
        const OrderInfo& Y = ymap.at(pairs[k].second);
        double* row = out.values.data() + k * C;
        row[0] = static_cast<double>(pairs[k].first);
        const double overlap = tshadow.overlap(tshadow.span_of(T.order_id), yshadow, yshadow.span_of(Y.order_id));
        const auto m = metrics_with_overlap(T, Y, today.sorted, yesterday.sorted, overlap, tc, yc, tmemo.probes(T),
                                            ymemo.probes(Y));
        for (size_t j = 0; j < kPairMeasures; ++j) {
            row[1 + j] = m[j];
            row[1 + kPairMeasures + j] = std::abs(m[j]);
        }
        if (!rule.market_columns) continue;
        const MarketValues mt = rule.market_per_order ? tmarket.at(T.order_id) : tmemo.market(T);
        const MarketValues my = rule.market_per_order ? ymarket.at(Y.order_id) : ymemo.market(Y);
        for (size_t j = 0; j < 5; ++j) {
            row[33 + j] = my[j] - mt[j];
            row[38 + j] = std::abs(row[33 + j]);
        }
        // Only today's order's trade count is written.
        row[43] = static_cast<double>(T.trade_count);
    }
    return out;
}

}  // namespace qv::order_pair
