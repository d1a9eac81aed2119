// Per-minute statistics of the trades that stay at prices already traded in the previous minute
// that has trades.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::breakthrough {

inline constexpr size_t kColumns = 25;
std::vector<std::string> column_names();
// rows x 25, row-major, rows in ascending minute order.
Result<std::vector<double>> compute_non_breakthrough_stats(View1<int64_t> t, View1<double> v, View1<double> p,
                                                           View1<int64_t> f);

}  // namespace qv::breakthrough
