#include "order_price_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::order_price_statistics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kLevelTexts[kLevels] = {"1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%"};

using Entry = Workspace::Entry;

void fill_side_list(std::vector<Entry>& list, const Members& m, std::size_t start, std::size_t end, bool any_side,
                    Side wanted)
{
    list.clear();
    for (std::size_t q = 0; q < end - start; ++q) {
        const std::size_t p = start + q;
        if (any_side || m.side[p] == wanted) list.push_back({m.time[p], q, m.price[p]});
    }
    // Times come from integer time stamps, never NaN.
    if (list.size() > 1)
        std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
}

// Prices of the `h` candidates nearest to time t, nearest first, walking outwards from t's place in the
// time-ordered list; `self` (the target's member number) is passed over. Distances on each side grow
// monotonically, so the merge yields them in non-decreasing order, as a full sort by distance would (equal
// distances in some order, which the statistics leave open).
void collect_nearest(const std::vector<Entry>& list, double t, std::size_t self, std::size_t h,
                     std::vector<double>& out)
{
    out.clear();
    std::size_t r = static_cast<std::size_t>(
        std::lower_bound(list.begin(), list.end(), t, [](const Entry& e, double v) { return e.time < v; }) -
        list.begin());
    std::size_t l = r;  // entries [0, l) are still to the left
    while (out.size() < h) {
        const bool has_l = l > 0, has_r = r < list.size();
        if (!has_l && !has_r) break;
        const Entry* e;
        if (has_l && (!has_r || t - list[l - 1].time <= list[r].time - t))
            e = &list[--l];
        else
            e = &list[r++];
        if (e->member != self) out.push_back(e->price);
    }
}

}  // namespace

std::vector<std::string> get_price_statistics_column_names()
{
    std::vector<std::string> names;
    names.reserve(2 * kLevels);
    for (const char* t : kLevelTexts) names.push_back(std::string("价格均值_") + t);
    for (const char* t : kLevelTexts) names.push_back(std::string("价格标准差_") + t);
    return names;
}

std::vector<VolumeRange> find_trade_volume_ranges(std::span<const double> volumes)
{
    return same_volume::find_volume_ranges(volumes);
}

Result<Pick> parse_use_flag(std::string_view use_flag, UseFlagRule rule)
{
    if (use_flag == "same") return Pick::Same;
    if (use_flag == "diff") return Pick::Diff;
    switch (rule) {
    case UseFlagRule::AnyOtherIsAll:
        return Pick::All;
    case UseFlagRule::IgnoreIsAll:
        if (use_flag == "ignore") return Pick::All;
        return value_error("未知的 use_flag: \"" + std::string(use_flag) + "\"，可选值为 \"same\"、\"diff\"、\"ignore\"");
    case UseFlagRule::SidesOnly:
        break;
    }
    return value_error("未知的 use_flag: \"" + std::string(use_flag) + "\"，可选值为 \"same\"、\"diff\"");
}

PriceTables::PriceTables(std::size_t r) : rows(r), means(r * kLevels, kNaN), stds(r * kLevels, kNaN) {}

PriceTables PriceTables::scatter(const PriceTables& sorted, std::span<const std::size_t> dest, std::size_t rows)
{
    PriceTables out(rows);
    for (std::size_t p = 0; p < sorted.rows; ++p) {
        std::copy_n(sorted.means.begin() + p * kLevels, kLevels, out.means.begin() + dest[p] * kLevels);
        std::copy_n(sorted.stds.begin() + p * kLevels, kLevels, out.stds.begin() + dest[p] * kLevels);
    }
    return out;
}

void compute_group(const Members& m, std::size_t start, std::size_t end, uint64_t min_count, Pick pick,
                   KernelRule rule, PriceTables& out, Workspace& ws)
{
    const std::size_t s = end - start;
    if (s == 0 || s < min_count) return;  // run gate
    if (pick == Pick::All) {
        fill_side_list(ws.all, m, start, end, true, Side::Other);
    } else {
        fill_side_list(ws.buy, m, start, end, false, Side::Buy);
        fill_side_list(ws.sell, m, start, end, false, Side::Sell);
    }
    std::array<std::size_t, kLevels> k{};
    for (std::size_t q = 0; q < s; ++q) {
        const std::size_t p = start + q;
        const Side side = m.side[p];
        const std::vector<Entry>* list = &ws.all;
        bool self_in = true;
        if (pick == Pick::Same) {
            list = side == Side::Buy ? &ws.buy : &ws.sell;
            self_in = side != Side::Other;
        } else if (pick == Pick::Diff) {
            list = side == Side::Buy ? &ws.sell : &ws.buy;
            self_in = false;
        }
        if (rule.list_gate && list->size() <= min_count) continue;
        const std::size_t mc = list->size() - (self_in ? 1 : 0);
        if (mc < min_count) continue;  // candidate gate
        for (std::size_t j = 0; j < kLevels; ++j) k[j] = same_volume::level_size(mc, kLevelFractions[j]);
        if (k[kLevels - 1] < min_count) continue;  // no level passes its gate
        collect_nearest(*list, m.time[p], q, k[kLevels - 1], ws.nearest);
        const double* x = ws.nearest.data();
        double* means = out.means.data() + p * kLevels;
        double* stds = out.stds.data() + p * kLevels;
        double s1 = 0.0, s2 = 0.0;
        std::size_t c = 0;
        for (std::size_t j = 0; j < kLevels; ++j) {
            if (k[j] < min_count) continue;  // level gate
            const double kd = static_cast<double>(k[j]);
            if (rule.one_pass) {
                for (; c < k[j]; ++c) {
                    s1 += x[c];
                    s2 += x[c] * x[c];
                }
                const double mean = s1 / kd;
                const double var = s2 / kd - mean * mean;
                means[j] = mean;
                stds[j] = std::sqrt(var > 0.0 ? var : 0.0);  // NaN and rounding residue give 0
            } else {
                double sum = 0.0;
                for (std::size_t i = 0; i < k[j]; ++i) sum += x[i];
                const double mean = sum / kd;
                double ss = 0.0;
                for (std::size_t i = 0; i < k[j]; ++i) ss += (x[i] - mean) * (x[i] - mean);
                means[j] = mean;
                stds[j] = std::sqrt(ss / kd);
            }
        }
    }
}

Result<TradeInput> prepare_trades(const TradeColumns& c, std::string_view use_flag, const TradeVersion& v)
{
    const std::size_t n = c.volume.size();
    if (n == 0) return value_error(same_volume::kEmptyInput);
    if (auto st = same_volume::check_lengths(
            n, {{"exchtime", c.exchtime.size()}, {"price", c.price.size()}, {"flag", c.flag.size()}});
        !st)
        return std::move(st).error();
    auto pick = parse_use_flag(use_flag, v.flags);
    if (!pick) return std::move(pick).error();
    TradeInput in{*pick, std::vector<double>(n), std::vector<Side>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        in.time[i] = to_seconds(c.exchtime[i], v.time);
        in.side[i] = trade_side(c.flag[i]);
    }
    return in;
}

Result<PriceTables> trade_price_statistics(const TradeColumns& c, uint64_t min_count, std::string_view use_flag,
                                           const TradeVersion& v)
{
    auto in = prepare_trades(c, use_flag, v);
    if (!in) return std::move(in).error();
    const std::size_t n = c.volume.size();
    PriceTables out(n);
    Workspace ws;
    const Members members{in->time, c.price.first(n), in->side};
    for (const auto& run : find_trade_volume_ranges(c.volume))
        compute_group(members, run.start, run.end, min_count, in->pick, v.kernel, out, ws);
    return out;
}

OrderBook build_aggregated_orders(const OrderColumns& c, std::span<const double> time)
{
    OrderBook book;
    const std::size_t n = c.volume.size();
    book.index.reserve(n);
    auto add = [&](int64_t number, std::size_t i, bool buy) {
        if (number == 0) return;
        const double v = c.volume[i], p = c.price[i], t = time[i];
        auto [it, fresh] = book.index.try_emplace(number, book.orders.size());
        if (fresh) {
            book.orders.push_back({number, v, p, buy, t});
            return;
        }
        AggregatedOrder& o = book.orders[it->second];
        const double total = o.volume + v;
        o.price = (o.volume * o.price + v * p) / total;
        o.volume = total;
        o.time = std::max(o.time, t);
    };
    for (std::size_t i = 0; i < n; ++i) {
        add(c.ask_order[i], i, false);
        add(c.bid_order[i], i, true);
    }
    return book;
}

Result<std::vector<double>> prepare_orders(const OrderColumns& c)
{
    const std::size_t n = c.volume.size();
    if (n == 0) return value_error(same_volume::kEmptyInput);
    if (auto st = same_volume::check_lengths(n, {{"exchtime", c.exchtime.size()},
                                                 {"price", c.price.size()},
                                                 {"ask_order", c.ask_order.size()},
                                                 {"bid_order", c.bid_order.size()}});
        !st)
        return std::move(st).error();
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = to_seconds(c.exchtime[i], TimeScale::DivideBy1e9);
    return t;
}

Result<OrderStatistics> order_price_statistics(const OrderColumns& c, uint64_t min_count, std::string_view use_flag)
{
    auto time = prepare_orders(c);
    if (!time) return std::move(time).error();
    auto pick = parse_use_flag(use_flag, UseFlagRule::SidesOnly);
    if (!pick) return std::move(pick).error();
    OrderStatistics r{build_aggregated_orders(c, *time).orders, PriceTables()};
    auto& orders = r.sorted;
    const std::size_t n = orders.size();
    std::vector<double> volume(n), otime(n), oprice(n);
    for (std::size_t i = 0; i < n; ++i) volume[i] = orders[i].volume;
    if (auto st = same_volume::check_sort_keys(volume, "volume"); !st) return std::move(st).error();
    if (n > 1)
        std::sort(orders.begin(), orders.end(), [](const AggregatedOrder& a, const AggregatedOrder& b) {
            return a.volume < b.volume || (a.volume == b.volume && a.time < b.time);
        });
    std::vector<Side> side(n);
    for (std::size_t i = 0; i < n; ++i) {
        volume[i] = orders[i].volume;
        otime[i] = orders[i].time;
        oprice[i] = orders[i].price;
        side[i] = orders[i].buy ? Side::Buy : Side::Sell;
    }
    r.tables = PriceTables(n);
    Workspace ws;
    const Members members{otime, oprice, side};
    for (const auto& run : find_trade_volume_ranges(volume))
        compute_group(members, run.start, run.end, min_count, *pick, kRunningSumRule, r.tables, ws);
    return r;
}

}  // namespace qv::order_price_statistics
