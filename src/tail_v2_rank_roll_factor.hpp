// Rank-and-roll transform of a factor block (dates x stocks, float32): per-date average ranks,
// then for each window the trailing rolling mean, maximum, minimum and standard deviation of
// each stock's ranks. Layers: 1 + 4 * windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::tail_v2 {

inline constexpr const char* kZeroWindow = "window 必须大于 0";

// Average ranks (1-based) of one row's non-NaN values, NaN elsewhere.
std::vector<float> rank_average_row(const float* row, size_t n);

// Stacked result (T, N, 1 + 4W), C-contiguous. `data` is row-major T x N.
Result<std::vector<float>> rank_roll_block_f32_with_parallel(const float* data, size_t T, size_t N,
                                                             const std::vector<uint64_t>& windows, bool parallel);

}  // namespace qv::tail_v2
