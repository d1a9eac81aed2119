// Series statistics of one table or one series: least squares, rolling dispersion of
// sparse log returns, run lengths and column-wise correlation of two tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/large_buffer.hpp"
#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::statistics {

// Threshold below which means, variances and sums of squares count as zero (2^-52).
inline constexpr double kEpsilon = 2.220446049250313e-16;

// ---- least squares -------------------------------------------------------------------

// Doolittle LU without pivoting, then forward and back substitution. `a` is m x m, row
// major. A zero pivot is not tested: it divides by zero and the infinities or NaN flow
// into the solution, which is what the regression functions report.
std::vector<double> solve_linear_system3(const std::vector<double>& a, const std::vector<double>& b);

// [b0, b1, ..., bk] and, when asked, R^2 as the last element.
qv::Result<std::vector<double>> ols(qv::View2<double> x, qv::View1<double> y, bool calculate_r2);
qv::Result<std::vector<double>> ols_predict(qv::View2<double> x, qv::View1<double> y,
                                            qv::View2<double> x_pred);
// Fit on the rows where neither y nor any regressor is NaN; NaN for the other rows.
qv::Result<std::vector<double>> ols_residuals(qv::View2<double> x, qv::View1<double> y);

// ---- rolling dispersion of sparse log returns -----------------------------------------

enum class Dispersion { Volatility, Cv, Qcv };

// Least number of samples a window needs when the caller gives none.
constexpr std::size_t default_min_periods(Dispersion kind) { return kind == Dispersion::Qcv ? 3 : 2; }

// The window of position i is i-lookback+1 .. i; its samples start at the oldest point and
// step by `interval`. `min_periods` 0 means no minimum. `interval` 0 is refused.
qv::Result<qv::LargeVector<double>> rolling_dispersion(qv::View1<double> p, std::size_t lookback,
                                                   std::size_t interval, std::size_t min_periods,
                                                   Dispersion kind);

// ---- run lengths ----------------------------------------------------------------------

// Length of the longest run ending at each position whose maximum (minimum) is that
// position's value. With allow_equal, equal earlier values stay inside the run.
std::vector<std::int64_t> max_range_loop(const std::vector<double>& s, bool allow_equal);
std::vector<std::int64_t> min_range_loop(const std::vector<double>& s, bool allow_equal);

// ---- column-wise correlation of two tables --------------------------------------------

// Pearson correlation of two equally long columns; NaN for fewer than two complete pairs,
// for a near-constant column, or (without drop_na) for any incomplete row.
double calculate_correlation_optimized(qv::View1<double> x, qv::View1<double> y, bool drop_na);

// Columns paired by position; the result has min(cols1, cols2) values.
qv::Result<std::vector<double>> dataframe_corrwith(qv::View2<double> df1, qv::View2<double> df2,
                                                   std::int32_t axis, bool drop_na);
qv::Result<std::vector<double>> dataframe_corrwith_single_thread(qv::View2<double> df1,
                                                                 qv::View2<double> df2,
                                                                 std::int32_t axis, bool drop_na);

// Number of CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus();

}  // namespace qv::statistics
