// Split and coupling factors of the sliding-window covariance of ten-level bid and ask volume
// changes (23 per window).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::orderbook_cov {

using Mat = std::vector<double>;  // row-major square

std::vector<std::string> get_column_names();
std::optional<double> log_det_cholesky(const Mat& m, size_t n);
std::optional<double> schur_factor(const Mat& m, size_t n, const std::vector<size_t>& p, const std::vector<size_t>& q);

struct Factors {
    std::vector<double> matrix;  // rows x 23
    size_t rows = 0;
    std::vector<std::string> names;
};
Result<Factors> orderbook_volume_cov_factors(View2<double> bid, View2<double> ask, uint64_t w);

}  // namespace qv::orderbook_cov
