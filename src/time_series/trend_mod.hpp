// Trend of a series: the Pearson correlation of its values with their positions 1..n.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::time_series::trend_mod {

inline constexpr const char* kBadAxis = "axis must be 0 or 1";

// Non-finite values are skipped but keep their position number; fewer than 2 finite values or a zero
// dispersion give 0.0.
double calculate_trend_1d(std::span<const double> values);

// One pass of running sums (no skipping: a NaN anywhere gives NaN).
double trend_fast(View1<double> values);

// Axis 0: one trend per column; axis 1: one per row.
Result<std::vector<double>> trend_2d(View2<double> arr, int32_t axis);

}  // namespace qv::time_series::trend_mod
