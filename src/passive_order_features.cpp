/*
 * Turns a day of trades and a list of snapshot times into one feature row per pair of consecutive
 * snapshots. calculate_passive_order_features walks the trades with two forward-only cursors and,
 * for each interval, collects the passive order numbers (bid side from flag-83 trades, ask side
 * from flag-66 trades), their summed volumes and each order's last trade. It then reduces every
 * derived sequence to the seven values of compute_statistics. The ratio sequences look at the
 * trades around that last trade in the whole trade list, not only inside the interval.
 */
#include "passive_order_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

namespace qv::passive_order_features {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Suffixes follow the order in which compute_statistics fills a Statistics array, so column 7*g+s
// holds statistic s of group g.
const char* const kSuffixes[kStats] = {"_mean", "_std", "_skew", "_kurtosis", "_autocorr", "_trend", "_lz_complexity"};

std::vector<double> as_doubles(std::span<const int64_t> v) {
    return std::vector<double>(v.begin(), v.end());
}

// Summed volume per order number, ascending by number; sums clamp at the 64-bit limits.
using VolumeMap = std::map<int64_t, int64_t>;
// m[id] starts at 0 for a new order. On overflow the sum sticks at the limit matching v's sign, so
// max plus 1 stays max.
void add_volume(VolumeMap& m, int64_t id, int64_t v) {
    int64_t& s = m[id];
    if (__builtin_add_overflow(s, v, &s))
        s = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
// Values come out ordered by ascending order number, not by trade order, and that is the order
// autocorr and trend of the volume groups see.
std::vector<double> volumes_of(const VolumeMap& m) {
    std::vector<double> out;
    out.reserve(m.size());
    for (const auto& [k, s] : m) out.push_back(static_cast<double>(s));
    return out;
}

// Trades within 50 before and 49 after trade t, t itself excluded; calls match(j) for each.
template <class Match>
bool window_ratio(size_t t, size_t n, Match match, double& ratio) {
    // lo clamps at 0 and hi at n, so trades near either end get shorter windows; for example, t =
    // 10 and n = 1000 give j in [0, 60), which is 59 neighbours.
    const size_t lo = t >= static_cast<size_t>(kRatioReach) ? t - kRatioReach : 0;
    const size_t hi = std::min(t + kRatioReach, n);
    size_t count = 0, hits = 0;
    for (size_t j = lo; j < hi; ++j) {
        if (j == t) continue;
        ++count;
        if (match(j)) ++hits;
    }
    // This happens only when t is the sole trade (n == 1). The caller then adds no value for this
    // order.
    if (count == 0) return false;
    ratio = static_cast<double>(hits) / static_cast<double>(count);
    return true;
}

}  // namespace

// Nine base groups are always present, plus three direction and three flag groups when requested,
// each times seven suffixes. That gives 63, 84 or 105 names, in the order put() writes them.
std::vector<std::string> get_column_names(bool direction_ratio, bool flag_ratio) {
    std::vector<std::string> groups = {"passive_all_order", "passive_bid_order", "passive_ask_order",
                                       "order_volume",      "bid_order_volume",  "ask_order_volume",
                                       "passive_all_order_dedup", "passive_bid_order_dedup",
                                       "passive_ask_order_dedup"};
    if (direction_ratio)
        for (const char* s : {"direction_ratio_all", "direction_ratio_bid", "direction_ratio_ask"}) groups.emplace_back(s);
    if (flag_ratio)
        for (const char* s : {"flag_ratio_all", "flag_ratio_bid", "flag_ratio_ask"}) groups.emplace_back(s);
    std::vector<std::string> names;
    for (const auto& g : groups)
        for (const char* s : kSuffixes) names.push_back(g + s);
    return names;
}

double lz_complexity(std::span<const double> x) {
    const size_t m = x.size();
    if (m == 0) return kNaN;
    std::vector<double> sorted(x.begin(), x.end());
    std::stable_sort(sorted.begin(), sorted.end());
    // For even m, sorted[m / 2] is the upper of the two middle values; x = {3, 1, 2, 4} gives
    // median 3 and symbols {1, 0, 0, 1}.
    const double median = sorted[m / 2];
    std::vector<uint8_t> s(m);
    for (size_t i = 0; i < m; ++i) s[i] = x[i] >= median ? 1 : 0;
    if (m == 1) return 1.0;
    // Kaspar-Schuster walk: each phrase is the shortest piece not seen in the text before its last symbol.
    size_t c = 1, l = 1, i = 0, k = 1, k_max = 1;
    while (true) {
        if (s[i + k - 1] == s[l + k - 1]) {
            ++k;
            if (l + k > m) {
                ++c;
                break;
            }
        } else {
            k_max = std::max(k, k_max);
            ++i;
            // No earlier start reaches further, so the phrase ends after k_max symbols and the
            // search restarts at the next position.
            if (i == l) {
                ++c;
                l += k_max;
                if (l + 1 > m) break;
                i = 0;
                k = 1;
                k_max = 1;
            } else {
                k = 1;
            }
        }
    }
    return static_cast<double>(c) / static_cast<double>(m);
}

Statistics compute_statistics(std::span<const double> x) {
    Statistics st;
    st.fill(kNaN);
    const size_t m = x.size();
    if (m == 0) return st;
    const double md = static_cast<double>(m);
    double sum = 0.0;
    for (double v : x) sum += v;
    const double mean = sum / md;
    double s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (double v : x) {
        const double d = v - mean;
        s2 += d * d;
        s3 += d * d * d;
        s4 += d * d * d * d;
    }
    // These are population moments (divided by m). Skew and excess kurtosis stay NaN when all
    // values are equal, and autocorr stays NaN when the head or tail is constant.
    const double var = s2 / md;
    const double sd = std::sqrt(var);
    st[0] = mean;
    st[1] = sd;
    if (var > 0.0) {
        st[2] = (s3 / md) / (sd * sd * sd);
        st[3] = (s4 / md) / (sd * sd * sd * sd) - 3.0;
    }
    if (m == 1) {
        st[5] = 0.0;
    } else {
        double tail = 0.0;
        for (size_t i = 1; i < m; ++i) tail += x[i];
        // The lag-1 pairs are x[i] and x[i + 1]. The second series is centred on its own tail mean
        // m1, the first on the whole-series mean.
        const double m1 = tail / static_cast<double>(m - 1);
        double A = 0.0, B = 0.0, cross = 0.0;
        for (size_t i = 0; i + 1 < m; ++i) {
            A += (x[i] - mean) * (x[i] - mean);
            cross += x[i] * x[i + 1];
        }
        for (size_t i = 1; i < m; ++i) B += (x[i] - m1) * (x[i] - m1);
        if (A > 0.0 && B > 0.0) st[4] = (cross - static_cast<double>(m - 1) * mean * m1) / std::sqrt(A * B);
        // This is the least-squares slope of x against positions 0..m-1; x = {1, 2, 3} gives skx =
        // 8, 8 - 2*1*3 = 2, skk = 2, so the slope is 1.
        const double kbar = static_cast<double>(m - 1) / 2.0;
        double skx = 0.0, skk = 0.0;
        for (size_t k = 0; k < m; ++k) {
            skx += static_cast<double>(k) * x[k];
            skk += (static_cast<double>(k) - kbar) * (static_cast<double>(k) - kbar);
        }
        st[5] = skk > 0.0 ? (skx - mean * kbar * md) / skk : 0.0;
    }
    st[6] = lz_complexity(x);
    return st;
}

// Keeps each number's last occurrence, in the order of those occurrences: scanning {5, 7, 5, 9}
// from the end yields 9, 5, 7, which reverses to {7, 5, 9}.
std::vector<int64_t> deduplicate_keep_last(std::span<const int64_t> x) {
    std::unordered_set<int64_t> seen;
    std::vector<int64_t> kept;
    for (size_t i = x.size(); i-- > 0;)
        if (seen.insert(x[i]).second) kept.push_back(x[i]);
    std::reverse(kept.begin(), kept.end());
    return kept;
}

std::vector<double> compute_direction_ratios(std::span<const int64_t> orders, const LastTradeMap& last,
                                             std::span<const int32_t> flags) {
    std::vector<double> out;
    // Each entry of orders, repeats included, adds one ratio. For an order taken in flag-83 trades
    // this is the share of neighbours with flag 83; otherwise it is the share with any other flag.
    for (int64_t id : orders) {
        const auto it = last.find(id);
        if (it == last.end()) continue;
        const bool wants_sell = it->second.is_bid;  // a passive bid was hit by sells
        double r;
        if (window_ratio(it->second.index, flags.size(), [&](size_t j) { return (flags[j] == 83) == wants_sell; }, r))
            out.push_back(r);
    }
    return out;
}

std::vector<double> compute_flag_ratios(std::span<const int64_t> orders, const LastTradeMap& last,
                                        std::span<const int32_t> flags) {
    std::vector<double> out;
    for (int64_t id : orders) {
        const auto it = last.find(id);
        if (it == last.end()) continue;
        // The reference flag is that of the order's own last trade, so the ratio is the share of
        // neighbours sharing it.
        const int32_t own = flags[it->second.index];
        double r;
        if (window_ratio(it->second.index, flags.size(), [&](size_t j) { return flags[j] == own; }, r))
            out.push_back(r);
    }
    return out;
}

Result<Table> calculate_passive_order_features(const Inputs& in) {
    const size_t n = in.trade_times.size();
    if (in.trade_flags.size() != n || in.trade_bid_orders.size() != n || in.trade_ask_orders.size() != n ||
        in.trade_volumes.size() != n)
        return value_error(kMsgLengths);
    Table out;
    out.names = get_column_names(in.direction_ratio, in.flag_ratio);
    const size_t C = out.names.size();
    const size_t snaps = in.market_times.size();
    // With fewer than two snapshots there is no interval, so the table gets names but zero rows.
    if (snaps < 2) return out;
    out.rows = snaps - 1;
    out.values.assign(out.rows * C, kNaN);
    size_t s = 0, e = 0;
    // Interval k takes trades with market_times[k-1] < time <= market_times[k]. s and e only move
    // forward, so both time arrays must be ascending. e = max(e, s) keeps the end from falling
    // behind the start.
    for (size_t k = 1; k < snaps; ++k) {
        while (s < n && in.trade_times[s] <= in.market_times[k - 1]) ++s;
        e = std::max(e, s);
        while (e < n && in.trade_times[e] <= in.market_times[k]) ++e;
        // An interval without trades keeps its row all NaN.
        if (s >= e) continue;
        std::vector<int64_t> all, bid, ask;
        VolumeMap vall, vbid, vask;
        LastTradeMap last;
        for (size_t i = s; i < e; ++i) {
            const int32_t f = in.trade_flags[i];
            const int64_t v = in.trade_volumes[i];
            // Trades whose flag is neither 83 nor 66 add to no sequence.
            if (f == 83) {
                const int64_t id = in.trade_bid_orders[i];
                all.push_back(id);
                bid.push_back(id);
                add_volume(vall, id, v);
                add_volume(vbid, id, v);
                // Later trades of the same order overwrite its entry, so last keeps the global
                // index and side of the order's final trade in this interval.
                last[id] = {i, true};
            } else if (f == 66) {
                const int64_t id = in.trade_ask_orders[i];
                all.push_back(id);
                ask.push_back(id);
                add_volume(vall, id, v);
                add_volume(vask, id, v);
                last[id] = {i, false};
            }
        }
        double* row = out.values.data() + (k - 1) * C;
        size_t col = 0;
        // Each put writes seven values and advances col, so the calls below must follow the group
        // order of get_column_names.
        auto put = [&](const std::vector<double>& x) {
            const Statistics st = compute_statistics(x);
            std::copy(st.begin(), st.end(), row + col);
            col += kStats;
        };
        for (const auto* seq : {&all, &bid, &ask}) put(as_doubles(*seq));
        for (const auto* vm : {&vall, &vbid, &vask}) put(volumes_of(*vm));
        for (const auto* seq : {&all, &bid, &ask}) put(as_doubles(deduplicate_keep_last(*seq)));
        if (in.direction_ratio)
            for (const auto* seq : {&all, &bid, &ask}) put(compute_direction_ratios(*seq, last, in.trade_flags));
        if (in.flag_ratio)
            for (const auto* seq : {&all, &bid, &ask}) put(compute_flag_ratios(*seq, last, in.trade_flags));
    }
    return out;
}

}  // namespace qv::passive_order_features
