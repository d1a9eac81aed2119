#include "order_price_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qv::order_price_statistics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kLevelTexts[kLevels] = {"1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%"};

using Entry = Workspace::Entry;

void fill_side_list(std::vector<Entry>& list, const Members& m, std::size_t start, std::size_t end, bool any_side,
                    Side wanted)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    list.clear();
    list.push_back({-inf, none, kNaN});
    for (std::size_t q = 0; q < end - start; ++q) {
        const std::size_t p = start + q;
        if (any_side || m.side[p] == wanted) list.push_back({m.time[p], q, m.price[p]});
    }
    // Times come from integer time stamps, never NaN.
    if (list.size() > 2)
        std::sort(list.begin() + 1, list.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    list.push_back({inf, none, kNaN});
}

// One target's walk for the prices of its `h` nearest candidates, nearest first, outwards from its time's
// place in the time-ordered list (which `fill_side_list` brackets with -inf and +inf sentinels), passing over
// the target itself. Distances on each side grow monotonically, so the merge yields them in non-decreasing
// order, as a full sort by distance would (equal distances in some order, which the statistics leave open).
struct Walk {
    const Entry* list;
    std::size_t l, r;  // next entry on the left is list[l], on the right list[r]
    double t;
    std::size_t self, h, got;
    double* out;  // room for h + 1 prices
};

Walk start_walk(const std::vector<Entry>& list, double t, std::size_t self, std::size_t h, double* out)
{
    const auto r = static_cast<std::size_t>(
        std::lower_bound(list.begin() + 1, list.end() - 1, t, [](const Entry& e, double v) { return e.time < v; }) -
        list.begin());
    return {list.data(), r - 1, r, t, self, h, 0, out};
}

void step(Walk& w)
{
    const double dl = w.t - w.list[w.l].time, dr = w.list[w.r].time - w.t;
    const bool left = dl <= dr;
    const Entry& e = w.list[left ? w.l : w.r];
    w.l -= left;
    w.r += !left;
    w.out[w.got] = e.price;
    w.got += e.member != w.self;
}

// Advances several walks in lockstep. One walk is a chain of dependent loads and data-dependent choices
// (branch-free, since the side taken next is unpredictable); interleaving independent walks lets them
// overlap. Each step adds at most one price, so `room` steps of every walk are safe without tests. h never
// exceeds a walk's candidates, so a sentinel is never taken.
template <std::size_t N>
void run_walks(Walk* walks)
{
    for (;;) {
        std::size_t room = std::numeric_limits<std::size_t>::max();
        for (std::size_t i = 0; i < N; ++i) room = std::min(room, walks[i].h - walks[i].got);
        if (room == 0) break;
        std::array<Walk, N> w;
        std::copy_n(walks, N, w.begin());
        for (std::size_t s = 0; s < room; ++s) {
#pragma GCC unroll 8
            for (std::size_t i = 0; i < N; ++i) step(w[i]);
        }
        std::copy_n(w.begin(), N, walks);
    }
    for (std::size_t i = 0; i < N; ++i)
        while (walks[i].got < walks[i].h) step(walks[i]);
}

void run_walks(Walk* walks, std::size_t count)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) run_walks<8>(walks + i);
    for (; i + 4 <= count; i += 4) run_walks<4>(walks + i);
    for (; i < count; ++i) run_walks<1>(walks + i);
}

// The level statistics of N targets that share their level sizes, computed side by side: every sum of one
// target runs in pair order from zero, as the form defines it, and the targets' independent sums overlap
// instead of waiting on one another. Sizes never decrease, so the levels failing their gate come first.
using Sizes = std::array<std::size_t, kLevels>;

std::size_t first_open_level(const Sizes& k, uint64_t min_count)
{
    std::size_t first = 0;
    while (first < kLevels && k[first] < min_count) ++first;
    return first;
}

// One-pass form: running sums of the prices and their squares, carried from level to level.
template <std::size_t N>
void running_sum_levels(const std::array<const double*, N>& x, const Sizes& k, uint64_t min_count,
                        const std::array<std::size_t, N>& rows, PriceTables& out)
{
    std::array<double, N> s1{}, s2{};
    std::size_t c = 0;
    for (std::size_t j = first_open_level(k, min_count); j < kLevels; ++j) {
        for (; c < k[j]; ++c)
            for (std::size_t b = 0; b < N; ++b) {
                s1[b] += x[b][c];
                s2[b] += x[b][c] * x[b][c];
            }
        const double kd = static_cast<double>(k[j]);
        for (std::size_t b = 0; b < N; ++b) {
            const double mean = s1[b] / kd;
            const double var = s2[b] / kd - mean * mean;
            out.means[rows[b] * kLevels + j] = mean;
            out.stds[rows[b] * kLevels + j] = std::sqrt(var > 0.0 ? var : 0.0);  // NaN and residue give 0
        }
    }
}

// Two-pass form. A level's sum is the running prefix sum (the same additions from zero in the same order);
// the squared deviations of all open levels are summed in one sweep, each level's own sum in pair order.
template <std::size_t N>
void two_pass_levels(const std::array<const double*, N>& x, const Sizes& k, uint64_t min_count,
                     const std::array<std::size_t, N>& rows, PriceTables& out)
{
    const std::size_t first = first_open_level(k, min_count);
    if (first == kLevels) return;
    std::array<std::array<double, kLevels>, N> mu{}, ss{};
    std::array<double, N> s1{};
    std::size_t c = 0;
    for (std::size_t j = first; j < kLevels; ++j) {
        for (; c < k[j]; ++c)
            for (std::size_t b = 0; b < N; ++b) s1[b] += x[b][c];
        for (std::size_t b = 0; b < N; ++b) mu[b][j] = s1[b] / static_cast<double>(k[j]);
    }
    std::size_t lo = 0;
    for (std::size_t j = first; j < kLevels; ++j) {  // pairs [k[j-1], k[j]) belong to levels j..9
        for (std::size_t l = j; l < kLevels; ++l)
            for (std::size_t i = lo; i < k[j]; ++i)
                for (std::size_t b = 0; b < N; ++b) {
                    const double d = x[b][i] - mu[b][l];
                    ss[b][l] += d * d;
                }
        lo = k[j];
    }
    for (std::size_t b = 0; b < N; ++b)
        for (std::size_t j = first; j < kLevels; ++j) {
            out.means[rows[b] * kLevels + j] = mu[b][j];
            out.stds[rows[b] * kLevels + j] = std::sqrt(ss[b][j] / static_cast<double>(k[j]));
        }
}

// Eight targets' sums in vector lanes: the prices are interleaved (price i of target b at 8 i + b) and every
// operation is elementwise, so each target's sums run exactly as in the scalar forms above. Built for AVX2
// where the processor has it, else for the baseline instruction set.
using Lanes4 = double __attribute__((vector_size(32)));
inline constexpr std::size_t kLanes = 8;

struct LaneSums {
    std::array<std::array<double, kLanes>, kLevels> a, b;  // per level: (sum, squares) or (mean, deviations)
};

inline Lanes4 load4(const double* p)
{
    Lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(double* p, Lanes4 v) { std::memcpy(p, &v, sizeof v); }

__attribute__((target_clones("avx2", "default"))) void
running_sums8(const double* xt, const std::size_t* k, std::size_t first, LaneSums& out)
{
    Lanes4 s1[2] = {}, s2[2] = {};
    std::size_t c = 0;
    for (std::size_t j = first; j < kLevels; ++j) {
        for (; c < k[j]; ++c)
            for (std::size_t g = 0; g < 2; ++g) {
                const Lanes4 x = load4(xt + c * kLanes + 4 * g);
                s1[g] += x;
                s2[g] += x * x;
            }
        for (std::size_t g = 0; g < 2; ++g) {
            store4(out.a[j].data() + 4 * g, s1[g]);
            store4(out.b[j].data() + 4 * g, s2[g]);
        }
    }
}

__attribute__((target_clones("avx2", "default"))) void
two_pass_sums8(const double* xt, const std::size_t* k, std::size_t first, LaneSums& out)
{
    Lanes4 s1[2] = {}, mu[kLevels][2] = {}, ss[kLevels][2] = {};
    std::size_t c = 0;
    for (std::size_t j = first; j < kLevels; ++j) {
        for (; c < k[j]; ++c)
            for (std::size_t g = 0; g < 2; ++g) s1[g] += load4(xt + c * kLanes + 4 * g);
        const double kd = static_cast<double>(k[j]);
        const Lanes4 kv = {kd, kd, kd, kd};
        for (std::size_t g = 0; g < 2; ++g) mu[j][g] = s1[g] / kv;
    }
    std::size_t lo = 0;
    for (std::size_t j = first; j < kLevels; ++j) {  // pairs [k[j-1], k[j]) belong to levels j..9
        for (std::size_t l = j; l < kLevels; ++l)
            for (std::size_t i = lo; i < k[j]; ++i)
                for (std::size_t g = 0; g < 2; ++g) {
                    const Lanes4 d = load4(xt + i * kLanes + 4 * g) - mu[l][g];
                    ss[l][g] += d * d;
                }
        lo = k[j];
    }
    for (std::size_t j = first; j < kLevels; ++j)
        for (std::size_t g = 0; g < 2; ++g) {
            store4(out.a[j].data() + 4 * g, mu[j][g]);
            store4(out.b[j].data() + 4 * g, ss[j][g]);
        }
}

void level_statistics8(const Walk* walks, const Sizes& k, const std::size_t* rows, uint64_t min_count,
                       bool one_pass, std::vector<double>& xt, PriceTables& out)
{
    const std::size_t first = first_open_level(k, min_count);
    if (first == kLevels) return;
    const std::size_t h = k[kLevels - 1];
    xt.resize(h * kLanes);
    for (std::size_t b = 0; b < kLanes; ++b)
        for (std::size_t i = 0; i < h; ++i) xt[i * kLanes + b] = walks[b].out[i];
    LaneSums sums;
    if (one_pass)
        running_sums8(xt.data(), k.data(), first, sums);
    else
        two_pass_sums8(xt.data(), k.data(), first, sums);
    for (std::size_t j = first; j < kLevels; ++j) {
        const double kd = static_cast<double>(k[j]);
        for (std::size_t b = 0; b < kLanes; ++b) {
            double* mean = &out.means[rows[b] * kLevels + j];
            double* std_dev = &out.stds[rows[b] * kLevels + j];
            if (one_pass) {
                *mean = sums.a[j][b] / kd;
                const double var = sums.b[j][b] / kd - *mean * *mean;
                *std_dev = std::sqrt(var > 0.0 ? var : 0.0);
            } else {
                *mean = sums.a[j][b];
                *std_dev = std::sqrt(sums.b[j][b] / kd);
            }
        }
    }
}

template <std::size_t N>
void level_statistics(const Walk* walks, const Sizes& k, const std::size_t* rows, uint64_t min_count,
                      bool one_pass, PriceTables& out)
{
    std::array<const double*, N> x;
    std::array<std::size_t, N> r;
    for (std::size_t b = 0; b < N; ++b) {
        x[b] = walks[b].out;
        r[b] = rows[b];
    }
    if (one_pass)
        running_sum_levels<N>(x, k, min_count, r, out);
    else
        two_pass_levels<N>(x, k, min_count, r, out);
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
    // Targets that pass their gates are walked in batches; their level sizes wait beside the walks.
    constexpr std::size_t kBatch = 8;
    std::array<Walk, kBatch> walks;
    std::array<Sizes, kBatch> sizes;
    std::array<std::size_t, kBatch> rows;
    std::size_t batched = 0;
    ws.nearest.resize(kBatch * (s + 1));
    auto flush = [&] {
        run_walks(walks.data(), batched);
        std::size_t b = 0;
        auto shared = [&](std::size_t from, std::size_t count) {
            for (std::size_t i = from + 1; i < from + count; ++i)
                if (sizes[i] != sizes[from]) return false;
            return true;
        };
        while (b < batched) {  // several at a time where neighbours share their sizes
            if (b + 8 <= batched && shared(b, 8)) {
                level_statistics8(&walks[b], sizes[b], &rows[b], min_count, rule.one_pass, ws.interleaved, out);
                b += 8;
            } else if (b + 4 <= batched && shared(b, 4)) {
                level_statistics<4>(&walks[b], sizes[b], &rows[b], min_count, rule.one_pass, out);
                b += 4;
            } else {
                level_statistics<1>(&walks[b], sizes[b], &rows[b], min_count, rule.one_pass, out);
                ++b;
            }
        }
        batched = 0;
    };
    auto target = [&](std::size_t q) {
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
        const std::size_t listed = list->size() - 2;  // without the sentinels
        if (rule.list_gate && listed <= min_count) return;
        const std::size_t mc = listed - (self_in ? 1 : 0);
        if (mc < min_count) return;  // candidate gate
        auto& k = sizes[batched];
        for (std::size_t j = 0; j < kLevels; ++j) k[j] = same_volume::level_size(mc, kLevelFractions[j]);
        if (k[kLevels - 1] < min_count) return;  // no level passes its gate
        rows[batched] = p;
        walks[batched] = start_walk(*list, m.time[p], q, k[kLevels - 1], ws.nearest.data() + batched * (s + 1));
        if (++batched == kBatch) flush();
    };
    // Targets of one side share their list and level sizes, so they are taken side by side.
    if (pick == Pick::All) {
        for (std::size_t q = 0; q < s; ++q) target(q);
    } else {
        for (Side side : {Side::Buy, Side::Sell, Side::Other})
            for (std::size_t q = 0; q < s; ++q)
                if (m.side[start + q] == side) target(q);
    }
    flush();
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
