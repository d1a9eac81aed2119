/*
 * The acceleration trigger. In a falling trend it sells when the current short window's sell flow
 * is above the amount threshold and at least factor times the previous window's; buying mirrors
 * this on rising trends and buy flow.
 */
#include "agent_simulator/acceleration_follow_agent.hpp"

namespace qv::agent_simulator {

namespace {
// The previous window must carry some flow, so a jump from zero cannot pass the factor test.
constexpr double kSomeFlow = 1e-9;
}

std::optional<int32_t> AccelerationFollowAgent::check_trigger(Market market, size_t j) const {
    if (j >= market.size()) return std::nullopt;
    const double delta = trend_delta(market, j);
    const FlowTwoWindows w = calc_directional_turnover_two_windows(market, j, short_window_ns_);
    const auto& c = w.current;
    const auto& p = w.previous;
    // With factor 2, previous sell flow 500 and current 1200 above the threshold, a falling trend
    // gives a sell.
    if (p.sell > kSomeFlow && c.sell > amount_threshold_ && delta < 0 && c.sell >= p.sell * factor_) return kSell;
    if (p.buy > kSomeFlow && c.buy > amount_threshold_ && delta > 0 && c.buy >= p.buy * factor_) return kBuy;
    return std::nullopt;
}

}  // namespace qv::agent_simulator
