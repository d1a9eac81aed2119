// The factor block of one parameter combination, from the stored day clusterings of its k.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "theme_cluster_factors/matrix.hpp"
#include "theme_cluster_factors_batch/cached_clustering.hpp"

namespace qv::theme {

// n_stocks x (16 + 2m) values, stock-major, m the first micro-metric matrix's column count (0 when none).
// Only the first n_days clusterings, the last day's features and the last two days' micro metrics are read.
Result<std::vector<double>> compute_single_factor_set(std::span<const CachedDayResult> days,
                                                      const std::vector<Matrix>& features,
                                                      const std::vector<Matrix>& micro, size_t n_stocks,
                                                      double threshold, size_t n_days, std::string_view align_method,
                                                      std::string_view distance_metric, uint64_t lookback);

}  // namespace qv::theme
