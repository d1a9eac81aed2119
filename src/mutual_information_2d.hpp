// Row-wise mutual information (nats): for every row i of a and b, the KSG estimate (first algorithm) of the
// pairs (a[i, j], b[i, j]) whose two values are finite. The variants differ only in the neighbour distance,
// the half-width of the marginal windows and whether a negative estimate is kept: a `RowRule` each.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::mutual_information_2d {

inline constexpr const char* kRowsMessage = "a and b must have the same number of rows";
inline constexpr const char* kEmptyMessage = "arrays must not be empty";
inline constexpr const char* kKPositiveMessage = "k must be positive";

enum class Distance { Euclidean, Chebyshev };
enum class HalfWidth {
    FloorRadiusThenShrink,  // max(max(d_k, 1e-10) - 1e-12, 0)
    ShrinkThenFloor,        // max(d_k - 1e-12, 1e-10)
};

struct RowRule {
    Distance distance;
    HalfWidth half_width;
    bool clamp_negative;  // a negative row estimate becomes 0
};

inline constexpr RowRule kEuclideanRule{Distance::Euclidean, HalfWidth::FloorRadiusThenShrink, false};
inline constexpr RowRule kChebyshevRule{Distance::Chebyshev, HalfWidth::FloorRadiusThenShrink, false};

// One value per row; NaN for a row without columns, with different column counts, or with no more usable
// pairs than k.
Result<std::vector<double>> row_mutual_information(View2<double> a, View2<double> b, std::uint64_t k,
                                                   const RowRule& rule);

Result<std::vector<double>> mutual_information_2d_knn(View2<double> a, View2<double> b, std::uint64_t k);
Result<std::vector<double>> mutual_information_2d_knn_chebyshev(View2<double> a, View2<double> b, std::uint64_t k);

}  // namespace qv::mutual_information_2d
