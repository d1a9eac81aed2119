/*
 * Computes price-window statistics and forward price impact over a market tape that must be sorted
 * by timestamp. Two binary-search helpers find window bounds. Window stats copy prices from before
 * or after one tape index, then derive log returns, volatility and trend. Forward impact scans
 * fills with one cursor that only moves forward, so it relies on fills being in time order.
 */
#include "agent_trading_features/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace qv::agent_trading_features {

namespace {
// First position whose timestamp is not below s.
size_t lower_at(MarketTape m, int64_t s) {
    return static_cast<size_t>(std::lower_bound(m.begin(), m.end(), s,
                                                [](const MarketTradeWithOrders& x, int64_t v) {
                                                    return x.timestamp < v;
                                                }) -
                               m.begin());
}
// First position whose timestamp is above s, so a trade exactly at s falls inside the range ending
// there.
size_t upper_at(MarketTape m, int64_t s) {
    return static_cast<size_t>(std::upper_bound(m.begin(), m.end(), s,
                                                [](int64_t v, const MarketTradeWithOrders& x) {
                                                    return v < x.timestamp;
                                                }) -
                               m.begin());
}
}  // namespace

double mean_of(std::span<const double> v) {
    if (v.empty()) return 0.0;
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

double population_std(std::span<const double> v) {
    if (v.empty()) return 0.0;
    const double m = mean_of(v);
    double ss = 0;
    for (double x : v) ss += (x - m) * (x - m);
    return std::sqrt(ss / static_cast<double>(v.size()));
}

// The pre-trade window runs from t minus window_ns up to, but not including, index. The post-trade
// window starts after index and includes trades at exactly t plus window_ns. Example: index 5 at
// t=100 with window 10 takes indices 6 onward whose timestamps are at most 110.
WindowStats compute_window_stats_by_index(MarketTape market, size_t index, int64_t window_ns, WindowSide side) {
    WindowStats w;
    const size_t n = market.size();
    if (index >= n) return w;
    const int64_t t = market[index].timestamp;
    size_t lo, hi;
    if (side == WindowSide::PreTrade) {
        if (index == 0) return w;
        lo = lower_at(market, sat_sub(t, window_ns));
        hi = index;
    } else {
        if (index + 1 >= n) return w;
        lo = index + 1;
        hi = upper_at(market, sat_add(t, window_ns));
    }
    if (lo >= hi) return w;  // also what an unordered tape gives
    w.count = hi - lo;
    w.prices.reserve(hi - lo);
    for (size_t k = lo; k < hi; ++k) w.prices.push_back(market[k].price);
    // Returns need two prices, and volatility needs two returns, so at least three prices.
    if (w.prices.size() < 2) return w;
    for (size_t k = 1; k < w.prices.size(); ++k)
        if (w.prices[k - 1] > 0) w.log_returns.push_back(std::log(w.prices[k] / w.prices[k - 1]));
    if (w.log_returns.size() >= 2) w.volatility = population_std(w.log_returns);
    const double first = w.prices.front();
    if (std::abs(first) > 1e-12) w.trend = (w.prices.back() - first) / first;
    return w;
}

std::vector<double> compute_forward_signed_impact(std::span<const AgentTrade> fills, MarketTape market,
                                                  int64_t horizon_ns) {
    std::vector<double> out(fills.size(), 0.0);
    const size_t n = market.size();
    if (n == 0) return out;
    size_t j = 0;
    for (size_t k = 0; k < fills.size(); ++k) {
        const auto& f = fills[k];
        const int64_t target = sat_add(f.timestamp, horizon_ns);
        // The cursor starts after the fill's own trade, so the reference is the first later trade
        // at or past the horizon. An out-of-range index sends the cursor to the end and leaves the
        // impact at 0.
        if (f.market_index < n) j = std::max<size_t>(j, static_cast<size_t>(f.market_index) + 1);
        else j = n;
        while (j < n && market[j].timestamp < target) ++j;
        if (j >= n || std::abs(f.price) < 1e-12) continue;
        // Example: a fill at 10.0 against a reference price of 10.1 gives 0.01, multiplied by the
        // direction's sign.
        out[k] = (market[j].price - f.price) / f.price * direction_sign(f.direction);
    }
    return out;
}

}  // namespace qv::agent_trading_features
