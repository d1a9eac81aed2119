// The n x n matrix of pairwise differences D[i][j] = x[i] - x[j] of a 1-D array.
#pragma once

#include <span>
#include <vector>

#include "common/result.hpp"

namespace qv::difference {

// Row by row, several columns per step.
Result<std::vector<double>> difference_matrix(std::span<const double> x);
// Tile by tile (256 x 256), each tile row by row; the same matrix.
Result<std::vector<double>> difference_matrix_memory_efficient(std::span<const double> x);

}  // namespace qv::difference
