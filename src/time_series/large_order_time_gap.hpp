// For every large trade of a stock-day, the mean time gap in seconds to its nearest trades of a chosen
// smaller class (NaN for every other trade).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::time_series {

inline constexpr const char* kGapTimesLength = "volumes和exchtimes的长度必须一致";
inline constexpr const char* kGapFlagsLength = "flags的长度必须与volumes和exchtimes一致";
inline constexpr const char* kGapNegativeQuantile = "large_quantile和small_quantile不能为负数";

struct TimeGapOptions {
    double large_quantile = 0.0;
    double small_quantile = 0.0;
    int64_t near_number = 0;
    bool exclude_same_time = false;
    std::string order_type = "small";  // "small", "mid", "full"; anything else means "small"
    std::string flag_filter = "ignore";  // "same", "diff"; anything else applies no flag test
    bool only_after = false;
    bool large_to_large = false;
};

// `exchtimes` in nanoseconds; `flags` absent means every flag is 0.
Result<std::vector<double>> calculate_large_order_nearby_small_order_time_gap(
    View1<double> volumes, View1<double> exchtimes, std::optional<View1<int64_t>> flags, const TimeGapOptions& opt);

}  // namespace qv::time_series
