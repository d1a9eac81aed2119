/*
 * The bottom-fishing trigger: buys when the trend fell and the short window had no active selling,
 * and sells when it rose with no active buying.
 */
#include "agent_simulator/bottom_fishing_agent.hpp"

namespace qv::agent_simulator {

namespace {
constexpr double kNoFlow = 1e-9;
}

std::optional<int32_t> BottomFishingAgent::check_trigger(Market market, size_t j) const {
    if (j >= market.size()) return std::nullopt;
    const double delta = trend_delta(market, j);
    const FlowPair f = calc_directional_turnover(market, j, short_window_ns_);
    // A zero trend delta never triggers either side.
    if (delta < 0 && f.sell <= kNoFlow) return kBuy;
    if (delta > 0 && f.buy <= kNoFlow) return kSell;
    return std::nullopt;
}

}  // namespace qv::agent_simulator
