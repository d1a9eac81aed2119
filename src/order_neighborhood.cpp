#include "order_neighborhood.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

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

Range neighbourhood(const std::vector<int64_t>& ids, size_t k, const Options& opt) {
    const int64_t N = ids[k];
    int64_t r;
    if (opt.kind == Kind::Fixed) {
        r = opt.fixed_range;
    } else {
        r = std::max<int64_t>(to_i64(std::abs(opt.percentage_range * static_cast<double>(N) / 100.0)), 1);
    }
    if (r < 0) return {};
    const int64_t lo_v = sat_sub(N, r), hi_v = sat_add(N, r);
    const size_t lo = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), lo_v) - ids.begin());
    const size_t end = static_cast<size_t>(std::upper_bound(ids.begin(), ids.end(), hi_v) - ids.begin());
    if (end == 0 || end - 1 < lo) return {};
    return {lo, end - 1};
}

double gap(int64_t a, int64_t b) {
    return static_cast<double>(a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                      : static_cast<uint64_t>(b) - static_cast<uint64_t>(a));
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
// summed in the same sweep, each member adding to its own list's sums and 0.0 to the other's (a sum that
// starts at +0.0 is never -0.0, so adding 0.0 leaves it bit for bit as it was): each sum is the one its
// list alone gives, in the same order, without building the lists. The sides alternate unpredictably,
// so a choice of value beats a branch.
void order_row(const Columns& c, size_t k, Range rg, double* row) {
    const int64_t t = c.time[k];
    const uint8_t side = c.side[k];
    row[0] = 0.0;  // set by the caller
    row[1] = side ? 1.0 : 0.0;
    if (rg.lo > rg.hi) return;
    ListSums S, O;
    auto sweep = [&](auto&& f) {
        for (size_t j = rg.lo; j < k && j <= rg.hi; ++j) f(j);
        for (size_t j = std::max(rg.lo, k + 1); j <= rg.hi; ++j) f(j);
    };
    sweep([&](size_t j) {
        const bool same = c.side[j] == side;
        const double v = c.volume[j], g = gap(c.time[j], t), x = c.seconds[j];
        S.n += same ? 1.0 : 0.0;
        O.n += same ? 0.0 : 1.0;
        S.volume += same ? v : 0.0;
        O.volume += same ? 0.0 : v;
        S.gaps += same ? g : 0.0;
        O.gaps += same ? 0.0 : g;
        S.seconds += same ? x : 0.0;
        O.seconds += same ? 0.0 : x;
    });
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
    ListSpreads PS, PO;
    sweep([&](size_t j) {
        const bool same = c.side[j] == side;
        const double v = c.volume[j], g = gap(c.time[j], t), x = c.seconds[j];
        const double dv = v - (same ? vS : vO), dg = g - (same ? gS : gO), dx = x - (same ? xS : xO);
        const double gv = dg * dv, gg = dg * dg, xv = dx * dv, xx = dx * dx, vv = dv * dv;
        PS.gap_volume += same ? gv : 0.0;
        PO.gap_volume += same ? 0.0 : gv;
        PS.gap_gap += same ? gg : 0.0;
        PO.gap_gap += same ? 0.0 : gg;
        PS.sec_volume += same ? xv : 0.0;
        PO.sec_volume += same ? 0.0 : xv;
        PS.sec_sec += same ? xx : 0.0;
        PO.sec_sec += same ? 0.0 : xx;
        PS.volume_volume += same ? vv : 0.0;
        PO.volume_volume += same ? 0.0 : vv;
    });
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

std::vector<OrderRecord> ultra_fast_aggregate(std::span<const int64_t> ask, std::span<const int64_t> bid,
                                              std::span<const double> volume, std::span<const int64_t> exchtime) {
    std::unordered_map<int64_t, OrderRecord> map;
    map.reserve(ask.size() / 10);
    auto add = [&](int64_t id, size_t i, uint8_t side) {
        if (id == 0) return;
        const float v = static_cast<float>(volume[i]);
        auto [it, fresh] = map.try_emplace(id);
        OrderRecord& r = it->second;
        if (fresh) {
            r = {id, v, exchtime[i], side};
        } else {
            r.volume += v;
            r.time = std::max(r.time, exchtime[i]);
        }
    };
    for (size_t i = 0; i < ask.size(); ++i) {
        add(ask[i], i, 1);
        add(bid[i], i, 0);
    }
    std::vector<OrderRecord> table;
    table.reserve(map.size());
    for (const auto& [k, r] : map) table.push_back(r);
    std::sort(table.begin(), table.end(), [](const OrderRecord& a, const OrderRecord& b) { return a.id < b.id; });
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
    if (!for_orders(m, budget, pa, [&](size_t k) { ranges[k] = neighbourhood(ids, k, opt); }))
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
