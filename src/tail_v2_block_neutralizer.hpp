// Block neutralisation of factors against style exposures, date by date: each (date, factor)
// cross-section (ranked first by default) is regressed on the date's complete style rows and
// replaced by its residuals. Two rule sets: per-factor normal equations over the participating
// stocks (v2), or one regression operator per date over all complete style rows (legacy).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::tail_v2 {

enum class NeutralizeRules { V2, Legacy };

inline constexpr const char* kShapeMismatch = "style_cube 与 factor_block 的日期轴和股票轴长度必须一致";

// Ordinal ranks 1..m in ascending value order; ties keep their input order (stable).
std::vector<double> rank_valid_values(const std::vector<double>& values);
// Solves A beta = b (A symmetric K x K, row-major): Cholesky, else LU with partial pivoting;
// nullopt when the LU meets an exact zero on its diagonal.
std::optional<std::vector<double>> solve_beta(std::vector<double> A, std::vector<double> b, size_t K);
// (X^T X)^-1 X^T as a K x S row-major matrix; nullopt when S < K or X^T X is exactly singular.
std::optional<std::vector<double>> compute_regression_operator(const std::vector<double>& X, size_t S, size_t K);
// The same operator without the S >= K gate: fails only on an exactly zero pivot, so a
// rank-deficient X^T X that rounding keeps invertible still gives an operator.
std::optional<std::vector<double>> regression_operator_exact(const std::vector<double>& X, size_t S, size_t K);

// Residuals of shape (T, N, F), row-major, NaN where none is formed. Out is double or float.
template <class In, class Out>
Result<std::vector<Out>> neutralize_block(View3<In> style, View3<In> factor, bool rank_before, uint64_t min_valid,
                                          NeutralizeRules rules);

}  // namespace qv::tail_v2
