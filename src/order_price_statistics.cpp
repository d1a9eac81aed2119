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

// Targets walked and summed side by side.
constexpr std::size_t kLanes = 8;

// A list of members in time order between a -inf and a +inf sentinel; `place[q]` gets the list index of
// each member q it holds.
void fill_side_list(std::vector<Entry>& list, const Members& m, std::size_t start, std::size_t end, bool any_side,
                    Side wanted, std::vector<std::size_t>& place)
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
    for (std::size_t i = 1; i + 1 < list.size(); ++i) place[list[i].member] = i;
}

// One target's walk for the prices of its `h` nearest candidates, nearest first, outwards from its place in
// the time-ordered list: beside its own entry when the list holds the target, else at its time's insertion
// point. Distances on each side grow monotonically, so the merge yields them in non-decreasing order, as a
// full sort by distance would (equal distances in some order, which the statistics leave open).
struct Walk {
    const Entry* list;
    std::size_t l, r;  // next entry on the left is list[l], on the right list[r]
    double t;
    std::size_t h;
    double* out;  // price i goes to out[i * kLanes]: the batch's prices interleaved
};

Walk start_walk(const std::vector<Entry>& list, double t, const std::size_t* own_place, std::size_t h, double* out)
{
    if (own_place) return {list.data(), *own_place - 1, *own_place + 1, t, h, out};
    const auto r = static_cast<std::size_t>(
        std::lower_bound(list.begin() + 1, list.end() - 1, t, [](const Entry& e, double v) { return e.time < v; }) -
        list.begin());
    return {list.data(), r - 1, r, t, h, out};
}

// Step i of a walk. Branch-free: the side taken next is unpredictable. h never exceeds the candidates, so a
// sentinel is never taken.
inline void step(Walk& w, std::size_t i)
{
    const double dl = w.t - w.list[w.l].time, dr = w.list[w.r].time - w.t;
    const bool left = dl <= dr;
    w.out[i * kLanes] = w.list[left ? w.l : w.r].price;
    w.l -= left;
    w.r += !left;
}

// Advances eight walks in lockstep: one walk is a chain of dependent loads and choices, and interleaving
// independent walks lets them overlap.
void run_walks(Walk* walks, std::size_t count)
{
    std::size_t common = 0;
    if (count == kLanes) {
        common = walks[0].h;
        for (std::size_t b = 1; b < kLanes; ++b) common = std::min(common, walks[b].h);
        std::array<Walk, kLanes> w;
        std::copy_n(walks, kLanes, w.begin());
        for (std::size_t i = 0; i < common; ++i) {
#pragma GCC unroll 8
            for (std::size_t b = 0; b < kLanes; ++b) step(w[b], i);
        }
        std::copy_n(w.begin(), kLanes, walks);
    }
    for (std::size_t b = 0; b < count; ++b)
        for (std::size_t i = common; i < walks[b].h; ++i) step(walks[b], i);
}

// Level statistics. Sizes never decrease, so the levels failing their gate come first. Every sum of a target
// runs in pair order from zero, as its form defines it: a level's price sum is the running prefix sum (the
// same additions), and the squared deviations of all open levels are summed in one sweep, each level's own
// sum still in pair order. Eight targets that share their sizes are summed side by side in vector lanes
// (prices interleaved, price i of target b at 8 i + b; every operation elementwise), built for AVX2 where
// the processor has it.
using Sizes = std::array<std::size_t, kLevels>;
using Lanes4 = double __attribute__((vector_size(32)));

// Per level and target: (price sum, sum of squares) for the one-pass form, (mean, squared deviations) for
// the two-pass form.
struct LevelSums {
    std::array<std::array<double, kLanes>, kLevels> a, b;
};

std::size_t first_open_level(const Sizes& k, uint64_t min_count)
{
    std::size_t first = 0;
    while (first < kLevels && k[first] < min_count) ++first;
    return first;
}


void running_sums(const double* x, const Sizes& k, std::size_t first, LevelSums& out)  // x: stride kLanes
{
    double s1 = 0.0, s2 = 0.0;
    std::size_t c = 0;
    for (std::size_t j = first; j < kLevels; ++j) {
        for (; c < k[j]; ++c) {
            const double xc = x[c * kLanes];
            s1 += xc;
            s2 += xc * xc;
        }
        out.a[j][0] = s1;
        out.b[j][0] = s2;
    }
}

void two_pass_sums(const double* x, const Sizes& k, std::size_t first, LevelSums& out)  // x: stride kLanes
{
    std::array<double, kLevels> mu{}, ss{};
    double s1 = 0.0;
    std::size_t c = 0;
    for (std::size_t j = first; j < kLevels; ++j) {
        for (; c < k[j]; ++c) s1 += x[c * kLanes];
        mu[j] = s1 / static_cast<double>(k[j]);
    }
    std::size_t lo = 0;
    for (std::size_t j = first; j < kLevels; ++j) {  // pairs [k[j-1], k[j]) belong to levels j..9
        for (std::size_t i = lo; i < k[j]; ++i)
            for (std::size_t l = j; l < kLevels; ++l) {
                const double d = x[i * kLanes] - mu[l];
                ss[l] += d * d;
            }
        lo = k[j];
    }
    for (std::size_t j = first; j < kLevels; ++j) {
        out.a[j][0] = mu[j];
        out.b[j][0] = ss[j];
    }
}

__attribute__((target_clones("avx2", "default"))) void running_sums8(const double* xt, const std::size_t* k,
                                                                      std::size_t first, LevelSums& out)
{
    Lanes4 s1[2] = {}, s2[2] = {};
    std::size_t c = 0;
    for (std::size_t j = first; j < kLevels; ++j) {
        for (; c < k[j]; ++c)
            for (std::size_t g = 0; g < 2; ++g) {
                Lanes4 x;
                std::memcpy(&x, xt + c * kLanes + 4 * g, sizeof x);
                s1[g] += x;
                s2[g] += x * x;
            }
        for (std::size_t g = 0; g < 2; ++g) {
            std::memcpy(out.a[j].data() + 4 * g, &s1[g], sizeof(Lanes4));
            std::memcpy(out.b[j].data() + 4 * g, &s2[g], sizeof(Lanes4));
        }
    }
}

__attribute__((target_clones("avx2", "default"))) void two_pass_sums8(const double* xt, const std::size_t* k,
                                                                       std::size_t first, LevelSums& out)
{
    Lanes4 s1[2] = {}, mu[kLevels][2] = {}, ss[kLevels][2] = {};
    std::size_t c = 0;
    for (std::size_t j = first; j < kLevels; ++j) {
        for (; c < k[j]; ++c)
            for (std::size_t g = 0; g < 2; ++g) {
                Lanes4 x;
                std::memcpy(&x, xt + c * kLanes + 4 * g, sizeof x);
                s1[g] += x;
            }
        const double kd = static_cast<double>(k[j]);
        const Lanes4 kv = {kd, kd, kd, kd};
        for (std::size_t g = 0; g < 2; ++g) mu[j][g] = s1[g] / kv;
    }
    std::size_t lo = 0;
    for (std::size_t j = first; j < kLevels; ++j) {
        for (std::size_t l = j; l < kLevels; ++l)
            for (std::size_t i = lo; i < k[j]; ++i)
                for (std::size_t g = 0; g < 2; ++g) {
                    Lanes4 x;
                    std::memcpy(&x, xt + i * kLanes + 4 * g, sizeof x);
                    const Lanes4 d = x - mu[l][g];
                    ss[l][g] += d * d;
                }
        lo = k[j];
    }
    for (std::size_t j = first; j < kLevels; ++j)
        for (std::size_t g = 0; g < 2; ++g) {
            std::memcpy(out.a[j].data() + 4 * g, &mu[j][g], sizeof(Lanes4));
            std::memcpy(out.b[j].data() + 4 * g, &ss[j][g], sizeof(Lanes4));
        }
}

// Writes the open levels of `lanes` targets (rows[b] for lane b) from their sums.
void write_levels(const LevelSums& sums, const Sizes& k, std::size_t first, const std::size_t* rows,
                  std::size_t lanes, bool one_pass, PriceTables& out)
{
    for (std::size_t j = first; j < kLevels; ++j) {
        const double kd = static_cast<double>(k[j]);
        for (std::size_t b = 0; b < lanes; ++b) {
            double& mean = out.means[rows[b] * kLevels + j];
            double& std_dev = out.stds[rows[b] * kLevels + j];
            if (one_pass) {
                mean = sums.a[j][b] / kd;
                const double var = sums.b[j][b] / kd - mean * mean;
                std_dev = std::sqrt(var > 0.0 ? var : 0.0);  // NaN and rounding residue give 0
            } else {
                mean = sums.a[j][b];
                std_dev = std::sqrt(sums.b[j][b] / kd);
            }
        }
    }
}

// The statistics of `count` walked targets: eight at a time where eight share their sizes.
void level_statistics(const Walk* walks, const Sizes* sizes, const std::size_t* rows, std::size_t count,
                      uint64_t min_count, bool one_pass, PriceTables& out)
{
    LevelSums sums;
    for (std::size_t b = 0; b < count;) {
        const Sizes& k = sizes[b];
        const std::size_t first = first_open_level(k, min_count);
        if (count == kLanes && b == 0 &&
            std::all_of(sizes + 1, sizes + kLanes, [&](const Sizes& o) { return o == k; })) {
            (one_pass ? running_sums8 : two_pass_sums8)(walks[0].out, k.data(), first, sums);
            write_levels(sums, k, first, rows, kLanes, one_pass, out);
            return;
        }
        (one_pass ? running_sums : two_pass_sums)(walks[b].out, k, first, sums);
        write_levels(sums, k, first, rows + b, 1, one_pass, out);
        ++b;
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
    ws.place.resize(s);
    if (pick == Pick::All) {
        fill_side_list(ws.all, m, start, end, true, Side::Other, ws.place);
    } else {
        fill_side_list(ws.buy, m, start, end, false, Side::Buy, ws.place);
        fill_side_list(ws.sell, m, start, end, false, Side::Sell, ws.place);
    }
    // Targets that pass their gates are walked in batches; their level sizes wait beside the walks.
    constexpr std::size_t kBatch = kLanes;
    std::array<Walk, kBatch> walks;
    std::array<Sizes, kBatch> sizes;
    std::array<std::size_t, kBatch> rows;
    std::size_t batched = 0;
    ws.nearest.resize(kBatch * (s + 1));  // lane b's prices at b, b + kLanes, ...
    auto flush = [&] {
        run_walks(walks.data(), batched);
        level_statistics(walks.data(), sizes.data(), rows.data(), batched, min_count, rule.one_pass, out);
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
        walks[batched] = start_walk(*list, m.time[p], self_in ? &ws.place[q] : nullptr, k[kLevels - 1],
                                    ws.nearest.data() + batched);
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
