// Volume peaks of a stock-day and 17 statistics of the smaller trades near each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::trade_peak {

std::vector<std::string> get_feature_names();
double calculate_trend(const std::vector<double>& x);

// rows x 17, row-major, one row per peak in input order.
Result<std::vector<double>> trade_peak_analysis(View1<int64_t> t, View1<double> v, View1<int32_t> f, double top1,
                                                double top2, double window_s, bool flag_different, bool with_forth);

}  // namespace qv::trade_peak
