// Order-book affine-centroid feature series (18 per snapshot) and eight summary statistics of a series.
#pragma once

#include <vector>

#include "common/result.hpp"

namespace qv::affine_centroid {

using Book = std::vector<std::vector<double>>;  // [snapshot][level], level 1 first

inline constexpr size_t kFeatures = 18;

// result[feature][snapshot]
qv::Result<std::vector<std::vector<double>>> compute_affine_centroid(const Book& bid_prices, const Book& bid_vols,
                                                                     const Book& ask_prices, const Book& ask_vols);

// [mean, std, abs_mean, pos_ratio, early_mean, early_std, late_mean, late_std], or empty below 5 finite values.
std::vector<double> compute_ts_stats(const std::vector<double>& series);

}  // namespace qv::affine_centroid
