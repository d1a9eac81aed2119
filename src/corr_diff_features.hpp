// Contrast of two correlation matrices of the same n stocks: `small_corr` (n x n) and `large_corr`
// ((n*ratio) x (n*ratio)), whose ratio x ratio block (I, J) corresponds to cell (I, J) of small_corr.
// Each block is summarised and compared with its cell; the comparisons give 37 whole-matrix features
// and 16 features per stock, named by their positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::corr_diff {

inline constexpr size_t kMatrixFeatures = 37;
inline constexpr size_t kStockFeatures = 16;

struct Features {
    std::vector<double> matrix;     // kMatrixFeatures values
    std::vector<double> per_stock;  // n x kStockFeatures, row-major
    size_t n = 0;
};

Result<Features> compute_corr_diff_features(const View2<double>& large_corr, const View2<double>& small_corr,
                                            uint64_t ratio);

// Sorts v ascending: an insertion sort for up to 32 values (a NaN stops the values that meet it), a
// comparison sort beyond, which cannot order a NaN: false then, with v unchanged in content.
bool sort_sample(std::vector<double>& v);
// Q(q) of ascending sorted values with linear interpolation (NumPy's default). v must not be empty.
double quantile_sorted(const std::vector<double>& v, double q);
// 95th percentile of a copy of v; nullopt when v is empty or its sort fails.
std::optional<double> percentile(const std::vector<double>& v);
// Per column j of two flat row-major matrices, the population correlation of A[., j] and B[., j]; 0 for
// a column whose variance in either is not positive.
std::vector<double> col_corr_flat(const std::vector<double>& a, const std::vector<double>& b, size_t rows,
                                  size_t cols);

}  // namespace qv::corr_diff
