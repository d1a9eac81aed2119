// Cross-stock lagged regressions: each stock's lagged model is fitted on one period and applied
// to every stock's data of the next; the stock-by-stock matrix of out-of-sample R² is reduced to
// 38 statistics per stock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::cross_stock {

inline constexpr size_t kStats = 38;

// Row-major design of rows a..z of a series (and of a second series for the cross-variable
// model): row r targets row t = a + L + r; column k holds lag k + 1 of the first series, column
// L + k lag k + 1 of the second. Empty when the window holds L rows or fewer.
struct Design {
    std::vector<double> X;  // n x p
    std::vector<double> y;  // n
    size_t n = 0, p = 0;
};
Design window_design(View1<double> y, const View1<double>* x, size_t a, size_t z, size_t L);

// (T - L, L) design of a series; its targets are x[L..].
std::vector<double> build_lagged_design(View1<double> x, size_t L);

// OLS with an intercept that never fails: unusable rows skipped, fewer than p + 3 usable rows give
// NaN, a tiny ridge and a pivot floor carry singular systems. Coefficients intercept first, R².
std::pair<std::vector<double>, double> ols_with_intercept_safe(const double* X, size_t n, size_t p, const double* y);

double median(std::vector<double> v);
double weighted_median(std::vector<std::pair<double, double>> v);
struct Moments {
    double mean, sd, skew, kurt;
};
Moments weighted_moments(const std::vector<std::pair<double, double>>& v);

// (38, N) row-major. M is N x N (row = data stock, column = model stock).
std::vector<double> extract_38_stats(View2<double> M, const std::vector<double>& self);
std::vector<double> extract_38_stats_weighted(View2<double> M, const std::vector<double>& self, View1<double> w);

// The plain functions (score matrix in single precision). Shapes are checked: ValueError.
Result<std::vector<double>> autoreg_38(View2<double> prev, View2<double> today, size_t L);
Result<std::vector<double>> crossvar_38(View2<double> y_prev, View2<double> x_prev, View2<double> y_today,
                                        View2<double> x_today, size_t L);

// Shape check shared by every cross-stock function: every matrix has the first one's shape.
Status same_shapes(std::initializer_list<View2<double>> ms);

}  // namespace qv::cross_stock
