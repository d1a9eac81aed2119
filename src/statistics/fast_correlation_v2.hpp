// Second version of the correlation matrix: compensated means, row-order sums for pairs of complete
// columns and chunks of 1024 shared rows otherwise. Same checks, messages and NaN rules as the first.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "statistics/fast_correlation.hpp"

namespace qv::statistics {

inline constexpr pearson::Rule kFastCorrelationV2Rule{pearson::MeanSum::Kahan, 0, 1024};

Result<std::vector<double>> fast_correlation_matrix_v2(const View2<double>& data, std::string_view method,
                                                       size_t min_periods, size_t max_workers);

}  // namespace qv::statistics
