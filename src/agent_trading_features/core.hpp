// Agent trading features: fills from arrays, per-fill base rows with FIFO lot bookkeeping, the event matrix,
// the time grid and the parameter axis.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_trading_features/metrics.hpp"
#include "agent_trading_features/types.hpp"
#include "common/result.hpp"

namespace qv::agent_trading_features {

using Fills = std::span<const AgentTrade>;

// Grids of more buckets than this are refused: a tiny grid over a long span would otherwise allocate gigabytes.
inline constexpr uint64_t kMaxGridBuckets = 2'000'000;

std::vector<std::string> get_base_feature_names_internal();
std::vector<std::string> get_fast_event_feature_names_internal();
std::vector<std::string> get_event_feature_names_internal();
std::vector<std::string> get_time_grid_feature_names_internal();
std::vector<std::string> get_param_axis_feature_names_internal();

// Arrays of equal, non-zero length (checked by the caller); timestamps already in nanoseconds.
std::vector<MarketTradeWithOrders> build_market_trades(std::span<const int64_t> timestamps_ns,
                                                       std::span<const double> prices,
                                                       std::span<const double> volumes,
                                                       std::span<const double> turnovers,
                                                       std::span<const int32_t> flags,
                                                       std::span<const int64_t> bid_order_ids,
                                                       std::span<const int64_t> ask_order_ids);

// `label` opens every message ("Agent", or "Agent " and the agent's position).
Result<std::vector<AgentTrade>> build_agent_trades(std::span<const uint64_t> market_indices,
                                                   std::span<const int32_t> directions,
                                                   std::span<const double> volumes, MarketTape market,
                                                   const std::string& label);

// `others`: every other agent's fills (absent: every sync rate is 1.0).
std::vector<AgentFeatureRow> compute_agent_features(MarketTape market, Fills fills, int64_t window_ns,
                                                    const std::vector<std::vector<AgentTrade>>* others);

struct EventFeatures {
    FeatureMatrix matrix;  // fills x 32
    std::vector<double> signed_volume, direction_flip, impact_1s, impact_5s;
};
EventFeatures build_event_feature_array(std::span<const AgentFeatureRow> rows, Fills fills, MarketTape market);

Result<FeatureMatrix> build_time_grid_feature_array(Fills fills, std::span<const AgentFeatureRow> rows,
                                                    const EventFeatures& ev, int64_t grid_ns);

Result<FeatureMatrix> build_param_axis_feature_array(Fills target, size_t target_idx,
                                                     const std::vector<std::vector<AgentTrade>>& agents,
                                                     int64_t param_window_ns,
                                                     const std::optional<std::vector<double>>& params);

}  // namespace qv::agent_trading_features
