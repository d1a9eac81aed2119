// The tie rule shared by the row ranks and the series rank: equal values always tie (two infinities too,
// though their difference is NaN); otherwise values closer than 1e-15 tie.
#pragma once

#include <cmath>

namespace qv {

inline constexpr double kRankTieTolerance = 1e-15;

inline bool rank_ties(double a, double b) { return a == b || std::fabs(a - b) < kRankTieTolerance; }

}  // namespace qv
