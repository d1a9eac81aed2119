// The extra block of the agent validation vector: target-horizon trade quality, forward path shape, one-second
// outcome sequence and tails, market-state series with regime-conditional edges, consensus and pair interaction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "agent_validation/series.hpp"

namespace qv::agent_validation::factors_extra {

inline constexpr size_t kAgentBlock = 238;
inline constexpr size_t kPairBlock = 7;
// The per-second pair grid is refused beyond this many bins (a tape spanning weeks, or bad timestamps).
inline constexpr int64_t kMaxGridBins = 1'000'000;

struct ExtraInputs {
    Series<int64_t> ts;
    Series<double> prices;
    Series<double> volumes;
    Series<int32_t> flags;
    size_t spread_len = 0;
    Series<double> imbalance;
    Series<int64_t> snapshot_index;
    Series<double> bid_vol, ask_vol, bid_prc, ask_prc;
    Series<int64_t> bid_ids, ask_ids;
    AgentSeries<int64_t> idx;
    AgentSeries<double> sd;  // signed directions
    const std::vector<std::vector<double>>* fwd_price = nullptr;
    const std::vector<std::vector<int64_t>>* fwd_row = nullptr;
    std::span<const double> fwd_horizons;
};

inline constexpr size_t kSeries = 10;
using MarketState = std::array<std::vector<double>, kSeries>;

// The ten market-state series, one value per market row.
MarketState compute_market_state_series(const ExtraInputs& in);

// Throws ContractError on a read past a series.
std::vector<double> compute_extra_factors(const ExtraInputs& in);

// Transfer entropy from source to target with three-state symbols and history one.
double transfer_entropy_dir(std::span<const double> source, std::span<const double> target);
// Z-score of how many events of `first` have an event of `second` (non-decreasing) within tau.
double event_sync_q(std::span<const int64_t> first, std::span<const int64_t> second);
// Rescaled-range Hurst exponent; 0.5 for fewer than 16 points.
double hurst_rs(std::span<const double> x);
// Order-3 permutation entropy normalised by ln 6.
double permutation_entropy3(std::span<const double> x);
// Lempel-Ziv phrase count of a bit string.
size_t lz_phrase_count(const std::vector<uint8_t>& s);

}  // namespace qv::agent_validation::factors_extra
