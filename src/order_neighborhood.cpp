#include "order_neighborhood.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/pool.hpp"
#include "common/saturating.hpp"

namespace qv::order_neighborhood {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t to_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(kMax)) return kMax;
    if (x <= static_cast<double>(kMin)) return kMin;
    return static_cast<int64_t>(x);
}

class Budget {
public:
    explicit Budget(std::optional<uint64_t> ms) : start_(std::chrono::steady_clock::now()) {
        if (ms) {
            limited_ = true;
            const uint64_t secs = *ms / 1000;
            const uint64_t rest = (*ms % 1000) * 1'000'000ull;
            // Seconds beyond what the clock can count never expire.
            budget_ns_ = secs > std::numeric_limits<uint64_t>::max() / 1'000'000'000ull - 1
                             ? std::numeric_limits<uint64_t>::max()
                             : secs * 1'000'000'000ull + rest;
        }
    }
    bool limited() const { return limited_; }
    bool expired() const {
        if (!limited_) return false;
        const auto d = std::chrono::steady_clock::now() - start_;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        const uint64_t elapsed = ns < 0 ? 0 : static_cast<uint64_t>(ns);
        return elapsed > budget_ns_;
    }

private:
    std::chrono::steady_clock::time_point start_;
    bool limited_ = false;
    uint64_t budget_ns_ = 0;
};

// Inclusive table positions [lo, hi] of the numbers within [N - r, N + r]; lo > hi when none.
struct Range {
    size_t lo = 1, hi = 0;
};

// Positions [lo, end) of the numbers within [N - r, N + r]. With a fixed half-width both ends only move
// forward from one order to the next, so an order whose predecessor was just placed (`prev`) walks on from
// there instead of searching the whole table.
struct Bounds {
    size_t lo = 0, end = 0;
};

Bounds bounds(const std::vector<int64_t>& ids, size_t k, const Options& opt, const Bounds* prev) {
    const int64_t N = ids[k];
    int64_t r;
    if (opt.kind == Kind::Fixed) {
        r = opt.fixed_range;
    } else {
        r = std::max<int64_t>(to_i64(std::abs(opt.percentage_range * static_cast<double>(N) / 100.0)), 1);
    }
    if (r < 0) return {};
    const int64_t lo_v = sat_sub(N, r), hi_v = sat_add(N, r);
    if (prev && opt.kind == Kind::Fixed) {
        Bounds b = *prev;
        while (b.lo < ids.size() && ids[b.lo] < lo_v) ++b.lo;
        b.end = std::max(b.end, b.lo);
        while (b.end < ids.size() && ids[b.end] <= hi_v) ++b.end;
        return b;
    }
    const size_t lo = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), lo_v) - ids.begin());
    const size_t end = static_cast<size_t>(std::upper_bound(ids.begin(), ids.end(), hi_v) - ids.begin());
    return {lo, end};
}

Range to_range(Bounds b) {
    if (b.end == 0 || b.end - 1 < b.lo) return {};
    return {b.lo, b.end - 1};
}

// |a - b| without a branch: neighbours' times fall on either side of the order's at random.
double gap(int64_t a, int64_t b) {
    const uint64_t d = static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
    const uint64_t neg = -static_cast<uint64_t>(a < b);  // all ones when a < b
    return static_cast<double>((d ^ neg) - neg);
}

// The order table by columns, with the values every neighbour reads precomputed once per order.
struct Columns {
    std::vector<double> volume;   // the 32-bit sum, widened
    std::vector<int64_t> time;
    std::vector<double> seconds;  // time / 1e9
    std::vector<uint8_t> side;
    explicit Columns(const std::vector<OrderRecord>& table)
        : volume(table.size()), time(table.size()), seconds(table.size()), side(table.size()) {
        for (size_t k = 0; k < table.size(); ++k) {
            volume[k] = static_cast<double>(table[k].volume);
            time[k] = table[k].time;
            seconds[k] = static_cast<double>(table[k].time) / 1e9;
            side[k] = table[k].side;
        }
    }
};

// Sums over one neighbour list, each in list order from zero.
struct ListSums {
    double n = 0.0, volume = 0.0, gaps = 0.0, seconds = 0.0;
};
struct ListSpreads {
    double gap_volume = 0.0, gap_gap = 0.0, sec_volume = 0.0, sec_sec = 0.0, volume_volume = 0.0;
};

// Correlation from the centred sums; 0 when either spread is below 1e-15.
double correlation(double sxy, double sxx, double syy) {
    const double a = std::sqrt(sxx), b = std::sqrt(syy);
    if (a < 1e-15 || b < 1e-15) return 0.0;
    return sxy / (a * b);
}

// The two lists of an order are the members of one position range, told apart by side. Both lists are
// summed in the same sweep, in the two lanes of a vector (lane 0 the same side, lane 1 the other): each
// member adds its value to its own list's lane and 0.0 to the other (a sum that starts at +0.0 is never
// -0.0, so adding 0.0 leaves it bit for bit as it was). Every lane operation is the scalar one, so each
// sum is the one its list alone gives, in the same order, without building the lists. The sides
// alternate unpredictably, so the choice is made on the bits, not by a branch.
using Lanes = double __attribute__((vector_size(16)));
using LaneMask = uint64_t __attribute__((vector_size(16)));

inline Lanes keep(Lanes x, LaneMask m) { return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(x) & m); }
inline LaneMask lists_of(bool same) {
    const uint64_t s = -static_cast<uint64_t>(same);
    return LaneMask{s, ~s};
}
inline Lanes both(double x) { return Lanes{x, x}; }

struct SumLanes {
    Lanes n{}, volume{}, gaps{}, seconds{};
};
void first_sweep(const Columns& c, size_t from, size_t to, uint8_t side, int64_t t, SumLanes& acc) {
    SumLanes a = acc;
    for (size_t j = from; j < to; ++j) {
        const LaneMask m = lists_of(c.side[j] == side);
        a.n += keep(both(1.0), m);
        a.volume += keep(both(c.volume[j]), m);
        a.gaps += keep(both(gap(c.time[j], t)), m);
        a.seconds += keep(both(c.seconds[j]), m);
    }
    acc = a;
}

// The centred sums of the correlations, around each list's means.
struct SpreadLanes {
    Lanes gap_volume{}, gap_gap{}, sec_volume{}, sec_sec{}, volume_volume{};
};
struct MeanLanes {
    Lanes volume, gap, seconds;
};
void second_sweep(const Columns& c, size_t from, size_t to, uint8_t side, int64_t t, const MeanLanes& mean,
                  SpreadLanes& acc) {
    SpreadLanes a = acc;
    for (size_t j = from; j < to; ++j) {
        const LaneMask m = lists_of(c.side[j] == side);
        const Lanes dv = both(c.volume[j]) - mean.volume, dg = both(gap(c.time[j], t)) - mean.gap,
                    dx = both(c.seconds[j]) - mean.seconds;
        a.gap_volume += keep(dg * dv, m);
        a.gap_gap += keep(dg * dg, m);
        a.sec_volume += keep(dx * dv, m);
        a.sec_sec += keep(dx * dx, m);
        a.volume_volume += keep(dv * dv, m);
    }
    acc = a;
}

void order_row(const Columns& c, size_t k, Range rg, double* row) {
    const int64_t t = c.time[k];
    const uint8_t side = c.side[k];
    row[0] = 0.0;  // set by the caller
    row[1] = side ? 1.0 : 0.0;
    if (rg.lo > rg.hi) return;
    // The range less the order itself, in ascending position order.
    const size_t a_end = std::min(k, rg.hi + 1), b_begin = std::max(rg.lo, k + 1), b_end = rg.hi + 1;
    SumLanes sums;
    first_sweep(c, rg.lo, a_end, side, t, sums);
    first_sweep(c, b_begin, b_end, side, t, sums);
    const ListSums S{sums.n[0], sums.volume[0], sums.gaps[0], sums.seconds[0]};
    const ListSums O{sums.n[1], sums.volume[1], sums.gaps[1], sums.seconds[1]};
    if (S.n == 0.0 && O.n == 0.0) return;
    const double VS = S.volume, VO = O.volume, DS = S.gaps, DO = O.gaps, nS = S.n, nO = O.n;
    const double v = c.volume[k];
    if (v > 0.0) {
        const double w = 1.0 / v;
        row[2] = w * VS;
        row[3] = w * VO;
        row[4] = nS == 0.0 ? 0.0 : w * (VS / nS);
        row[5] = nO == 0.0 ? 0.0 : w * (VO / nO);
        row[6] = w * (VS + VO);
        row[7] = w * (VS + VO) / (nS + nO);
    }
    row[8] = nS;
    row[9] = nO;
    row[10] = DS * 1e-9;
    row[11] = DO * 1e-9;
    row[12] = nS == 0.0 ? 0.0 : (DS / nS) * 1e-9;
    row[13] = nO == 0.0 ? 0.0 : (DO / nO) * 1e-9;
    if (nS < 2.0 && nO < 2.0) return;
    // Means as the two-pass correlation takes them: the sums above over the count.
    const double gS = DS / nS, vS = VS / nS, xS = S.seconds / nS;
    const double gO = DO / nO, vO = VO / nO, xO = O.seconds / nO;
    const MeanLanes means{{vS, vO}, {gS, gO}, {xS, xO}};
    SpreadLanes spreads;
    second_sweep(c, rg.lo, a_end, side, t, means, spreads);
    second_sweep(c, b_begin, b_end, side, t, means, spreads);
    const ListSpreads PS{spreads.gap_volume[0], spreads.gap_gap[0], spreads.sec_volume[0], spreads.sec_sec[0],
                         spreads.volume_volume[0]};
    const ListSpreads PO{spreads.gap_volume[1], spreads.gap_gap[1], spreads.sec_volume[1], spreads.sec_sec[1],
                         spreads.volume_volume[1]};
    if (nS >= 2.0) {
        row[14] = correlation(PS.gap_volume, PS.gap_gap, PS.volume_volume);
        row[16] = correlation(PS.sec_volume, PS.sec_sec, PS.volume_volume);
    }
    if (nO >= 2.0) {
        row[15] = correlation(PO.gap_volume, PO.gap_gap, PO.volume_volume);
        row[17] = correlation(PO.sec_volume, PO.sec_sec, PO.volume_volume);
    }
}

// Runs f(k) for every order, in chunks that begin at multiples of 100 where the clock is read;
// false when the budget ran out.
template <class F>
bool for_orders(size_t n, const Budget& budget, pool::Arena* arena, F&& f) {
    std::atomic<bool> stop{false};
    auto chunk = [&](size_t c) {
        const size_t begin = c * kClockStride, end = std::min(n, begin + kClockStride);
        for (size_t k = begin; k < end; ++k) {
            if (stop.load(std::memory_order_relaxed)) return;
            if (k == begin && budget.expired()) {
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            f(k);
        }
    };
    const size_t chunks = (n + kClockStride - 1) / kClockStride;
    if (arena) arena->parallel_for(0, chunks, chunk);
    else
        for (size_t c = 0; c < chunks && !stop.load(); ++c) chunk(c);
    return !stop.load();
}

}  // namespace

Result<Kind> parse_kind(std::string_view text) {
    if (text == "fixed") return Kind::Fixed;
    if (text == "percentage") return Kind::Percentage;
    return value_error(kMsgKind);
}

// The rows' order numbers are scattered, in row order (ask before bid within a row), into partitions by
// ranges of the number; each partition is merged in a small hash table that stays in cache and sorted by
// itself, and the partitions follow each other in ascending ranges, so their concatenation is the sorted
// table. Every order's 32-bit sum takes its rows in row order, as one pass over the rows would.
std::vector<OrderRecord> ultra_fast_aggregate(std::span<const int64_t> ask, std::span<const int64_t> bid,
                                              std::span<const double> volume, std::span<const int64_t> exchtime) {
    struct Entry {
        int64_t id;
        size_t row;
        uint8_t side;
    };
    const size_t n = ask.size();
    size_t count = 0;
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;  // offset numbers: id + 2^63
    auto offset = [](int64_t id) { return static_cast<uint64_t>(id) ^ (uint64_t{1} << 63); };
    for (size_t i = 0; i < n; ++i)
        for (int64_t id : {ask[i], bid[i]})
            if (id != 0) {
                ++count;
                lo = std::min(lo, offset(id));
                hi = std::max(hi, offset(id));
            }
    std::vector<OrderRecord> table;
    if (count == 0) return table;
    const size_t wanted = std::bit_ceil(std::clamp<size_t>(count / 2048, 1, 4096));
    const int bits = std::bit_width(hi - lo), want_bits = std::countr_zero(wanted);
    const int shift = bits > want_bits ? bits - want_bits : 0;
    const size_t parts = static_cast<size_t>((hi - lo) >> shift) + 1;
    auto part_of = [&](int64_t id) { return static_cast<size_t>((offset(id) - lo) >> shift); };
    std::vector<size_t> begin(parts + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        if (ask[i] != 0) ++begin[part_of(ask[i]) + 1];
        if (bid[i] != 0) ++begin[part_of(bid[i]) + 1];
    }
    for (size_t p = 0; p < parts; ++p) begin[p + 1] += begin[p];
    std::vector<Entry> entries(count);
    {
        std::vector<size_t> next(begin.begin(), begin.end() - 1);
        for (size_t i = 0; i < n; ++i) {
            if (ask[i] != 0) entries[next[part_of(ask[i])]++] = {ask[i], i, 1};
            if (bid[i] != 0) entries[next[part_of(bid[i])]++] = {bid[i], i, 0};
        }
    }
    table.reserve(count / 2 + 1);
    std::vector<int64_t> keys;
    std::vector<uint32_t> slots;
    constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    for (size_t p = 0; p < parts; ++p) {
        const size_t first = table.size(), size = begin[p + 1] - begin[p];
        if (size == 0) continue;
        const size_t cap = std::bit_ceil(std::max<size_t>(2 * size, 16));
        const int hshift = 64 - std::countr_zero(cap);
        keys.assign(cap, 0);
        slots.assign(cap, kEmpty);
        for (size_t e = begin[p]; e < begin[p + 1]; ++e) {
            const Entry& en = entries[e];
            size_t h = static_cast<size_t>((static_cast<uint64_t>(en.id) * 0x9E3779B97F4A7C15ull) >> hshift);
            while (slots[h] != kEmpty && keys[h] != en.id) h = (h + 1) & (cap - 1);
            const float v = static_cast<float>(volume[en.row]);
            if (slots[h] == kEmpty) {
                keys[h] = en.id;
                slots[h] = static_cast<uint32_t>(table.size() - first);
                table.push_back({en.id, v, exchtime[en.row], en.side});
            } else {
                OrderRecord& r = table[first + slots[h]];
                r.volume += v;
                r.time = std::max(r.time, exchtime[en.row]);
            }
        }
        std::sort(table.begin() + static_cast<std::ptrdiff_t>(first), table.end(),
                  [](const OrderRecord& a, const OrderRecord& b) { return a.id < b.id; });
    }
    return table;
}

std::vector<std::string> column_names() {
    return {"订单编号",     "订单类型",     "同向成交量比",   "异向成交量比",   "同向均量比",     "异向均量比",
            "总成交量比",   "总均量比",     "同向邻居数",     "异向邻居数",     "同向时差总和",   "异向时差总和",
            "同向时差均值", "异向时差均值", "同向时差量相关", "异向时差量相关", "同向时间量相关", "异向时间量相关"};
}

Result<std::optional<Table>> analyze(std::span<const int64_t> ask, std::span<const int64_t> bid,
                                     std::span<const double> volume, std::span<const int64_t> exchtime,
                                     const Options& opt) {
    const size_t n = ask.size();
    if (bid.size() != n || volume.size() != n || exchtime.size() != n) return value_error(kMsgLengths);
    if (n == 0) return std::optional<Table>(Table{});
    const Budget budget(opt.timeout_ms);

    std::optional<pool::Arena> arena;
    if (opt.num_threads >= 2) {
        auto a = pool::private_arena(opt.num_threads);
        if (!a.ok()) a = pool::private_arena(pool::shared_size());
        if (!a.ok()) return std::move(a).error();
        arena.emplace(std::move(a).value());
    }
    pool::Arena* pa = arena ? &*arena : nullptr;

    std::vector<OrderRecord> table;
    if (pa) pa->execute([&] { table = ultra_fast_aggregate(ask, bid, volume, exchtime); });
    else table = ultra_fast_aggregate(ask, bid, volume, exchtime);
    if (table.empty()) return std::optional<Table>(Table{});
    if (budget.expired()) return std::optional<Table>();

    const size_t m = table.size();
    std::vector<int64_t> ids(m);
    for (size_t k = 0; k < m; ++k) ids[k] = table[k].id;
    std::vector<Range> ranges(m);
    std::vector<Bounds> found(m);
    // Orders run in chunks that start at multiples of the clock stride, each chunk in order on one thread:
    // inside a chunk the previous order's bounds are always there to walk on from.
    if (!for_orders(m, budget, pa, [&](size_t k) {
            found[k] = bounds(ids, k, opt, k % kClockStride == 0 ? nullptr : &found[k - 1]);
            ranges[k] = to_range(found[k]);
        }))
        return std::optional<Table>();
    if (budget.expired()) return std::optional<Table>();

    Table out;
    out.rows = m;
    out.values.assign(m * kColumns, 0.0);
    const Columns columns(table);
    if (!for_orders(m, budget, pa, [&](size_t k) {
            double* row = out.values.data() + k * kColumns;
            order_row(columns, k, ranges[k], row);
            row[0] = static_cast<double>(ids[k]);
        }))
        return std::optional<Table>();
    return std::optional<Table>(std::move(out));
}

}  // namespace qv::order_neighborhood
