// Window helpers shared by the agents' trigger rules. Windows are located by binary search on timestamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "agent_simulator/types.hpp"

namespace qv::agent_simulator {

using Market = std::span<const MarketTrade>;

// First index whose timestamp is at or after s; the market length when none is.
size_t find_window_start(Market market, int64_t s);

// Price at the start of a window of length w ending at tick j: the last tick at or before t - w, else tick 0.
double reference_price(Market market, size_t j, int64_t w);

struct FlowPair {
    double buy = 0.0;
    double sell = 0.0;
};
struct FlowTwoWindows {
    FlowPair current;
    FlowPair previous;
};

// Active-buy and active-sell turnover of the ticks in [t - w, t] up to and including tick j.
FlowPair calc_directional_turnover(Market market, size_t j, int64_t w);

// The same for the current window and the window of equal length before it; all zero when w <= 0.
FlowTwoWindows calc_directional_turnover_two_windows(Market market, size_t j, int64_t w);

}  // namespace qv::agent_simulator
