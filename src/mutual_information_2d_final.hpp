// Row-wise mutual information, as the fixed variant, with a negative row estimate replaced by 0.
#pragma once

#include <cstdint>
#include <vector>

#include "mutual_information_2d.hpp"

namespace qv::mutual_information_2d_final {

inline constexpr qv::mutual_information_2d::RowRule kRule{qv::mutual_information_2d::Distance::Chebyshev,
                                                          qv::mutual_information_2d::HalfWidth::ShrinkThenFloor, true};

Result<std::vector<double>> mutual_information_2d_knn_final(View2<double> a, View2<double> b, std::uint64_t k);

}  // namespace qv::mutual_information_2d_final
