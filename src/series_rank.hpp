// Rank of one float64 series in the manner of a one-column data-frame rank: five tie
// methods, either order, and NaN kept, ranked first or ranked last.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::series_rank {

// An unknown method or na_option is a ValueError "不支持的method: ..." / "不支持的na_option: ..."
// listing the accepted values; an empty series returns at once without looking at either.
qv::Result<std::vector<double>> pandas_series_rank(qv::View1<double> data, const std::string& method,
                                                   bool ascending, const std::string& na_option);

}  // namespace qv::series_rank
