#include "order_contamination.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <tbb/parallel_for.h>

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

// Sums are kept in 128 bits (exact and independent of the order of addition, so partial sums of the
// parallel path merge to the same values) and clamped to 64 bits when read.
using VolumeMap = std::unordered_map<int64_t, __int128>;
int64_t clamped(__int128 s) {
    if (s > kMax) return kMax;
    if (s < kMin) return kMin;
    return static_cast<int64_t>(s);
}

// k = ceil(share * N), at least 1, at most N.
size_t large_count(double share, size_t n) {
    const double k = std::ceil(share * static_cast<double>(n));
    size_t c = k >= static_cast<double>(n) ? n : static_cast<size_t>(k);
    return std::clamp<size_t>(c, 1, n);
}

// The k-th largest sum, equal sums counted separately (selection, no full sort).
int64_t threshold(const VolumeMap& sums, double share) {
    std::vector<int64_t> v;
    v.reserve(sums.size());
    for (const auto& [k, s] : sums) v.push_back(clamped(s));
    const size_t k = large_count(share, v.size());
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k - 1), v.end(), std::greater<>());
    return v[k - 1];
}

VolumeMap order_volumes(View1<int64_t> col, View1<int64_t> volume) {
    VolumeMap m;
    m.reserve(col.size / 4);
    for (size_t i = 0; i < col.size; ++i) m[col[i]] += volume[i];
    return m;
}

// Trades of large orders in trade order, with their times.
struct LargeTrades {
    std::vector<size_t> index;
    std::vector<int64_t> time;
    std::vector<uint8_t> is_large;  // per trade
};

LargeTrades large_trades(View1<int64_t> exchtime, View1<int64_t> col, const VolumeMap& sums, int64_t T) {
    LargeTrades lt;
    lt.is_large.assign(col.size, 0);
    lt.index.reserve(std::max<size_t>(col.size / 10, 10));
    lt.time.reserve(std::max<size_t>(col.size / 10, 10));
    for (size_t i = 0; i < col.size; ++i) {
        if (clamped(sums.at(col[i])) >= T) {
            lt.is_large[i] = 1;
            lt.index.push_back(i);
            lt.time.push_back(exchtime[i]);
        }
    }
    return lt;
}

// Position in lt of the nearest large trade within [t - w, t + w]; the earlier one on a tie. -1 if none.
std::ptrdiff_t nearest(const LargeTrades& lt, int64_t t, int64_t w) {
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

// Relabels `out` (a copy of the column being relabelled) from the large trades of `source`.
void relabel(View1<int64_t> exchtime, const LargeTrades& lt, const std::vector<uint8_t>& keep,
             View1<int64_t> source, int64_t w, std::vector<int64_t>& out, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        if (keep[i]) continue;
        const std::ptrdiff_t j = nearest(lt, exchtime[i], w);
        if (j >= 0) out[i] = source[lt.index[static_cast<size_t>(j)]];
    }
}

std::vector<int64_t> copy_of(View1<int64_t> v) {
    std::vector<int64_t> out(v.size);
    for (size_t i = 0; i < v.size; ++i) out[i] = v[i];
    return out;
}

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
    std::vector<int64_t> out = copy_of(order);
    if (out.empty()) return out;
    const VolumeMap sums = order_volumes(order, volume);
    const LargeTrades lt = large_trades(exchtime, order, sums, threshold(sums, p.share));
    relabel(exchtime, lt, lt.is_large, order, p.window_ns, out, 0, out.size());
    return out;
}

Result<std::vector<int64_t>> contaminate_parallel(View1<int64_t> exchtime, View1<int64_t> order,
                                                  View1<int64_t> volume, Params p) {
    if (order.size != exchtime.size || volume.size != exchtime.size) return value_error(kMsgLengths);
    std::vector<int64_t> out = copy_of(order);
    if (out.empty()) return out;
    QV_ASSIGN_OR_RETURN(auto arena, pool::private_arena(kParallelThreads));
    const size_t n = out.size();
    // Each worker sums the orders of its own share of order numbers over all trades: no merge, and
    // exactly the sums of one pass.
    constexpr size_t P = kParallelThreads;
    auto part = [](int64_t id) {
        return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32) % P;
    };
    std::vector<VolumeMap> sums(P);
    LargeTrades lt;
    lt.is_large.assign(n, 0);
    arena.execute([&] {
        tbb::parallel_for(size_t{0}, P, [&](size_t w) {
            VolumeMap& m = sums[w];
            m.reserve(n / 4 / P + 1);
            for (size_t i = 0; i < n; ++i)
                if (part(order[i]) == w) m[order[i]] += volume[i];
        });
    });
    std::vector<int64_t> all;
    for (const auto& m : sums)
        for (const auto& [k, v] : m) all.push_back(clamped(v));
    const size_t k = large_count(p.share, all.size());
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k - 1), all.end(), std::greater<>());
    const int64_t T = all[k - 1];
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i)
                lt.is_large[i] = clamped(sums[part(order[i])].at(order[i])) >= T ? 1 : 0;
        });
    });
    for (size_t i = 0; i < n; ++i)
        if (lt.is_large[i]) {
            lt.index.push_back(i);
            lt.time.push_back(exchtime[i]);
        }
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 2048), [&](const tbb::blocked_range<size_t>& r) {
            relabel(exchtime, lt, lt.is_large, order, p.window_ns, out, r.begin(), r.end());
        });
    });
    return out;
}

Result<std::pair<std::vector<int64_t>, std::vector<int64_t>>> contaminate_bilateral(View1<int64_t> exchtime,
                                                                                   View1<int64_t> bid_order,
                                                                                   View1<int64_t> ask_order,
                                                                                   View1<int64_t> volume, Params p) {
    const size_t n = exchtime.size;
    if (bid_order.size != n || ask_order.size != n || volume.size != n) return value_error(kMsgLengths);
    std::vector<int64_t> new_bid = copy_of(bid_order), new_ask = copy_of(ask_order);
    if (n == 0) return std::make_pair(std::move(new_bid), std::move(new_ask));
    const VolumeMap bid_sums = order_volumes(bid_order, volume);
    const VolumeMap ask_sums = order_volumes(ask_order, volume);
    const LargeTrades large_bid = large_trades(exchtime, bid_order, bid_sums, threshold(bid_sums, p.share));
    const LargeTrades large_ask = large_trades(exchtime, ask_order, ask_sums, threshold(ask_sums, p.share));
    relabel(exchtime, large_bid, large_ask.is_large, bid_order, p.window_ns, new_ask, 0, n);
    relabel(exchtime, large_ask, large_bid.is_large, ask_order, p.window_ns, new_bid, 0, n);
    return std::make_pair(std::move(new_bid), std::move(new_ask));
}

}  // namespace qv::order_contamination
