/*
 * The follow-flow trigger: sells when the trend fell and short-window sell flow exceeds the amount
 * threshold, and buys on the mirror case.
 */
#include "agent_simulator/follow_flow_agent.hpp"

namespace qv::agent_simulator {

std::optional<int32_t> FollowFlowAgent::check_trigger(Market market, size_t j) const {
    if (j >= market.size()) return std::nullopt;
    const double delta = trend_delta(market, j);
    const FlowPair f = calc_directional_turnover(market, j, short_window_ns_);
    if (delta < 0 && f.sell > amount_threshold_) return kSell;
    if (delta > 0 && f.buy > amount_threshold_) return kBuy;
    return std::nullopt;
}

}  // namespace qv::agent_simulator
