// Greedy thinning of candidate factors by the correlation of their IC series: a factor is kept
// when its absolute correlation with every factor kept before it stays below the threshold.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::tail_v2 {

// `ic` is F x P; NaN or infinite entries mark periods without an IC (dropped pairwise).
std::vector<int64_t> select_by_ic_corr_abs(View2<float> ic, float threshold);

}  // namespace qv::tail_v2
