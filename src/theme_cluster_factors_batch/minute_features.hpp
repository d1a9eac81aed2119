// The daily feature matrix (12 columns) and micro-metric matrix (8 columns) of one segment of one day,
// derived from the minute cube with this module's own reading of fields 0 to 19.
#pragma once

#include <cstddef>
#include <utility>

#include "theme_cluster_factors/matrix.hpp"
#include "theme_feature_expansion/minute_cube.hpp"

namespace qv::theme {

// Fields read: 0 open, 1 close, 2 amount, 4/5 active buy/sell amount, 6+7 trade count, 8/9 active
// buy/sell volume, 10/11 up/down counts, 12/13 level-1 bid/ask sizes, 14/15 depth, 16/17 vwap pair,
// 18/19 level-1 bid/ask volumes.
inline constexpr size_t kMinuteFeatureFields = 20;

// Mean of the finite values of a field over minutes [start, end); NaN when there is none.
double finite_field_mean(const DayBlock& day, size_t stock, size_t field, size_t start, size_t end);

// Requires start < n_minutes, start <= end <= n_minutes, end >= 1 and n_fields >= 20.
std::pair<Matrix, Matrix> minute_segment_features(const DayBlock& day, size_t start, size_t end);

}  // namespace qv::theme
