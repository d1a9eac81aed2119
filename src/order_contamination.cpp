#include "order_contamination.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>


#include "common/pool.hpp"
#include "common/saturating.hpp"

namespace qv::order_contamination {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Window ends clamp at the 64-bit limits instead of wrapping.
uint64_t distance(int64_t a, int64_t b) {
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Sums are kept in 128 bits (exact and independent of the order of addition, so the partitions and the
// threads may add in any order) and clamped to 64 bits when read.
int64_t clamped(__int128 s) {
    if (s > kMax) return kMax;
    if (s < kMin) return kMin;
    return static_cast<int64_t>(s);
}

// Summed volume per order number. Every order gets a dense number and each trade remembers its order's
// number, so later passes need no second lookup. The trades are first scattered into partitions by a hash
// of their order number (sequential writes), and each partition is then summed in a small open-addressing
// table that stays in cache: one lookup per trade into a table of all orders would miss the cache on
// nearly every trade once the day is large.
struct OrderSums {
    std::vector<__int128> sum;    // per dense number
    std::vector<uint32_t> dense;  // per trade
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
};

struct Trade {
    int64_t id;
    int64_t volume;
    uint32_t index;
};

constexpr uint64_t kPartitionHash = 0x9E3779B97F4A7C15ull, kSlotHash = 0xD6E8FEB86659FD93ull;

// Sums of one partition; local dense numbers in the order first met.
void sum_partition(const Trade* t, size_t count, std::vector<__int128>& sums, uint32_t* local) {
    const size_t cap = std::bit_ceil(std::max<size_t>(2 * count, 16));
    const int shift = 64 - std::countr_zero(cap);
    std::vector<int64_t> keys(cap);
    std::vector<uint32_t> slots(cap, OrderSums::kNone);
    for (size_t r = 0; r < count; ++r) {
        size_t h = static_cast<size_t>((static_cast<uint64_t>(t[r].id) * kSlotHash) >> shift);
        while (slots[h] != OrderSums::kNone && keys[h] != t[r].id) h = (h + 1) & (cap - 1);
        if (slots[h] == OrderSums::kNone) {
            keys[h] = t[r].id;
            slots[h] = static_cast<uint32_t>(sums.size());
            sums.push_back(0);
        }
        sums[slots[h]] += t[r].volume;
        local[r] = slots[h];
    }
}

OrderSums order_volumes(View1<int64_t> col, View1<int64_t> volume, pool::Arena* arena = nullptr) {
    const size_t n = col.size;
    const size_t parts = std::bit_ceil(std::clamp<size_t>(n / 4096, 1, 4096));
    const int shift = parts == 1 ? 0 : 64 - std::countr_zero(parts);
    auto part_of = [&](int64_t id) {
        return parts == 1 ? size_t{0} : static_cast<size_t>((static_cast<uint64_t>(id) * kPartitionHash) >> shift);
    };
    std::vector<size_t> begin(parts + 1, 0);
    for (size_t i = 0; i < n; ++i) ++begin[part_of(col[i]) + 1];
    for (size_t p = 0; p < parts; ++p) begin[p + 1] += begin[p];
    std::vector<Trade> trades(n);
    {
        std::vector<size_t> next(begin.begin(), begin.end() - 1);
        for (size_t i = 0; i < n; ++i) trades[next[part_of(col[i])]++] = {col[i], volume[i], static_cast<uint32_t>(i)};
    }
    std::vector<std::vector<__int128>> part_sums(parts);
    std::vector<uint32_t> local(n);
    auto sum_part = [&](size_t p) {
        part_sums[p].reserve((begin[p + 1] - begin[p]) / 2 + 1);
        sum_partition(trades.data() + begin[p], begin[p + 1] - begin[p], part_sums[p], local.data() + begin[p]);
    };
    if (arena) arena->parallel_for(0, parts, sum_part);
    else
        for (size_t p = 0; p < parts; ++p) sum_part(p);
    OrderSums s;
    std::vector<size_t> base(parts + 1, 0);
    for (size_t p = 0; p < parts; ++p) base[p + 1] = base[p] + part_sums[p].size();
    s.sum.reserve(base[parts]);
    for (const auto& ps : part_sums) s.sum.insert(s.sum.end(), ps.begin(), ps.end());
    s.dense.resize(n);
    for (size_t p = 0; p < parts; ++p)
        for (size_t r = begin[p]; r < begin[p + 1]; ++r)
            s.dense[trades[r].index] = static_cast<uint32_t>(base[p] + local[r]);
    return s;
}

// k = ceil(share * N), at least 1, at most N.
size_t large_count(double share, size_t n) {
    const double k = std::ceil(share * static_cast<double>(n));
    size_t c = k >= static_cast<double>(n) ? n : static_cast<size_t>(k);
    return std::clamp<size_t>(c, 1, n);
}

// The k-th largest of `v`, equal sums counted separately (selection, no full sort).
int64_t kth_largest(std::vector<int64_t>& v, double share) {
    const size_t k = large_count(share, v.size());
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k - 1), v.end(), std::greater<>());
    return v[k - 1];
}

std::vector<uint8_t> large_orders(const OrderSums& s, int64_t T) {
    std::vector<uint8_t> large(s.sum.size());
    for (size_t d = 0; d < large.size(); ++d) large[d] = clamped(s.sum[d]) >= T ? 1 : 0;
    return large;
}

int64_t threshold(const OrderSums& s, double share) {
    std::vector<int64_t> v(s.sum.size());
    for (size_t d = 0; d < v.size(); ++d) v[d] = clamped(s.sum[d]);
    return kth_largest(v, share);
}

// Trades of large orders in trade order, with their times.
struct LargeTrades {
    std::vector<size_t> index;
    std::vector<int64_t> time;
    std::vector<size_t> run_start;  // per entry: the first entry of its run of equal times (sorted times only)
    std::vector<uint8_t> is_large;  // per trade
};

void collect(LargeTrades& lt, View1<int64_t> exchtime) {
    lt.index.reserve(std::max<size_t>(lt.is_large.size() / 10, 10));
    lt.time.reserve(std::max<size_t>(lt.is_large.size() / 10, 10));
    for (size_t i = 0; i < lt.is_large.size(); ++i) {
        if (lt.is_large[i]) {
            lt.index.push_back(i);
            lt.time.push_back(exchtime[i]);
        }
    }
}

LargeTrades large_trades(View1<int64_t> exchtime, const OrderSums& sums, double share) {
    const std::vector<uint8_t> large = large_orders(sums, threshold(sums, share));
    LargeTrades lt;
    lt.is_large.resize(exchtime.size);
    for (size_t i = 0; i < exchtime.size; ++i) lt.is_large[i] = large[sums.dense[i]];
    collect(lt, exchtime);
    return lt;
}

bool ascending(View1<int64_t> t) {
    for (size_t i = 1; i < t.size; ++i)
        if (t[i] < t[i - 1]) return false;
    return true;
}

// Position in lt of the nearest large trade within [t - w, t + w]; the earlier one on a tie. -1 if none.
// Any order of times: scans the window from the bisection point.
std::ptrdiff_t nearest_scan(const LargeTrades& lt, int64_t t, int64_t w) {
    if (w < 0) return -1;
    const int64_t lo = sat_sub(t, w), hi = sat_add(t, w);
    auto it = std::lower_bound(lt.time.begin(), lt.time.end(), lo);
    std::ptrdiff_t best = -1;
    uint64_t best_d = std::numeric_limits<uint64_t>::max();
    for (; it != lt.time.end() && *it <= hi; ++it) {
        const uint64_t d = distance(t, *it);
        if (d < best_d) {
            best_d = d;
            best = it - lt.time.begin();
        }
    }
    return best;
}

// The same answer for ascending times from the two neighbours of t's insertion point `after` (the first
// entry not before t): the nearest is the first entry of the run just before t or the entry at `after`,
// the earlier one when equally near. Nothing else in the window can be nearer.
std::ptrdiff_t nearest_sorted(const LargeTrades& lt, int64_t t, int64_t w, size_t after) {
    if (w < 0) return -1;
    const int64_t lo = sat_sub(t, w), hi = sat_add(t, w);
    constexpr uint64_t none = std::numeric_limits<uint64_t>::max();  // never taken, as in the scan
    uint64_t db = none, da = none;
    if (after > 0 && lt.time[after - 1] >= lo) db = distance(t, lt.time[after - 1]);
    if (after < lt.time.size() && lt.time[after] <= hi) da = distance(t, lt.time[after]);
    if (db != none && db <= da) return static_cast<std::ptrdiff_t>(lt.run_start[after - 1]);
    if (da != none) return static_cast<std::ptrdiff_t>(after);
    return -1;
}

// Relabels `out` (a copy of the column being relabelled) from the large trades of `source`, for the trades
// [begin, end). With ascending times the insertion point moves forward with the trades: one merge pass.
void relabel(View1<int64_t> exchtime, const LargeTrades& lt, const std::vector<uint8_t>& keep,
             View1<int64_t> source, int64_t w, std::vector<int64_t>& out, size_t begin, size_t end, bool sorted) {
    if (!sorted) {
        for (size_t i = begin; i < end; ++i) {
            if (keep[i]) continue;
            const std::ptrdiff_t j = nearest_scan(lt, exchtime[i], w);
            if (j >= 0) out[i] = source[lt.index[static_cast<size_t>(j)]];
        }
        return;
    }
    if (begin >= end) return;
    size_t after = static_cast<size_t>(std::lower_bound(lt.time.begin(), lt.time.end(), exchtime[begin]) -
                                       lt.time.begin());
    const size_t m = lt.time.size();
    for (size_t i = begin; i < end; ++i) {
        const int64_t t = exchtime[i];
        while (after < m && lt.time[after] < t) ++after;
        if (keep[i]) continue;
        const std::ptrdiff_t j = nearest_sorted(lt, t, w, after);
        if (j >= 0) out[i] = source[lt.index[static_cast<size_t>(j)]];
    }
}

void mark_runs(LargeTrades& lt) {
    lt.run_start.resize(lt.time.size());
    for (size_t j = 0; j < lt.time.size(); ++j)
        lt.run_start[j] = j > 0 && lt.time[j] == lt.time[j - 1] ? lt.run_start[j - 1] : j;
}

std::vector<int64_t> copy_of(View1<int64_t> v) {
    std::vector<int64_t> out(v.size);
    for (size_t i = 0; i < v.size; ++i) out[i] = v[i];
    return out;
}

// Dense numbers are 32-bit.
bool too_many(size_t n) { return n >= OrderSums::kNone; }

}  // namespace

Params Params::from(double top_percentile, double time_window_seconds) {
    Params p;
    double s = top_percentile / 100.0;
    s = std::fmin(s, 1.0);
    s = std::fmax(s, 0.01);
    p.share = s;
    const double w = time_window_seconds * 1e9;
    if (std::isnan(w)) p.window_ns = 0;
    else if (w >= static_cast<double>(kMax)) p.window_ns = kMax;
    else if (w <= static_cast<double>(kMin)) p.window_ns = kMin;
    else p.window_ns = static_cast<int64_t>(w);
    return p;
}

Result<std::vector<int64_t>> contaminate(View1<int64_t> exchtime, View1<int64_t> order, View1<int64_t> volume,
                                         Params p) {
    if (order.size != exchtime.size || volume.size != exchtime.size) return value_error(kMsgLengths);
    if (too_many(exchtime.size)) return value_error(kMsgTooMany);
    std::vector<int64_t> out = copy_of(order);
    if (out.empty()) return out;
    const bool sorted = ascending(exchtime);
    LargeTrades lt = large_trades(exchtime, order_volumes(order, volume), p.share);
    if (sorted) mark_runs(lt);
    relabel(exchtime, lt, lt.is_large, order, p.window_ns, out, 0, out.size(), sorted);
    return out;
}

Result<std::vector<int64_t>> contaminate_parallel(View1<int64_t> exchtime, View1<int64_t> order,
                                                  View1<int64_t> volume, Params p) {
    if (order.size != exchtime.size || volume.size != exchtime.size) return value_error(kMsgLengths);
    if (too_many(exchtime.size)) return value_error(kMsgTooMany);
    std::vector<int64_t> out = copy_of(order);
    if (out.empty()) return out;
    QV_ASSIGN_OR_RETURN(auto arena, pool::private_arena(kParallelThreads));
    const size_t n = out.size();
    bool sorted = false;
    OrderSums sums;
    arena.invoke([&] { sorted = ascending(exchtime); }, [&] { sums = order_volumes(order, volume, &arena); });
    const std::vector<uint8_t> large = large_orders(sums, threshold(sums, p.share));
    LargeTrades lt;
    lt.is_large.assign(n, 0);
    arena.parallel_for(0, n, [&](size_t i) { lt.is_large[i] = large[sums.dense[i]]; }, 4096);
    collect(lt, exchtime);
    if (sorted) mark_runs(lt);
    arena.parallel_ranges(0, n, 2048, [&](size_t lo, size_t hi) {
        relabel(exchtime, lt, lt.is_large, order, p.window_ns, out, lo, hi, sorted);
    });
    return out;
}

Result<std::pair<std::vector<int64_t>, std::vector<int64_t>>> contaminate_bilateral(View1<int64_t> exchtime,
                                                                                   View1<int64_t> bid_order,
                                                                                   View1<int64_t> ask_order,
                                                                                   View1<int64_t> volume, Params p) {
    const size_t n = exchtime.size;
    if (bid_order.size != n || ask_order.size != n || volume.size != n) return value_error(kMsgLengths);
    if (too_many(n)) return value_error(kMsgTooMany);
    std::vector<int64_t> new_bid = copy_of(bid_order), new_ask = copy_of(ask_order);
    if (n == 0) return std::make_pair(std::move(new_bid), std::move(new_ask));
    const bool sorted = ascending(exchtime);
    LargeTrades large_bid = large_trades(exchtime, order_volumes(bid_order, volume), p.share);
    LargeTrades large_ask = large_trades(exchtime, order_volumes(ask_order, volume), p.share);
    if (sorted) {
        mark_runs(large_bid);
        mark_runs(large_ask);
    }
    relabel(exchtime, large_bid, large_ask.is_large, bid_order, p.window_ns, new_ask, 0, n, sorted);
    relabel(exchtime, large_ask, large_bid.is_large, ask_order, p.window_ns, new_bid, 0, n, sorted);
    return std::make_pair(std::move(new_bid), std::move(new_ask));
}

}  // namespace qv::order_contamination
