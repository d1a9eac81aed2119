/*
 * Builds one record per trade in the column layout get_order_column_names names: indicators from
 * the trade's aggregated order, then that order's number, buy mark, volume, time and price.
 * order_records folds trades into orders, keyed by number alone or by number and flag. It sorts
 * the orders by exact volume or by volume bucket and time, then runs indicator_group on each run
 * of equal keys. indicator_group builds time-sorted candidate lists per group, and
 * collect_candidates walks outward from each order's time to get gaps in non-decreasing order.
 * calculate_order_indicators_ultra_fast turns those gaps and prices into gap means and price
 * ranks, stored by sorted position and copied to every trade naming the order.
 */
#include "order_records_ultra_sorted.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "order_price_statistics_bucketed.hpp"

namespace qv::order_records {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Entry = Workspace::Entry;

// Stores the group-relative index q, not p, as member; that is the value collect_candidates
// compares with self.
void fill_list(std::vector<Entry>& list, const Members& m, std::size_t start, std::size_t end, bool any_side,
               int32_t wanted, bool& has_nan_time)
{
    list.clear();
    has_nan_time = false;
    for (std::size_t q = 0; q < end - start; ++q) {
        const std::size_t p = start + q;
        if (!any_side && m.side[p] != wanted) continue;
        list.push_back({m.time[p], q, m.price[p]});
        has_nan_time |= std::isnan(m.time[p]);
    }
    // Sorting by time with a NaN present would break std::sort's ordering rule, so such a list
    // stays in group order and is flagged; collect_candidates then refuses it unless only one
    // candidate is needed.
    if (list.size() > 1 && !has_nan_time)
        std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
}

// Gaps and prices of all candidates of the member at time t, in non-decreasing gap order: an outward walk
// from t's place in the time-ordered list, as a sort of the pairs by gap would give them (equal gaps in some
// order, which no indicator depends on). A NaN gap in a list of two or more would leave that order undefined.
Status collect_candidates(const std::vector<Entry>& list, bool list_has_nan, double t, std::size_t self,
                          std::size_t count, std::vector<double>& gaps, std::vector<double>& prices)
{
    gaps.clear();
    prices.clear();
    if (count == 1) {  // a single pair is never ordered
        // With no ordering needed, a NaN time is accepted here, and the first non-self entry in
        // list order is taken.
        for (const Entry& e : list)
            if (e.member != self) {
                gaps.push_back(std::fabs(t - e.time));
                prices.push_back(e.price);
                break;
            }
        return {};
    }
    if (list_has_nan || std::isnan(t)) return same_volume::nan_sort_key("gap");
    // r is the first entry at or after t and l starts there; each step takes the closer side, ties
    // going left. Example: times 1, 3, 4, 8 with self at 4 visit 4 (self, skipped), then 3 (gap
    // 1), 1 (gap 3) and 8 (gap 4).
    std::size_t r = static_cast<std::size_t>(
        std::lower_bound(list.begin(), list.end(), t, [](const Entry& e, double v) { return e.time < v; }) -
        list.begin());
    std::size_t l = r;
    // count must not exceed the list's non-self entries, as indicator_group ensures, or the walk
    // would run past both ends.
    while (gaps.size() < count) {
        const bool has_l = l > 0, has_r = r < list.size();
        const bool left = has_l && (!has_r || t - list[l - 1].time <= list[r].time - t);
        const Entry& e = left ? list[--l] : list[r++];
        if (e.member == self) continue;
        // Each gap is taken in the walk's direction, so it is never negative.
        const double gap = left ? t - e.time : e.time - t;
        if (std::isnan(gap)) return same_volume::nan_sort_key("gap");  // equal infinite times
        gaps.push_back(gap);
        prices.push_back(e.price);
    }
    return {};
}

// Folded orders in order of first appearance, and the key index.
struct Order {
    // Number and side are fixed by an order's first trade; volume, price and time accumulate in
    // Book::add.
    int64_t number;
    double volume;
    double price;
    int32_t side;  // flag value: 66 buy, 83 sell, other
    double time;   // latest trade, seconds
};

// Keys with flag 0 merge one number seen in the ask and bid columns into a single order;
// flag-keyed keys keep one number under different flags as separate orders.
struct OrderKey {
    int64_t number;
    int32_t flag;  // 0 in two-sided aggregation
    bool operator==(const OrderKey&) const = default;
};
struct OrderKeyHash {
    std::size_t operator()(const OrderKey& k) const noexcept
    {
        return std::hash<int64_t>()(k.number) ^ (std::hash<int32_t>()(k.flag) * 0x9e3779b97f4a7c15ULL);
    }
};

struct Book {
    std::vector<Order> orders;
    // Maps each key to its slot in orders, which is first-appearance order.
    std::unordered_map<OrderKey, std::size_t, OrderKeyHash> index;

    void add(OrderKey key, int32_t side, double v, double p, double t)
    {
        auto [it, fresh] = index.try_emplace(key, orders.size());
        if (fresh) {
            orders.push_back({key.number, v, p, side, t});
            return;
        }
        Order& o = orders[it->second];
        const double total = o.volume + v;
        // Volume-weighted price: an order of 100 at 10.0 joined by 300 at 10.4 becomes 400 at
        // 10.3.
        o.price = (o.volume * o.price + v * p) / total;
        o.volume = total;
        o.time = std::fmax(o.time, t);  // a NaN on either side gives the other
    }
};

// The order a trade's row shows, with its buy mark, or none.
struct RowSource {
    OrderKey key;
    double buy_mark;
};

OrderKey flag_keyed_key(const TradeArrays& a, std::size_t i)
{
    const int32_t f = a.flag[i];
    // A buy flag reads the bid column; any other flag value, sell or not, reads the ask column.
    return {f == kFlagBuy ? a.bid_order[i] : a.ask_order[i], f};
}

}  // namespace

// The first 22 names match row[0] (nearest gap), row[1..11] (mean gaps at ten levels and over all)
// and row[12..21] (price ranks); the last five match row[22..26] written in order_records.
std::vector<std::string> get_order_column_names()
{
    std::vector<std::string> names = {"最近时间间隔"};
    for (const char* t : {"1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%", "全部"})
        names.push_back(std::string("平均时间间隔_") + t);
    for (const char* t : {"10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "全部"})
        names.push_back(std::string("价格分位数_") + t);
    for (const char* t : {"订单编号", "买单标识", "订单总量", "订单时间", "订单价格"}) names.push_back(t);
    return names;
}

Status calculate_order_indicators_ultra_fast(std::span<double> row, std::span<const double> gaps,
                                             std::span<const double> prices, double own_price,
                                             const Fractions& gap_fractions)
{
    const std::size_t n = gaps.size();
    // No candidates leaves the row untouched, so it stays NaN in order_records.
    if (n == 0) return {};
    // The own price's place among the Q lowest prices depends only on how many prices lie below it and
    // how many equal it, so no price list needs sorting.
    if (std::isnan(own_price)) return same_volume::nan_sort_key("price");
    std::size_t below = 0, equal = 0;
    for (double p : prices) {
        if (std::isnan(p)) return same_volume::nan_sort_key("price");
        below += p < own_price;
        equal += p == own_price;
    }
    // gaps are in non-decreasing order, so gaps[0] is the nearest candidate's gap.
    row[0] = gaps[0];
    double sum = 0.0;
    std::size_t c = 0;
    // The running sum is only extended, so each level's size must be at least the previous one's.
    for (std::size_t j = 0; j < 10; ++j) {
        const std::size_t k = same_volume::level_size(n, gap_fractions[j]);
        for (; c < k; ++c) sum += gaps[c];
        row[1 + j] = sum / static_cast<double>(k);
    }
    for (; c < n; ++c) sum += gaps[c];
    row[11] = sum / static_cast<double>(n);
    for (std::size_t j = 0; j < 10; ++j) {
        const double q = kPriceFractions[j];
        // A fraction of exactly 1.0 uses all n prices directly.
        const std::size_t big_q = q == 1.0 ? n : same_volume::level_size(n, q);
        // Last equal entry's index when an equal price is among the Q lowest, else the count below.
        const std::size_t r = (equal > 0 && big_q > below) ? std::min(below + equal, big_q) - 1
                                                           : std::min(below, big_q);
        // Example: prices 5, 7, 7, 9 with own price 7 give below 1 and equal 2; Q 2 gives r =
        // min(3, 2) - 1 = 1 and 0.5, Q 4 gives r 2 and 0.5, Q 1 gives r = min(1, 1) = 1 and 1.0.
        row[12 + j] = static_cast<double>(r) / static_cast<double>(big_q);
    }
    return {};
}

Pick parse_use_flag(std::string_view use_flag)
{
    if (use_flag == "same") return Pick::Same;
    if (use_flag == "diff") return Pick::Diff;
    // Any other string picks All; no value is refused.
    return Pick::All;
}

Status indicator_group(const Members& m, std::size_t start, std::size_t end, uint64_t min_count, Pick pick,
                       double* rows, std::size_t stride, Workspace& ws)
{
    const std::size_t s = end - start;
    if (s < min_count) return {};  // group gate
    // Lists are built once per group: one list of every member for All, else a buy list and a sell
    // list.
    bool nan_buy = false, nan_sell = false, nan_all = false;
    if (pick == Pick::All) {
        fill_list(ws.all, m, start, end, true, 0, nan_all);
    } else {
        fill_list(ws.buy, m, start, end, false, kFlagBuy, nan_buy);
        fill_list(ws.sell, m, start, end, false, kFlagSell, nan_sell);
    }
    for (std::size_t q = 0; q < s; ++q) {
        const std::size_t p = start + q;
        const bool buy = m.side[p] == kFlagBuy;
        const std::vector<Entry>* list = &ws.all;
        bool list_nan = nan_all, self_in = true;
        if (pick != Pick::All) {
            // Under "same" a buy reads the buy list and anything else the sell list, and under
            // "diff" the reverse, so a member whose side is neither flag value reads sells under
            // "same" and buys under "diff".
            const bool buy_list = (pick == Pick::Same) == buy;
            list = buy_list ? &ws.buy : &ws.sell;
            list_nan = buy_list ? nan_buy : nan_sell;
            // self_in is true exactly when the member sits in the chosen list, so count is the
            // number of other entries.
            self_in = pick == Pick::Same && (buy || m.side[p] == kFlagSell);
        }
        const std::size_t count = list->size() - (self_in ? 1 : 0);
        if (count < min_count || count == 0) continue;  // candidate gate; no candidate writes nothing
        // q is passed as self because list entries hold group-relative indices.
        if (auto st = collect_candidates(*list, list_nan, m.time[p], q, count, ws.gaps, ws.prices); !st) return st;
        // The row is addressed by sorted position p, the layout order_records later reads through
        // position.
        if (auto st = calculate_order_indicators_ultra_fast({rows + p * stride, kIndicators}, ws.gaps, ws.prices,
                                                            m.price[p]);
            !st)
            return st;
    }
    return {};
}

Result<std::vector<double>> order_records(const TradeArrays& a, uint64_t min_count, std::string_view use_flag,
                                          uint64_t num_buckets, RecordVersion v)
{
    const std::size_t n = a.volume.size();
    if (n == 0) return value_error(same_volume::kEmptyInput);
    const bool flag_keyed = v.aggregation == Aggregation::FlagKeyed;
    // flag is length-checked only when FlagKeyed aggregation reads it.
    if (auto st = flag_keyed ? same_volume::check_lengths(n, {{"exchtime", a.exchtime.size()},
                                                             {"price", a.price.size()},
                                                             {"flag", a.flag.size()},
                                                             {"ask_order", a.ask_order.size()},
                                                             {"bid_order", a.bid_order.size()}})
                             : same_volume::check_lengths(n, {{"exchtime", a.exchtime.size()},
                                                             {"price", a.price.size()},
                                                             {"ask_order", a.ask_order.size()},
                                                             {"bid_order", a.bid_order.size()}});
        !st)
        return std::move(st).error();
    const Pick pick = parse_use_flag(use_flag);

    Book book;
    book.index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // exchtime in nanoseconds becomes seconds.
        const double t = a.exchtime[i] / 1e9;
        if (flag_keyed) {
            const OrderKey key = flag_keyed_key(a, i);
            // Number 0 marks no order and is never added.
            if (key.number != 0) book.add(key, key.flag, a.volume[i], a.price[i], t);
        } else {
            // An order's side comes from the column of its first appearance; within one trade the
            // ask column is added first.
            if (a.ask_order[i] != 0) book.add({a.ask_order[i], 0}, kFlagSell, a.volume[i], a.price[i], t);
            if (a.bid_order[i] != 0) book.add({a.bid_order[i], 0}, kFlagBuy, a.volume[i], a.price[i], t);
        }
    }
    const std::size_t count = book.orders.size();
    std::vector<double> volume(count), time(count);
    for (std::size_t i = 0; i < count; ++i) {
        volume[i] = book.orders[i].volume;
        time[i] = book.orders[i].time;
    }

    // Sorted order (position -> first-appearance index) and the group key of each sorted position.
    std::vector<std::size_t> order;
    std::vector<double> key(count);
    if (v.grouping == Grouping::ExactVolume) {
        // Exact grouping refuses NaN volumes or times, then sorts by (volume, time) without
        // keeping the input order of full ties.
        if (auto st = same_volume::check_sort_keys(volume, "volume"); !st) return std::move(st).error();
        if (auto st = same_volume::check_sort_keys(time, "time"); !st) return std::move(st).error();
        order.resize(count);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            return volume[x] < volume[y] || (volume[x] == volume[y] && time[x] < time[y]);
        });
        // key follows sorted positions, so each run of equal keys is a contiguous stretch of the
        // sorted orders.
        for (std::size_t p = 0; p < count; ++p) key[p] = volume[order[p]];
    } else {
        auto bucket = order_price_statistics_bucketed::create_volume_buckets(volume, num_buckets);
        if (!bucket) return std::move(bucket).error();
        auto sorted = order_price_statistics_bucketed::sort_by_bucket_and_time(*bucket, time);
        if (!sorted) return std::move(sorted).error();
        order = std::move(*sorted);
        for (std::size_t p = 0; p < count; ++p) key[p] = (*bucket)[order[p]];
    }
    const auto runs = v.grouping == Grouping::ExactVolume ? same_volume::find_volume_ranges(key)
                                                          : order_price_statistics_bucketed::find_bucketed_volume_ranges(key);

    std::vector<double> st(count), sp(count);
    std::vector<int32_t> ss(count);
    std::vector<std::size_t> position(count);  // first-appearance index -> sorted position
    for (std::size_t p = 0; p < count; ++p) {
        const Order& o = book.orders[order[p]];
        st[p] = o.time;
        sp[p] = o.price;
        ss[p] = o.side;
        // The inverse of order, used when copying indicator rows back to trades.
        position[order[p]] = p;
    }
    // Orders in groups stopped by either gate keep NaN indicators.
    std::vector<double> indicators(count * kIndicators, kNaN);
    Workspace ws;
    const Members members{st, sp, ss};
    // The first failing group's error ends the whole call.
    for (const auto& run : runs)
        if (auto s = indicator_group(members, run.start, run.end, min_count, pick, indicators.data(), kIndicators, ws);
            !s)
            return std::move(s).error();

    std::vector<double> values(n * kColumns, kNaN);
    // Copies the order's indicator row through position and appends its number, buy mark, volume,
    // time and price.
    auto fill = [&](std::size_t i, const OrderKey& k, double buy_mark) {
        const std::size_t first = book.index.at(k);
        const Order& o = book.orders[first];
        double* row = values.data() + i * kColumns;
        std::copy_n(indicators.data() + position[first] * kIndicators, kIndicators, row);
        row[22] = static_cast<double>(o.number);
        row[23] = buy_mark;
        row[24] = o.volume;
        row[25] = o.time;
        row[26] = o.price;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (flag_keyed) {
            const OrderKey k = flag_keyed_key(a, i);
            // The buy mark is 1 only for kFlagBuy; other flag values give 0.
            if (k.number != 0) fill(i, k, k.flag == kFlagBuy ? 1.0 : 0.0);
        } else {
            // In two-sided mode the mark reflects the column that named the order, not the side
            // stored in the order.
            if (a.ask_order[i] != 0) fill(i, {a.ask_order[i], 0}, 0.0);
            if (a.bid_order[i] != 0) fill(i, {a.bid_order[i], 0}, 1.0);  // the bid order wins
        }
    }
    return values;
}

}  // namespace qv::order_records
