// At every minute, rank the stocks by one matrix, pick a rank range, and summarise each stock's
// windowed correlations with the picked stocks over another matrix (mean, mean of the top_n largest,
// skewness).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::topk_corr {

inline constexpr const char* kShapeMismatch = "select_matrix和corr_matrix的shape必须相同";
inline constexpr const char* kBadRange = "需要rank_start < rank_end，且window必须>=2";
inline constexpr const char* kTopNZero = "top_n必须大于0";

struct TopkCorr {
    // Each (n_minutes x n_stocks), row-major, NaN where the statistic is undefined.
    std::vector<double> mean;
    std::vector<double> top_n_mean;
    std::vector<double> skew;
};

Result<TopkCorr> topk_corr_matrix(const View2<double>& select_matrix, const View2<double>& corr_matrix,
                                  uint64_t rank_start, uint64_t rank_end, uint64_t window, uint64_t top_n,
                                  bool select_largest);

}  // namespace qv::topk_corr
