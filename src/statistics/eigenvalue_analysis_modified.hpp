// Eigenvalues of modified difference matrices, one per column of an (m x n) matrix: D[i][j] = c[i] - c[j]
// above the diagonal and |c[i] - c[j]| below it. The exact version decomposes every column; the _ultra
// version bounds the work per column by the row count and counts each column's outcome.
#pragma once

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::statistics {

// Column failure texts of the _ultra version (never shown to Python; they pick the counter).
inline constexpr const char* kTooLarge = "矩阵过大，跳过计算";
inline constexpr const char* kNanInf = "数据包含NaN或无穷大值";
inline constexpr const char* kTimedOut = "特征值计算被中断（超时）";
inline constexpr const char* kUnstable = "矩阵元素过大，数值不稳定";
inline constexpr const char* kNotConverged = "特征值迭代未收敛";

// Outcome counters of one _ultra call; every column lands in exactly one of them.
struct FilterStats {
    std::mutex mutex;
    uint64_t nan_inf_count = 0;
    uint64_t timeout_or_skip_count = 0;
    uint64_t other_error_count = 0;
    uint64_t success_count = 0;
};

// Empty matrices are refused with "输入矩阵不能为空，得到形状(m, n)".
Result<std::vector<double>> matrix_eigenvalue_analysis_modified(const View2<double>& matrix);
Result<std::vector<double>> matrix_eigenvalue_analysis_modified_ultra(const View2<double>& matrix, bool print_stats);

// The statistics report of an _ultra call over `columns` columns.
std::string filter_stats_report(const FilterStats& stats, size_t columns);

// Reported value of an eigenvalue: its real part when it is (numerically) real, else its modulus; 0.0
// when that is not finite or not below 1e15.
double reported_value(std::complex<double> ev);

// One column of the _ultra version: m values, or a failure whose text names the reason. Increments
// exactly one counter of `stats`.
Result<std::vector<double>> compute_modified_eigenvalues_with_stats(const double* column, size_t m,
                                                                     const std::shared_ptr<FilterStats>& stats);

// The exact path: Francis QR steps on the transposed modified matrix, at most 500 steps, under a
// timer of `budget` that always runs to its end.
Result<std::vector<std::complex<double>>> compute_eigenvalues_with_timeout(
    const double* column, size_t m, std::chrono::milliseconds budget = std::chrono::milliseconds(500));

// The m eigenvalues of a row-major m x m quasi-upper-triangular matrix: 1 x 1 blocks where the
// sub-diagonal entry is below 1e-12, 2 x 2 blocks elsewhere.
std::vector<std::complex<double>> extract_eigenvalues_from_quasi_triangular(const double* a, size_t m);

}  // namespace qv::statistics
