/*
 * Finds orders whose trades fall at two or more distinct timestamps (time-long) or have another
 * order's trade between their first and last one (count-long). For each such order it measures the
 * volume other orders traded in that index range against the order's own volume.
 * analyze_long_orders groups trades per order in first-appearance order and sorts qualifying
 * orders into three groups. filter_long_orders then keeps the top share of each group before the
 * ratios and the pooled totals are formed. analyze_long_orders_reference classifies the same way
 * but keeps every qualifying order. Both check lengths first, and an empty input returns before
 * top_ratio is checked.
 */
#include "long_order_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace qv::long_order_analysis {

namespace {

int64_t span_of(int64_t lo, int64_t hi) {
    // The difference is taken in 128 bits so extreme timestamps cannot overflow. A span above the
    // int64 maximum is clamped, e.g. lo = INT64_MIN and hi = INT64_MAX give INT64_MAX.
    const __int128 d = static_cast<__int128>(hi) - lo;
    return d > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(d);
}

// Volume of other orders' trades between an order's first and last trade, in index order.
double other_volume(std::span<const int64_t> order, std::span<const double> volume, int64_t id, size_t first,
                    size_t last) {
    // first and last are inclusive trade indices, so each call costs last - first + 1 steps.
    double s = 0.0;
    for (size_t j = first; j <= last; ++j)
        if (order[j] != id) s += volume[j];
    return s;
}

// Takes the vector by value, so sorting leaves the caller's time list in trade order.
size_t distinct_count(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return static_cast<size_t>(std::unique(v.begin(), v.end()) - v.begin());
}

// Per-order aggregate: the indices of the first and last trades, every trade's timestamp in index
// order, and the summed volume.
struct Agg {
    int64_t id;
    std::vector<int64_t> times;
    size_t first, last;
    double volume;
};

}  // namespace

Status check_top_ratio(double r) {
    // The negated range test also rejects NaN.
    if (!(r >= 0.0 && r <= 1.0)) return value_error(kMsgTopRatio);
    return ok();
}

std::vector<LongOrderRecord> filter_long_orders(const std::vector<LongOrderRecord>& records, Group group,
                                                double r) {
    // With r >= 1 the group comes back unsorted, in its original order. With r <= 0 it is empty.
    if (records.empty() || r >= 1.0) return records;
    if (r <= 0.0) return {};
    std::vector<LongOrderRecord> sorted = records;
    if (group == kCount)
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.trade_count > b.trade_count; });
    else
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.time_span > b.time_span; });
    const double L = static_cast<double>(sorted.size());
    // Rounding up keeps at least one record for any r > 0. For example, 5 records with r = 0.3
    // give ceil(1.5) = 2.
    const double k = std::ceil(r * L);
    sorted.resize(k >= L ? sorted.size() : static_cast<size_t>(k));
    return sorted;
}

Result<LongOrders> analyze_long_orders(std::span<const int64_t> exchtime, std::span<const int64_t> order,
                                       std::span<const double> volume, double top_ratio) {
    const size_t n = exchtime.size();
    // Lengths are checked before the empty case, so mismatched lengths fail even when exchtime is
    // empty.
    if (order.size() != n || volume.size() != n) return value_error(kMsgLengths);
    LongOrders out;
    if (n == 0) return out;
    QV_TRY_STATUS(check_top_ratio(top_ratio));

    std::unordered_map<int64_t, size_t> index;
    std::vector<Agg> orders;
    for (size_t i = 0; i < n; ++i) {
        // try_emplace assigns the next slot only to an unseen id, so orders stays in
        // first-appearance order.
        auto [it, fresh] = index.try_emplace(order[i], orders.size());
        if (fresh) orders.push_back({order[i], {exchtime[i]}, i, i, 0.0 + volume[i]});
        else {
            Agg& a = orders[it->second];
            a.last = i;
            a.volume += volume[i];
            a.times.push_back(exchtime[i]);
        }
    }
    std::array<std::vector<LongOrderRecord>, 3> groups;
    for (const Agg& a : orders) {
        // An order with a single trade can be neither time-long nor count-long.
        if (a.first == a.last) continue;
        const bool time_long = distinct_count(a.times) >= 2;
        // t trades spread over last - first + 1 indices leave a gap exactly when t - 1 < last -
        // first. For example, trades at 2, 3, 5 give 2 < 3, which is count-long. Trades at 2, 3, 4
        // give 2 < 2, which is not.
        const bool count_long = a.times.size() - 1 < a.last - a.first;
        if (!time_long && !count_long) continue;
        const auto [mn, mx] = std::minmax_element(a.times.begin(), a.times.end());
        LongOrderRecord rec{a.id, a.first, a.last, a.volume, span_of(*mn, *mx), a.times.size(), 0.0};
        const double other = other_volume(order, volume, a.id, a.first, a.last);
        // The ratio is 0 when the order's own volume is not positive.
        rec.ratio = a.volume > 0.0 ? other / a.volume : 0.0;
        if (time_long) groups[kTime].push_back(rec);
        if (count_long) groups[kCount].push_back(rec);
        if (time_long && count_long) groups[kBoth].push_back(rec);
    }
    for (int g = 0; g < 3; ++g) {
        // The group index doubles as the Group value, so the count group is ranked by trade count
        // and the other two by time span.
        const auto selected = filter_long_orders(groups[g], static_cast<Group>(g), top_ratio);
        double sum_other = 0.0, sum_own = 0.0;
        for (const auto& rec : selected) {
            out.ratios[g].push_back(rec.ratio);
            // Totals pool volumes over the selected orders, sum of others over sum of own, rather
            // than averaging their ratios.
            sum_other += other_volume(order, volume, rec.order_id, rec.first_index, rec.last_index);
            sum_own += rec.own_volume;
        }
        // A group with no selected orders, or with no positive own volume, gets a total of 0.
        out.totals[g] = sum_own > 0.0 ? sum_other / sum_own : 0.0;
    }
    return out;
}

Result<LongOrders> analyze_long_orders_reference(std::span<const int64_t> exchtime, std::span<const int64_t> order,
                                                 std::span<const double> volume, double top_ratio) {
    const size_t n = order.size();
    if (exchtime.size() != n || volume.size() != n) return value_error(kMsgLengths);
    LongOrders out;
    if (n == 0) return out;
    QV_TRY_STATUS(check_top_ratio(top_ratio));
    std::unordered_map<int64_t, std::vector<size_t>> trades;
    std::vector<int64_t> seen;
    for (size_t i = 0; i < n; ++i) {
        // Trade indices per order id. seen records each id once, at its first trade, which fixes
        // the visiting order.
        auto& v = trades[order[i]];
        if (v.empty()) seen.push_back(order[i]);
        v.push_back(i);
    }
    std::array<double, 3> other_sum{}, own_sum{};
    for (const int64_t id : seen) {
        const auto& idx = trades[id];
        // Single-trade orders are skipped, as in the fast path.
        if (idx.size() < 2) continue;
        std::unordered_set<int64_t> times;
        double own = 0.0;
        for (size_t i : idx) {
            times.insert(exchtime[i]);
            own += volume[i];
        }
        const size_t first = idx.front(), last = idx.back();
        const bool time_long = times.size() >= 2;
        const bool count_long = idx.size() - 1 < last - first;
        double other = 0.0;
        for (size_t j = first; j <= last; ++j)
            if (order[j] != id) other += volume[j];
        const double ratio = own > 0.0 ? other / own : 0.0;
        // No selection here: every qualifying order adds its ratio and volumes to each group it
        // belongs to. This matches analyze_long_orders only when top_ratio keeps everything.
        const bool member[3] = {time_long, count_long, time_long && count_long};
        for (int g = 0; g < 3; ++g) {
            if (!member[g]) continue;
            out.ratios[g].push_back(ratio);
            other_sum[g] += other;
            own_sum[g] += own;
        }
    }
    for (int g = 0; g < 3; ++g) out.totals[g] = own_sum[g] > 0.0 ? other_sum[g] / own_sum[g] : 0.0;
    return out;
}

}  // namespace qv::long_order_analysis
