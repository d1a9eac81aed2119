// The agent validation vector: per-agent forward-return, market-confirmation, order-book, post-trade and basic
// families, per-pair cross-agent values, then the extra block (factors_extra).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace qv::agent_validation {

struct ValidationInputs {
    std::span<const int64_t> market_timestamps;  // nanoseconds, non-decreasing
    std::span<const double> market_prices;
    std::span<const double> market_volumes;
    std::span<const int32_t> market_flags;
    std::span<const int64_t> ob_timestamps;
    std::span<const double> ob_bid_prc1, ob_ask_prc1, ob_bid_vol1, ob_ask_vol1;
    std::span<const int64_t> bid_order_ids, ask_order_ids;
    std::vector<std::span<const int64_t>> agent_market_indices;  // one per agent: the market row of each fill
    std::vector<std::span<const int32_t>> agent_directions;     // 66 buy, 83 sell
    std::vector<std::span<const double>> agent_volumes;
    std::vector<double> fwd_horizons_sec;
    std::vector<double> pt_horizons_sec;
};

// Values per agent for F forward and P post-trade horizons.
inline uint64_t values_per_agent(uint64_t F, uint64_t P) { return 13 * F + 4 * P + 31; }

// The vector; inputs that break the contract (a row beyond a series, too few per-agent arrays, a negative
// post-trade horizon, fewer than four forward horizons where the cross-agent family needs the fourth) are a
// ValueError.
Result<std::vector<double>> compute_validation_factors(const ValidationInputs& in);

}  // namespace qv::agent_validation
