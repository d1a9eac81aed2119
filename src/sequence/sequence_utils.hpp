// Small sequence tools: runs of equal values, correlations inside above/below segments, power iteration and
// the index pair maximising the smaller value times the distance.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::sequence {

inline constexpr const char* kGreeting = "你好, quelvan! 模块导出正常。";
inline constexpr const char* kLengthsDiffer = "输入序列a和b的长度必须相等";
inline constexpr const char* kNotSquare = "输入必须是方阵";

// Run number of every element, from 1; NaN differs from everything, itself included.
std::vector<int32_t> identify_segments(View1<double> arr);

// Pearson correlations of a and b inside the runs (length >= min_length) where a > b (first list) or not (second).
Result<std::pair<std::vector<double>, std::vector<double>>> segment_and_correlate(View1<double> a, View1<double> b,
                                                                                   uint64_t min_length);

// Dominant eigenvalue and its unit vector by at most 30 power steps.
Result<std::pair<double, std::vector<double>>> compute_max_eigenvalue(View2<double> matrix);

// (i, j, min(arr[i], arr[j]) * (j - i)) at its largest, NaN ignored by the minimum.
std::tuple<int64_t, int64_t, double> find_max_range_product(std::span<const double> arr);

}  // namespace qv::sequence
