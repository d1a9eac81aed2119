// The simulated market and the simulation loops: every tick is offered to every agent in list order.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "agent_simulator/trading_agent.hpp"
#include "agent_simulator/types.hpp"

namespace qv::agent_simulator {

inline constexpr const char* kMsgEmptyMarket = "市场数据为空";
inline constexpr const char* kMsgMarketLengths = "市场数组长度不一致：timestamps/prices/volumes/flags 必须等长";

// The market from the caller's arrays (timestamps in milliseconds or nanoseconds).
Result<std::vector<MarketTrade>> build_market_trades(std::span<const int64_t> timestamps,
                                                     std::span<const double> prices, std::span<const double> volumes,
                                                     std::span<const int32_t> flags);

namespace detail {
// The loop, for agents reached through `at(k)` (a kind directly, or a TradingAgent).
template <class Agents, class At>
std::vector<AgentSimulationResult> run_loop(Market market, Agents& agents, At at) {
    std::vector<AgentSimulationResult> results(agents.size());
    for (size_t k = 0; k < agents.size(); ++k) results[k].name = std::string(at(agents[k]).name());
    for (size_t j = 0; j < market.size(); ++j) {
        const int64_t t = market[j].timestamp;
        const double p = market[j].price;
        for (size_t k = 0; k < agents.size(); ++k) {
            auto& agent = at(agents[k]);
            if (!agent.can_trade(t)) continue;
            const auto d = agent.check_trigger(market, j);
            if (!d) continue;
            agent.record_trade(t, j, *d, p);
            const double x = static_cast<double>(agent.trade_size());
            auto& r = results[k];
            // Sizes near 2^63 round up as floats: convert back saturating, and keep the position clamped.
            const int64_t units = x >= 9.223372036854775807e18 ? INT64_MAX : static_cast<int64_t>(x);
            if (*d == kBuy) {
                r.total_buy_volume += x;
                r.final_position = sat_add(r.final_position, units);
            } else {
                r.total_sell_volume += x;
                r.final_position = sat_sub(r.final_position, units);
            }
            r.trades.push_back({t, j, x, p, *d});
            ++r.n_trades;
        }
    }
    return results;
}
}  // namespace detail

// Agents of one kind, bound at compile time.
template <class Kind>
std::vector<AgentSimulationResult> run_simulation(Market market, std::vector<Kind>& agents) {
    return detail::run_loop(market, agents, [](Kind& a) -> Kind& { return a; });
}

// Agents of mixed kinds behind the TradingAgent table.
std::vector<AgentSimulationResult> run_simulation_mixed(Market market,
                                                        std::vector<std::unique_ptr<TradingAgent>>& agents);

}  // namespace qv::agent_simulator
