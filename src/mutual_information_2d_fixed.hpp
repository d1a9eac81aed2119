// Row-wise mutual information, maximum-norm estimator with the marginal half-width max(d_k - 1e-12, 1e-10).
#pragma once

#include <cstdint>
#include <vector>

#include "mutual_information_2d.hpp"

namespace qv::mutual_information_2d_fixed {

inline constexpr qv::mutual_information_2d::RowRule kRule{qv::mutual_information_2d::Distance::Chebyshev,
                                                          qv::mutual_information_2d::HalfWidth::ShrinkThenFloor, false};

Result<std::vector<double>> mutual_information_2d_knn_fixed(View2<double> a, View2<double> b, std::uint64_t k);

}  // namespace qv::mutual_information_2d_fixed
