// Mutual information (nats) of two equally long series by the Kraskov-Stoegbauer-Grassberger estimator,
// first algorithm: I = psi(k) + psi(n) - <psi(n_x + 1) + psi(n_y + 1)>.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace qv::mutual_information {

inline constexpr const char* kLengthMessage = "x and y must have the same length";
inline constexpr const char* kKTooLargeMessage = "k must be less than the length of the arrays";
inline constexpr const char* kKPositiveMessage = "k must be positive";
inline constexpr const char* kFiniteMessage = "x and y must not contain NaN or infinity";

// Radii below this are raised to it.
inline constexpr double kMinRadius = 1e-10;

// Euclidean neighbour radius; marginal neighbours counted in the closed window [v - eps, v + eps],
// the point itself included.
Result<double> mutual_information_knn(std::span<const double> x, std::span<const double> y, std::uint64_t k);
// Maximum-norm neighbour radius; marginal neighbours counted strictly closer than eps, plus one.
Result<double> mutual_information_knn_chebyshev(std::span<const double> x, std::span<const double> y,
                                                std::uint64_t k);

}  // namespace qv::mutual_information
