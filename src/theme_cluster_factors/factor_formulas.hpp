// The per-stock theme factors of the last day: 16 theme columns, then a deviation and a deviation
// change per micro metric.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "theme_cluster_factors/alignment.hpp"
#include "theme_cluster_factors/day_clustering.hpp"
#include "theme_cluster_factors/matrix.hpp"

namespace qv::theme {

inline constexpr size_t kThemeFactorCount = 16;
inline constexpr std::array<std::string_view, kThemeFactorCount> kThemeFactorNames = {
    "theme_return_mean",   "yesterday_theme_return", "theme_return_trend", "theme_size",
    "theme_amount",        "theme_return",           "theme_act_buy_ratio", "return_rank_in_theme",
    "distance_to_center",  "switch_direction",       "switch_strength",    "theme_entropy",
    "theme_heat",          "theme_momentum_persistence", "theme_diffusion", "leader_stability"};
// Daily feature matrix columns (12) and micro-metric columns (8), in input order.
inline constexpr size_t kDailyFeatureCount = 12;
inline constexpr size_t kMicroMetricCount = 8;
inline constexpr std::array<std::string_view, kMicroMetricCount> kMicroMetricNames = {
    "act_buy_ratio",   "bid_ask_imbalance", "vol_per_trade",     "spread_ratio",
    "depth_imbalance", "vwap_deviation",    "act_buy_vol_ratio", "big_order_ratio"};

struct FactorInputs {
    std::span<const DayClustering> days;  // one per day, oldest first; every labels vector has n_stocks entries
    size_t n_stocks = 0;
    const Matrix* features_last = nullptr;  // the last day's feature matrix, n_stocks rows
    const Matrix* micro_last = nullptr;     // n_stocks rows, >= m columns; null when m = 0
    const Matrix* micro_prev = nullptr;     // >= m columns; null with one day or m = 0
    size_t m = 0;
    uint64_t lookback = 0;
};

// Block width of m micro metrics.
inline size_t block_width(size_t m) { return kThemeFactorCount + 2 * m; }

// n_stocks x block_width(m) values, stock-major; NaN where a factor cannot be computed.
std::vector<double> theme_factor_block(const FactorInputs& in, const AlignParams& p);

}  // namespace qv::theme
