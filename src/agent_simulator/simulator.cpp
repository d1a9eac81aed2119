/*
 * Builds the simulated market from the caller's parallel arrays and runs mixed agent batches
 * through the shared loop. Timestamps are converted to nanoseconds first, and for the mixed run
 * each owning pointer is dereferenced to reach its agent.
 */
#include "agent_simulator/simulator.hpp"

namespace qv::agent_simulator {

Result<std::vector<MarketTrade>> build_market_trades(std::span<const int64_t> timestamps,
                                                     std::span<const double> prices, std::span<const double> volumes,
                                                     std::span<const int32_t> flags) {
    const size_t n = timestamps.size();
    if (n == 0) return value_error(kMsgEmptyMarket);
    // All four arrays must match the timestamps in length, and a mismatch is refused before any
    // conversion is attempted.
    if (prices.size() != n || volumes.size() != n || flags.size() != n) return value_error(kMsgMarketLengths);
    auto ns = normalize_timestamps_to_ns(timestamps);
    // A conversion failure, such as millisecond values too large to express in nanoseconds, is
    // passed back unchanged.
    if (!ns.ok()) return std::move(ns).error();
    std::vector<MarketTrade> market(n);
    // Turnover is derived here as price times volume. For example, price 10.5 and volume 200 give
    // 2100.
    for (size_t i = 0; i < n; ++i) market[i] = {(*ns)[i], prices[i], volumes[i], prices[i] * volumes[i], flags[i]};
    return market;
}

std::vector<AgentSimulationResult> run_simulation_mixed(Market market,
                                                        std::vector<std::unique_ptr<TradingAgent>>& agents) {
    return detail::run_loop(market, agents, [](std::unique_ptr<TradingAgent>& a) -> TradingAgent& { return *a; });
}

}  // namespace qv::agent_simulator
