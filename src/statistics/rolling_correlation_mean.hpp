// Per row of a (samples x features) array, the mean or the skewness of the entries of the correlation
// matrix of the columns over a trailing window of rows.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"
#include "statistics/pairwise_pearson.hpp"

namespace qv::statistics {

inline constexpr const char* kWindowZero = "窗口大小必须大于0";
inline constexpr const char* kMinPeriodsZero = "最小周期数必须大于0";

enum class WindowStat { Mean, Skew };

// One value per row; min_periods defaults to window_size.
Result<std::vector<double>> rolling_correlation_stat(const View2<double>& data, size_t window_size,
                                                     std::optional<size_t> min_periods, size_t max_workers,
                                                     WindowStat stat);

inline Result<std::vector<double>> rolling_correlation_mean(const View2<double>& data, size_t window_size,
                                                            std::optional<size_t> min_periods, size_t max_workers) {
    return rolling_correlation_stat(data, window_size, min_periods, max_workers, WindowStat::Mean);
}
inline Result<std::vector<double>> rolling_correlation_skew(const View2<double>& data, size_t window_size,
                                                            std::optional<size_t> min_periods, size_t max_workers) {
    return rolling_correlation_stat(data, window_size, min_periods, max_workers, WindowStat::Skew);
}

// Correlation matrix of the rows [row_begin, row_end) of a row-major matrix (n_features columns) into
// `matrix` (n_features^2, row-major): 1.0 on the diagonal, NaN where a pair has no correlation. False
// (matrix untouched) when the window has fewer than 2 rows or fewer than 2 usable columns.
struct WindowScratch {
    pearson::LaneMatrix x;
    pearson::PairSums sums;
    std::vector<uint8_t> complete;
    std::vector<uint8_t> usable;
};
bool compute_correlation_matrix_fast(const View2<double>& data, size_t row_begin, size_t row_end,
                                     std::vector<double>& matrix, WindowScratch& scratch);

// Statistics drawn from one window matrix (NaN entries skipped).
double correlation_matrix_mean(const std::vector<double>& matrix);
double correlation_matrix_skew(const std::vector<double>& matrix, std::vector<double>& scratch);

}  // namespace qv::statistics
