// Transfer entropy from a source x (k steps earlier) to a target y over equal-frequency levels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace qv::time_series {

inline constexpr const char* kLevelsMustBePositive = "c(离散化等级数)必须大于0";

// Level 1..c of every value by stable ascending rank; NaN ranks after every number (ties keep position order).
// Fewer values than levels put everything at level c. c must be positive.
std::vector<double> discretize(std::span<const double> values, uint64_t c);

// NaN positions get level 0; fewer valid values than levels give each valid value its own rank as level.
std::vector<double> discretize_safe(std::span<const double> values, uint64_t c);

// y_ must be at least as long as x_; c = 0 is refused.
Result<double> transfer_entropy(std::span<const double> x, std::span<const double> y, uint64_t k, uint64_t c);

// Positions with NaN in either series are dropped; 0.0 when no more than k positions remain.
Result<double> transfer_entropy_safe(std::span<const double> x, std::span<const double> y, uint64_t k, uint64_t c);

}  // namespace qv::time_series
