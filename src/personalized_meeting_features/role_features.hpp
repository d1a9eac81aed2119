// The peer universe's minute tables and the role features of one parameter variant: a minute by
// minute walk that ranks every symbol on eight minute features, finds the target's nearest peers
// by cosine similarity of the rank profiles, scores heat, and reduces the walk to 20 minute series
// and 30 day-level scalars.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "personalized_meeting_features/csv_loading.hpp"

namespace qv::meeting {

inline constexpr size_t kScalarCount = 30;
inline constexpr size_t kVectorCount = 20;

struct FilledRoleData {
    std::string symbol;
    Series open, high, low, close, turnover, volume, trade_count, buy_turnover, sell_turnover, up_ticks,
        down_ticks, bid_vol1, ask_vol1, bid_vol10, ask_vol10;
};

using Matrix = std::vector<Series>;  // one row per symbol

struct PrecomputedUniverse {
    std::vector<FilledRoleData> roles;
    Matrix minute_ret, minute_range, buy_ratio, tick_imbalance, book_imbalance_1, book_imbalance_10;
    std::map<uint64_t, Matrix> turnover_burst, count_burst;  // windows 3, 5 and 8
    size_t target_idx = 0;
    size_t n_symbols = 0;
    size_t n_minutes = kSlots;
};

struct RoleVariant {
    const char* name;
    uint64_t top_k;
    uint64_t burst_window;
    double hot_quantile;
    double lonely_similarity;
    uint64_t horizon;
};

inline constexpr std::array<RoleVariant, 4> kVariants = {{
    {"base", 8, 5, 0.9, 0.25, 3},
    {"sensitive", 6, 3, 0.85, 0.35, 2},
    {"smooth", 12, 8, 0.95, 0.2, 5},
    {"crowded", 16, 5, 0.85, 0.4, 4},
}};

// The caller passes a non-empty list that holds the target.
PrecomputedUniverse precompute_universe(std::span<const SymbolData> symbols, std::string_view target);

struct RoleFeatures {
    std::vector<double> scalars;               // kScalarCount
    std::vector<std::vector<double>> vectors;  // kVectorCount series of n_minutes
};
RoleFeatures compute_role_features(const PrecomputedUniverse& u, const RoleVariant& v);

// Linear-interpolation quantile of the finite values (0 when none; q clamped to [0, 1]).
double quantile_linear(std::span<const double> values, double q);
// Average ranks / m; values within 1e-12 of their group's first value share a rank.
std::vector<double> rank_pct_average(std::span<const double> values);

std::vector<std::string> scalar_feature_names();
std::vector<std::string> vector_feature_names();

}  // namespace qv::meeting
