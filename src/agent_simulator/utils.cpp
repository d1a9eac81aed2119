/*
 * Implements the window helpers over a market tape sorted by timestamp. Binary searches find the
 * window bounds, and a linear pass sums active-buy and active-sell turnover between them. The
 * two-window variant ends the previous window at the index where the current one starts, so no
 * tick is counted in both.
 */
#include "agent_simulator/utils.hpp"

#include <algorithm>

namespace qv::agent_simulator {

namespace {
size_t count_at_or_before(Market market, int64_t s) {
    // upper_bound returns one past the last tick with timestamp ≤ s, which on a sorted tape is the
    // count of such ticks.
    auto it = std::upper_bound(market.begin(), market.end(), s,
                               [](int64_t v, const MarketTrade& m) { return v < m.timestamp; });
    return static_cast<size_t>(it - market.begin());
}

// Sums over ticks [from, to); an unordered tape can put `from` past `to`, which is an empty window.
FlowPair sum_flow(Market market, size_t from, size_t to) {
    FlowPair f;
    for (size_t k = from; k < to; ++k) {
        // Ticks flagged as neither buy nor sell add nothing to either side.
        if (market[k].flag == kBuy) f.buy += market[k].turnover;
        else if (market[k].flag == kSell) f.sell += market[k].turnover;
    }
    return f;
}
}  // namespace

size_t find_window_start(Market market, int64_t s) {
    auto it = std::lower_bound(market.begin(), market.end(), s,
                               [](const MarketTrade& m, int64_t v) { return m.timestamp < v; });
    return static_cast<size_t>(it - market.begin());
}

double reference_price(Market market, size_t j, int64_t w) {
    // Expects a non-empty tape and j inside it. With w = 0 the result is the last tick at tick j's
    // own time, which may be a later tick sharing that timestamp.
    const size_t c = count_at_or_before(market, sat_sub(market[j].timestamp, w));
    return c == 0 ? market[0].price : market[c - 1].price;
}

FlowPair calc_directional_turnover(Market market, size_t j, int64_t w) {
    if (j >= market.size()) return {};
    // A negative window counts as zero. The window then holds only the ticks from tick j's own
    // timestamp up to tick j.
    w = std::max<int64_t>(w, 0);
    const size_t start = find_window_start(market, sat_sub(market[j].timestamp, w));
    return sum_flow(market, start, j + 1);
}

FlowTwoWindows calc_directional_turnover_two_windows(Market market, size_t j, int64_t w) {
    if (j >= market.size() || w <= 0) return {};
    const int64_t t = market[j].timestamp;
    const size_t cur = find_window_start(market, sat_sub(t, w));
    const size_t prev = find_window_start(market, sat_sub(t, sat_mul(w, 2)));
    FlowTwoWindows out;
    out.current = sum_flow(market, cur, j + 1);
    // The previous window ends where the current one starts. For example, w = 5 s at t = 100 s
    // sums [90 s, 95 s) and then [95 s, 100 s] up to tick j. The min keeps the end at or below j +
    // 1 when an unordered tape puts cur past j.
    out.previous = sum_flow(market, prev, std::min(cur, j + 1));
    return out;
}

}  // namespace qv::agent_simulator
