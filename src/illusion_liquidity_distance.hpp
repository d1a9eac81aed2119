// Mahalanobis-type distances of each trade's (relative price, log volume, log gap) vector from its
// recent window, full covariance against variances alone, plain and skew-adjusted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::illusion {

inline constexpr size_t kColumns = 32;
std::vector<std::string> column_names();

struct ComboResult {
    std::vector<double> s[8];  // factor_m2, full_m2, factor_m3, full_m3 and their logarithms
};
ComboResult compute_combo(const std::vector<double>& x, const std::vector<double>& lv, const std::vector<double>& lt,
                          uint64_t w, bool standardised);

// rows x 32, row-major.
Result<std::vector<double>> illusion_liquidity_distance_factors(View1<double> price, View1<double> volume,
                                                                View1<double> turnover, View1<int64_t> ts,
                                                                uint64_t w);

}  // namespace qv::illusion
