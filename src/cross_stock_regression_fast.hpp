// Fast and weighted cross-stock regressions: each data stock's design is reduced once to the sums
// of a regression with intercept, from which the residual sum of any model follows in O(p²).
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::cross_stock {

struct StockPrecomputed {
    explicit StockPrecomputed(size_t p);
    // Rows with a non-finite target or regressor are left out of every sum: a missing cell is
    // missing, never 0. `rows` counts the rows that entered.
    void compute_from(const double* X, size_t n, size_t stride, const double* y);
    // Residual sum of squares of (b0, β) over the rows that entered; NaN for a non-finite
    // coefficient.
    double compute_ss_res(const double* beta) const;

    size_t p;
    std::vector<double> xtx, sum_x, xty;
    double sum_y = 0, sum_yy = 0, ss_tot = 0;
    double rows = 0;
};

// Score matrix from fitted coefficients (q + 1 per model) and one record per data stock; `min_rows`
// gates the data stocks (the peak windows need 3 design rows).
std::vector<double> score_matrix(const std::vector<std::vector<double>>& coef,
                                 const std::vector<StockPrecomputed>& rec, const std::vector<size_t>& design_rows,
                                 size_t min_rows);

Result<std::vector<double>> autoreg_38_fast(View2<double> prev, View2<double> today, size_t L,
                                            const View1<double>* weights);
Result<std::vector<double>> crossvar_38_fast(View2<double> y_prev, View2<double> x_prev, View2<double> y_today,
                                             View2<double> x_today, size_t L, const View1<double>* weights);

// Peak windows: per-stock fit ends and prediction starts (clamped).
Result<std::vector<double>> autoreg_peak_38_fast(View2<double> fit, View2<double> pred, View1<int64_t> fit_ends,
                                                 View1<int64_t> pred_starts, size_t L);
Result<std::vector<double>> crossvar_peak_38_fast(View2<double> y_fit, View2<double> x_fit, View2<double> y_pred,
                                                  View2<double> x_pred, View1<int64_t> fit_ends,
                                                  View1<int64_t> pred_starts, size_t L);

struct DensityPeaks {
    std::vector<int64_t> fit_ends, pred_starts;
};
Result<DensityPeaks> find_density_peaks(View2<double> sell, View2<double> buy, uint64_t window, uint64_t min_len);

}  // namespace qv::cross_stock
