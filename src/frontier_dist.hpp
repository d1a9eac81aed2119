// Distance of each block of a return series to the unconstrained mean-variance frontier of all blocks,
// the nearest frontier point found from the KKT conditions (a quartic in the multiplier).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::frontier_dist {

inline constexpr const char* kInputPrefix = "输入参数错误: ";
inline constexpr const char* kFactorPrefix = "线性代数计算失败: ";
inline constexpr const char* kFrontierPrefix = "数值计算错误: ";

struct Result {
    std::vector<int64_t> block_timestamps;
    std::vector<double> distances;
};

qv::Result<Result> distances_to_frontier(View1<double> r, uint64_t group_size, bool drop_last, uint64_t ddof,
                                         double ridge, std::optional<std::vector<int64_t>> timestamps);

}  // namespace qv::frontier_dist
