/*
 * Builds version-3 order records. Trades fold into orders keyed by order number alone: volumes are
 * summed, the price is volume-weighted and the time is the latest trade's. Orders are then sorted
 * by (volume, time) and split into exact-volume runs. In each run with at least min_count members,
 * every order takes up to 50 candidates near its time position. The shared indicator kernel turns
 * their gaps and prices into 22 values. Each trade row then copies the indicators and details of
 * its order, with the bid order written after the ask order.
 */
#include "order_records_ultra_sorted_v3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace qv::order_records_v3 {

namespace {

// Starting value of every indicator and output cell; cells never written stay NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using order_records::kColumns;
using order_records::kIndicators;

// One aggregated order; buy is the side under which its number was first met, ask before bid
// within a trade.
struct Order {
    int64_t number;
    double volume;
    double price;
    bool buy;
    int64_t time;  // latest trade, whole nanoseconds
};

}  // namespace

// The gap headers follow the percentages of kGapFractionsV3, then come 全部, ten price-percentile
// headers and five order columns, 27 names in all.
std::vector<std::string> get_order_column_names_v3()
{
    std::vector<std::string> names = {"最近时间间隔"};
    for (const char* t : {"1%", "2%", "5%", "10%", "15%", "20%", "25%", "30%", "40%", "50%", "全部"})
        names.push_back(std::string("平均时间间隔_") + t);
    for (const char* t : {"10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "100%"})
        names.push_back(std::string("价格分位数_") + t);
    for (const char* t : {"订单编号", "买单标识", "订单总量", "订单时间", "订单价格"}) names.push_back(t);
    return names;
}

int64_t to_whole_nanoseconds(double x)
{
    if (std::isnan(x)) return 0;
    // 2^63 does not fit in int64, so this value, larger values and +infinity return the maximum
    // rather than being cast.
    if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // -2^63 is exactly the minimum, so this branch also catches -infinity and anything lower.
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

Result<std::vector<double>> order_records_v3(const order_records::TradeArrays& a, uint64_t min_count,
                                             std::string_view use_flag)
{
    const std::size_t n = a.volume.size();
    // Empty input is an error, not an empty result.
    if (n == 0) return value_error(same_volume::kEmptyInput);
    // flag is neither length-checked nor read in this version.
    if (auto st = same_volume::check_lengths(n, {{"exchtime", a.exchtime.size()},
                                                 {"price", a.price.size()},
                                                 {"ask_order", a.ask_order.size()},
                                                 {"bid_order", a.bid_order.size()}});
        !st)
        return std::move(st).error();
    const auto pick = order_records::parse_use_flag(use_flag);

    std::vector<Order> orders;
    std::unordered_map<int64_t, std::size_t> index;
    orders.reserve(n / 10);
    index.reserve(n / 10);
    // Number 0 means no order on that side and is skipped. A repeated number folds in the trade:
    // 100 at 10.0 then 300 at 10.4 gives 400 at (1000 + 3120) / 400 = 10.3, keeping the later
    // time. The buy flag is never changed after creation.
    auto add = [&](int64_t number, bool buy, std::size_t i, int64_t t) {
        if (number == 0) return;
        auto [it, fresh] = index.try_emplace(number, orders.size());
        if (fresh) {
            orders.push_back({number, a.volume[i], a.price[i], buy, t});
            return;
        }
        Order& o = orders[it->second];
        const double total = o.volume + a.volume[i];
        o.price = (o.volume * o.price + a.volume[i] * a.price[i]) / total;
        o.volume = total;
        o.time = std::max(o.time, t);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t t = to_whole_nanoseconds(a.exchtime[i]);
        add(a.ask_order[i], false, i, t);
        add(a.bid_order[i], true, i, t);
    }
    const std::size_t count = orders.size();
    std::vector<double> volume(count);
    for (std::size_t i = 0; i < count; ++i) volume[i] = orders[i].volume;
    // The aggregated volumes are checked as sort keys before the comparator below orders by them.
    if (auto st = same_volume::check_sort_keys(volume, "volume"); !st) return std::move(st).error();
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Volume first, time second. Orders equal in both may land in any order, because std::sort is
    // not stable.
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const Order &ox = orders[x], &oy = orders[y];
        return ox.volume < oy.volume || (ox.volume == oy.volume && ox.time < oy.time);
    });
    // key lists the volumes in sorted order for run finding. position maps an order's index to its
    // sorted slot, which the output step needs.
    std::vector<double> key(count);
    std::vector<std::size_t> position(count);
    for (std::size_t p = 0; p < count; ++p) {
        key[p] = orders[order[p]].volume;
        position[order[p]] = p;
    }

    // Indicator rows are indexed by sorted slot; rows of skipped runs and skipped orders stay NaN.
    std::vector<double> indicators(count * kIndicators, kNaN);
    std::vector<std::pair<uint64_t, double>> neighbours;
    std::vector<double> gaps, prices;
    for (const auto& run : same_volume::find_volume_ranges(key)) {
        const std::size_t c = run.end - run.start;
        // min_count applies to the whole run size, not to the number of candidates per order.
        if (c < min_count) continue;  // group gate, the only use of min_count here
        // Members stand in time order (the sort's second key), so the time index is 0..c-1.
        auto member = [&](std::size_t x) -> const Order& { return orders[order[run.start + x]]; };
        // Counting buys once per run gives both side sizes without rescanning for each order.
        std::size_t buys = 0;
        for (std::size_t x = 0; x < c; ++x) buys += member(x).buy;
        for (std::size_t m = 0; m < c; ++m) {
            const Order& self = member(m);
            // listed is the size of the side the pick draws from: it counts the order itself for
            // All and Same, but not for Diff, which takes the opposite side.
            const std::size_t listed = pick == order_records::Pick::All    ? c
                                       : (pick == order_records::Pick::Same) == self.buy ? buys
                                                                                         : c - buys;
            // With fewer than two listed members, the order is skipped and its row stays NaN; for
            // example, Same for the only buy in its run.
            if (listed < 2) continue;
            // The order itself is never a candidate; for Same and Diff, membership is decided by
            // comparing buy flags.
            auto candidate = [&](std::size_t x) {
                if (x == m) return false;
                if (pick == order_records::Pick::All) return true;
                return (pick == order_records::Pick::Same) == (member(x).buy == self.buy);
            };
            const int64_t t = self.time;
            // The last entry whose time equals t (m itself is one).
            std::size_t lo = 0, hi = c;
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (member(mid).time <= t) lo = mid + 1; else hi = mid;
            }
            const std::size_t s = lo - 1;
            neighbours.clear();
            auto visit = [&](std::size_t x) {
                if (candidate(x)) neighbours.emplace_back(gap_ns(t, member(x).time), member(x).price);
            };
            // Visits alternate left then right, starting from s. For c = 5 and s = 2, the visit
            // order is 1, 2, 0, 3, 4. This takes neighbours by position in time order, so the 50
            // taken need not have the 50 smallest gaps.
            std::size_t l = s, r = s;
            for (;;) {
                if (l > 0) visit(--l);
                if (neighbours.size() == kMaxNeighbours) break;
                if (r < c) visit(r++);
                if (neighbours.size() == kMaxNeighbours || (l == 0 && r == c)) break;
            }
            // The kernel needs gaps in non-decreasing order; each price stays paired with its gap.
            std::sort(neighbours.begin(), neighbours.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            gaps.clear();
            prices.clear();
            for (const auto& [g, p] : neighbours) {
                // Nanoseconds to seconds: a gap of 1,500,000,000 becomes 1.5.
                gaps.push_back(static_cast<double>(g) / 1e9);
                prices.push_back(p);
            }
            // run.start + m is this order's sorted slot, because member(m) is the order at that
            // slot. A kernel error, such as a NaN price, aborts the whole call.
            if (auto st = order_records::calculate_order_indicators_ultra_fast(
                    {indicators.data() + (run.start + m) * kIndicators, kIndicators}, gaps, prices, self.price,
                    kGapFractionsV3);
                !st)
                return std::move(st).error();
        }
    }

    std::vector<double> values(n * kColumns, kNaN);
    // index.at always finds the number, since add registered every nonzero number. buy_mark is the
    // order's role in this trade, not its stored buy flag.
    auto fill = [&](std::size_t i, int64_t number, double buy_mark) {
        if (number == 0) return;
        const std::size_t first = index.at(number);
        const Order& o = orders[first];
        double* row = values.data() + i * kColumns;
        std::copy_n(indicators.data() + position[first] * kIndicators, kIndicators, row);
        row[22] = static_cast<double>(o.number);
        row[23] = buy_mark;
        row[24] = o.volume;
        // The latest trade time, in seconds.
        row[25] = static_cast<double>(o.time) / 1e9;
        row[26] = o.price;
    };
    // A trade with both numbers nonzero ends with its bid order's row; a trade with both zero
    // stays all NaN.
    for (std::size_t i = 0; i < n; ++i) {
        fill(i, a.ask_order[i], 0.0);
        fill(i, a.bid_order[i], 1.0);  // the bid order wins
    }
    return values;
}

}  // namespace qv::order_records_v3
