/*
 * Measures how traded volume is spread across order numbers, as natural-log Shannon entropy.
 * Timestamps are first cut to whole seconds. A forward window ends at the last trade before the
 * first one whose second passes the anchor's second plus the truncated window length.
 * OrderVolumeTable sums volume per order in first-seen slot order, and every function fills it
 * from trade 0 onward. The change function walks the prices once, keeping a running table; at each
 * new high or low it extends a copy with the window's trades and compares the two entropies.
 */
#include "sequence/order_entropy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include "common/saturating.hpp"

namespace qv::sequence {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Float to int64 by truncation toward zero, NaN 0, clamped to the int64 range.
int64_t trunc_i64(double x)
{
    // NaN maps to 0 before any comparison, since casting NaN to an integer is undefined. Values at
    // or past either bound saturate, so 1e300 gives the int64 maximum.
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// Whole-second time of a nanosecond timestamp.
int64_t whole_second(double exchtime_ns) { return trunc_i64(exchtime_ns / 1e9); }


std::vector<int64_t> whole_seconds(View1<double> exchtime)
{
    std::vector<int64_t> s(exchtime.size);
    for (size_t i = 0; i < exchtime.size; ++i) s[i] = whole_second(exchtime[i]);
    return s;
}

// Window end of anchor a: the trade before the first later trade (from `from` + 1 on) past second `limit`,
// else the last trade.
size_t window_end(const std::vector<int64_t>& secs, size_t from, int64_t limit)
{
    // Example: secs [10, 10, 11, 13], from 0, limit 12. Trades 1 and 2 stay inside and trade 3
    // passes the limit, so the end is 2. Only a strict `>` ends a window, so trades in the limit
    // second itself are kept.
    for (size_t j = from + 1; j < secs.size(); ++j)
        if (secs[j] > limit) return j - 1;
    // If no later trade passes the limit, the window runs to the last trade; an empty list yields
    // 0.
    return secs.empty() ? 0 : secs.size() - 1;
}

void add_range(OrderVolumeTable& table, const OrderTrades& t, size_t begin, size_t end)
{
    for (size_t k = begin; k < end; ++k) table.add(t.order[k], t.volume[k]);
}

bool lengths_match(const OrderTrades& t, size_t n) { return t.order.size == n && t.volume.size == n; }

}  // namespace

void OrderVolumeTable::add(int64_t order, double volume)
{
    // A new order number takes the next slot index, so slots follow first-seen order and volume_
    // grows by exactly one per distinct order.
    auto [it, fresh] = slot_.try_emplace(order, volume_.size());
    if (fresh) volume_.push_back(0.0);
    volume_[it->second] += volume;
    total_ += volume;
}

void OrderVolumeTable::clear()
{
    slot_.clear();
    volume_.clear();
    total_ = 0.0;
}

double OrderVolumeTable::entropy_of(const std::vector<double>& volumes, double total)
{
    // The negated test also returns 0.0 for a NaN total. Example: volumes 3 and 1 with total 4
    // give -(0.75 ln 0.75 + 0.25 ln 0.25) ≈ 0.562.
    if (!(total > 0.0)) return 0.0;
    double h = 0.0;
    for (double v : volumes) {
        if (!(v > 0.0)) continue;
        const double p = v / total;
        h -= p * std::log(p);
    }
    return h;
}

Result<double> calculate_base_entropy(const OrderTrades& t, uint64_t index)
{
    const size_t n = t.exchtime.size;
    if (!lengths_match(t, n)) return value_error(kEntropyLengthMismatch);
    if (index >= n) return value_error(kEntropyIndexOutOfRange);
    OrderVolumeTable table;
    add_range(table, t, 0, static_cast<size_t>(index) + 1);
    return table.entropy();
}

Result<double> calculate_window_entropy(const OrderTrades& t, uint64_t index, double window_seconds)
{
    const auto secs = whole_seconds(t.exchtime);
    const size_t n = secs.size();
    if (!lengths_match(t, n)) return value_error(kEntropyLengthMismatch);
    if (index >= n) return value_error(kEntropyIndexOutOfRange);
    const auto a = static_cast<size_t>(index);
    OrderVolumeTable table;
    add_range(table, t, 0, a + 1);
    // The limit is the anchor's whole second plus the window truncated toward zero. So 0.9 seconds
    // behaves like 0, and only trades in the same second join.
    const size_t end = window_end(secs, a, sat_add(secs[a], trunc_i64(window_seconds)));
    // window_end returns the anchor itself when the very next trade is already past the limit; in
    // that case no extra trades are added.
    if (end > a) add_range(table, t, a + 1, end + 1);
    return table.entropy();
}

Result<std::vector<double>> shannon_entropy_change(const OrderTrades& t, View1<double> price, double window_seconds,
                                                   std::optional<uint64_t> top_k, NewExtreme side)
{
    const auto secs = whole_seconds(t.exchtime);
    const size_t n = secs.size();
    if (!lengths_match(t, n) || price.size != n) return value_error(kEntropyLengthMismatch);
    const int64_t window = trunc_i64(window_seconds);
    const bool highs = side == NewExtreme::High;
    auto beyond = [&](double p, double m) { return highs ? p > m : p < m; };  // false for a NaN price

    std::vector<double> out(n, kNan);
    OrderVolumeTable a_table;
    // B = A plus the window's trades. Only A's volumes are copied: orders already in A keep A's slots, new ones
    // follow in first-seen order, so B sums exactly as a table built from trade 0 to the window end.
    std::vector<double> b_volumes;
    // Holds slots for orders absent from the running table, numbered after its last slot. It is
    // cleared on every evaluation so each copy starts fresh.
    std::unordered_map<int64_t, size_t> b_new_slots;
    auto evaluate = [&](size_t i, size_t e) {
        const double h_a = a_table.entropy();
        // e <= i means the window holds no trade after i, so out[i] stays NaN.
        if (e <= i) return;
        b_volumes = a_table.volumes();
        b_new_slots.clear();
        double b_total = a_table.total();
        for (size_t k = i + 1; k <= e; ++k) {
            const int64_t order = t.order[k];
            size_t slot;
            if (const size_t* known = a_table.find(order)) {
                slot = *known;
            } else {
                auto [it, fresh] = b_new_slots.try_emplace(order, b_volumes.size());
                if (fresh) b_volumes.push_back(0.0);
                slot = it->second;
            }
            b_volumes[slot] += t.volume[k];
            b_total += t.volume[k];
        }
        if (!(b_total > 0.0)) return;
        out[i] = OrderVolumeTable::entropy_of(b_volumes, b_total) - h_a;
    };

    // The extreme starts at the opposite infinity, so the first non-NaN price always counts as
    // new.
    double m = highs ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    std::vector<std::pair<size_t, double>> points;
    size_t cursor = 0;
    for (size_t i = 0; i < n; ++i) {
        // Without top_k, the running table must hold trades 0 through i before evaluate runs, so
        // the add comes before the extreme test.
        if (!top_k) a_table.add(t.order[i], t.volume[i]);
        if (!beyond(price[i], m)) continue;
        m = price[i];
        if (top_k) {
            points.emplace_back(i, price[i]);
            continue;
        }
        // The cursor never moves back, so all window searches together cost one pass.
        cursor = window_end(secs, cursor, sat_add(secs[i], window));
        evaluate(i, cursor);
    }
    if (top_k && *top_k > 0 && !points.empty()) {
        // A stable sort keeps earlier indices first among equal prices, so ties resolve by time.
        std::stable_sort(points.begin(), points.end(), [&](const auto& x, const auto& y) {
            return highs ? x.second > y.second : x.second < y.second;
        });
        const size_t take = static_cast<size_t>(std::min<uint64_t>(*top_k, points.size()));
        for (size_t k = 0; k < take; ++k) {
            const size_t s = points[k].first;
            // Each selected point rebuilds the table from trade 0 to s, which costs a full prefix
            // pass per point.
            a_table.clear();
            add_range(a_table, t, 0, s + 1);
            evaluate(s, window_end(secs, s, sat_add(secs[s], window)));
        }
    }
    // Trade 0 is always the first new extreme when its price is not NaN, and its value is forced
    // to NaN here afterwards.
    if (n > 0) out[0] = kNan;
    return out;
}

}  // namespace qv::sequence
