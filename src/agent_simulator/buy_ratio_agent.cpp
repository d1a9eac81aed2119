/*
 * The buy-ratio trigger: the share of volume flagged as buys over the lookback window decides the
 * side.
 */
#include "agent_simulator/buy_ratio_agent.hpp"

namespace qv::agent_simulator {

std::optional<int32_t> BuyRatioAgent::check_trigger(Market market, size_t j) const {
    if (j >= market.size()) return std::nullopt;
    // The window runs from the first trade at or after lookback before trade j up to and including
    // j.
    const size_t start = find_window_start(market, sat_sub(market[j].timestamp, lookback_ns_));
    double total = 0.0, buy = 0.0;
    for (size_t k = start; k <= j; ++k) {
        total += market[k].volume;
        if (market[k].flag == kBuy) buy += market[k].volume;
    }
    // A near-zero volume window counts as ratio 0. With threshold 0.6, a ratio of 0.7 buys, 0.3
    // sells if shorting is allowed, and 0.5 does nothing.
    const double ratio = total < 1e-10 ? 0.0 : buy / total;
    if (ratio > threshold_) return kBuy;
    if (ratio < 1.0 - threshold_ && allow_short_) return kSell;
    return std::nullopt;
}

}  // namespace qv::agent_simulator
