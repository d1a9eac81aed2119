// Bid-ask coupling of ten-level volume changes: log-determinant of the block-diagonal covariance
// minus that of the full 20 x 20 covariance of the last `window` log-volume changes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::ghost_market_maker {

std::vector<double> calculate_eigenvalues(const std::vector<double>& m, size_t n);
Result<double> calculate_log_determinant(const std::vector<double>& m, size_t n);
Result<double> calculate_factor_from_matrix(const std::vector<double>& m);  // 20 x 20
Result<double> calculate_ghost_market_maker_factor(View2<double> volumes, uint64_t window);

}  // namespace qv::ghost_market_maker
