// Pearson correlation of each column of one square array with the same column of another.
#pragma once

#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::column_correlation {

// Column by column.
Result<std::vector<double>> column_correlation_fast(const View2<double>& a, const View2<double>& b);
// Eight columns at a time, row by row within a group; the same values.
Result<std::vector<double>> column_correlation_batch(const View2<double>& a, const View2<double>& b);

}  // namespace qv::column_correlation
