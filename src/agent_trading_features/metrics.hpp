// Market windows around a fill and the forward signed impact.
#pragma once

#include <span>

#include "agent_trading_features/types.hpp"

namespace qv::agent_trading_features {

using MarketTape = std::span<const MarketTradeWithOrders>;

enum class WindowSide { PreTrade, PostTrade };

// Pre-trade: trades in [t - window, t) before the fill's own; post-trade: trades after it up to t + window inclusive.
WindowStats compute_window_stats_by_index(MarketTape market, size_t index, int64_t window_ns, WindowSide side);

// (price of the first trade at or after t + H, after the fill's own trade, minus p) / p, signed by direction.
std::vector<double> compute_forward_signed_impact(std::span<const AgentTrade> fills, MarketTape market,
                                                  int64_t horizon_ns);

// +1 buy, -1 sell, 0 otherwise.
inline double direction_sign(int32_t d) { return d == kBuy ? 1.0 : d == kSell ? -1.0 : 0.0; }

// Population standard deviation (0 for an empty list).
double population_std(std::span<const double> v);
double mean_of(std::span<const double> v);

}  // namespace qv::agent_trading_features
