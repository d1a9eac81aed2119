// First k coefficients of the unnormalised type-II discrete cosine transform, computed
// directly (one cosine per term) so that every coefficient follows one summation order.
#pragma once

#include <cstddef>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::dct_transform {

// Coefficient i = sum over j ascending of x_j * cos((j + 0.5) * pi * i / max(n, 1)); NaN and
// infinite values are skipped term by term; an empty series gives zeros.
std::vector<double> dct_first_k(const double* x, std::size_t n, std::size_t k);

// All values of `flat` (already in row-major order) as one series.
qv::Result<std::vector<double>> dct_1d(const std::vector<double>& flat, std::size_t k);

// (k, m) row-major result whose column c transforms column c of the matrix.
qv::Result<std::vector<double>> dct_2d(qv::View2<double> matrix, std::size_t k);

}  // namespace qv::dct_transform
