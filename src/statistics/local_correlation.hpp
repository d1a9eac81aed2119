// For each row, the windows later and earlier in the series that correlate most and least
// with the window of prices ending at that row: row gaps and the volume traded in between.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::statistics {

inline constexpr std::size_t kLocalCorrelationColumns = 12;

// Column names of the result, in column order.
const std::array<std::string, kLocalCorrelationColumns>& local_correlation_names();

// n x 12 row-major matrix, NaN where nothing was found.
qv::Result<std::vector<double>> local_correlation(qv::View1<double> prices, qv::View1<double> volumes,
                                                  std::size_t window_size);

}  // namespace qv::statistics
