// compute_theme_feature_expansion_from_minute: every stock of the last day described against its themes
// of the full day, the opening and the closing 30 minutes, and yesterday's closing theme.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "theme_feature_expansion/minute_cube.hpp"

namespace qv::theme {

struct GroupSpec {
    std::string_view name;
    size_t width;
};

inline constexpr std::array<GroupSpec, 16> kExpansionGroups = {{
    {"ret_vs_theme_path_8", 8},
    {"flow_vs_theme_path_8", 8},
    {"amt_vs_theme_path_8", 8},
    {"depth_vs_theme_path_8", 8},
    {"ret_dct_6", 6},
    {"flow_dct_6", 6},
    {"joint_latent_6", 6},
    {"soft_assign_dists_5", 5},
    {"soft_assign_probs_5", 5},
    {"theme_gap_vector_3", 3},
    {"open_close_ret_vs_theme_4", 4},
    {"open_close_path_vs_theme_6", 6},
    {"open_close_center_margin_4", 4},
    {"flow_to_price_transmission_6", 6},
    {"open_signal_close_confirm_4", 4},
    {"capital_expression_pricing_confirmation_8", 8},
}};

inline constexpr std::array<std::string_view, 52> kExpansionScalars = {
    "return_deviation",
    "amount_deviation",
    "intraday_vol_deviation",
    "range_deviation",
    "close_location_deviation",
    "flow_efficiency_deviation",
    "book_pressure_deviation",
    "buy_ratio_rank_in_theme",
    "flow_rank_in_theme",
    "amt_share_in_theme",
    "yesterday_theme_buy_ratio",
    "yesterday_theme_dispersion",
    "yesterday_theme_breadth",
    "yesterday_theme_amount",
    "yesterday_theme_flow_efficiency",
    "yesterday_theme_leader_gap",
    "yesterday_theme_skewness",
    "path_cos_to_theme",
    "path_l2_to_theme",
    "early_late_divergence",
    "trend_noise_ratio",
    "center_margin",
    "relative_center_margin",
    "soft_membership_entropy",
    "second_theme_return_gap",
    "second_theme_buy_gap",
    "open_flow_dev_x_close_ret_dev",
    "open_buy_dev_x_close_theme_ret",
    "open_flow_dev_x_close_center_margin",
    "open_ret_dev_x_close_ret_dev",
    "open_flow_rank_x_close_rank",
    "open_strong_close_weak",
    "open_strong_close_fade",
    "open_flow_unconfirmed",
    "open_theme_hot_close_cold",
    "close_recovery_after_weak_open",
    "close_flow_recovery_after_weak_open",
    "late_confirmation_strength",
    "late_capital_takeover",
    "theme_core_upgrade",
    "theme_entropy_drop",
    "edge_to_core_signal",
    "cross_theme_upgrade",
    "expression_confirmation_cos",
    "expression_confirmation_l2",
    "signal_consistency_score",
    "capital_price_agreement",
    "open_act_buy_dev_x_yesterday_close_theme_ret",
    "open_flow_dev_x_yesterday_theme_buy_ratio",
    "open_center_margin_x_yesterday_theme_ret",
    "open_soft_entropy_x_yesterday_theme_dispersion",
    "close_confirm_x_yesterday_theme_return",
};

struct SoftAssignment {
    std::vector<double> probs;  // per theme, exp(-(d - d_min)) normalised
    std::array<double, 5> top_dists{};
    std::array<double, 5> top_probs{};
    size_t second = 0;  // the second-nearest theme; 0 with a single theme
};

// Soft assignment of one stock from its row of distances to the n theme centres.
SoftAssignment top5_from_dists(const double* dists, size_t n);

struct Expansion {
    size_t n_stocks = 0;
    std::vector<std::vector<double>> groups;   // kExpansionGroups order, n_stocks x width each
    std::vector<std::vector<double>> scalars;  // kExpansionScalars order, n_stocks each
};

// The cube must have four dimensions (the wrapper checks it); the other checks are made here, in order.
Result<Expansion> compute_theme_feature_expansion(const MinuteCube& cube, uint64_t k, uint64_t summary_dim,
                                                  uint64_t n_threads);

// Checks shared with the scatter: at least 34 fields, then (when asked) the summary width, then a day.
Status check_expansion_cube(const MinuteCube& cube, const uint64_t* summary_dim);

}  // namespace qv::theme
