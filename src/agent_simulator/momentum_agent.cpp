/*
 * The momentum trigger: compares trade j's price with the price at the start of the lookback,
 * absolutely or as a fraction of that reference.
 */
#include "agent_simulator/momentum_agent.hpp"

#include <cmath>

namespace qv::agent_simulator {

std::optional<int32_t> MomentumAgent::check_trigger(Market market, size_t j) const {
    if (j >= market.size()) return std::nullopt;
    const double r = reference_price(market, j, lookback_ns_);
    double delta = market[j].price - r;
    if (is_percentage_) {
        // Relative mode gives no signal on a near-zero reference. With threshold 0.01, reference
        // 100 and price 101.5, delta is 0.015 and buys.
        if (std::abs(r) < 1e-10) return std::nullopt;
        delta /= r;
    }
    if (delta > threshold_) return kBuy;
    if (delta < -threshold_ && allow_short_) return kSell;
    return std::nullopt;
}

}  // namespace qv::agent_simulator
