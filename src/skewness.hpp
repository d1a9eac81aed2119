// Population skewness of every lane (i, j) of an (n, p, m) stack, for i, j < n.
#pragma once

#include <cstddef>
#include <vector>

#include "common/result.hpp"

namespace qv::skewness {

// Standard deviations at or below this give skewness 0.
inline constexpr double kMinStd = 1e-10;

// Strided read-only view of a 3-D float64 array (strides in elements).
struct View3 {
    const double* data = nullptr;
    std::size_t shape[3] = {0, 0, 0};
    std::ptrdiff_t stride[3] = {0, 0, 0};
};

double lane_skew(const double* lane, std::size_t m, std::ptrdiff_t stride);

// (n, n) row-major result; the second axis must hold at least n lanes.
qv::Result<std::vector<double>> skew_numba(const View3& arr);

}  // namespace qv::skewness
