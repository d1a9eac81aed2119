// Quantile-portfolio backtest of a block of factors against one panel of daily returns, with a
// per-period rank IC: ten metrics per factor and the IC series.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::tail_v2 {

inline constexpr size_t kBacktestMetrics = 10;

struct BacktestResult {
    std::vector<double> metrics;  // F x 10, row-major
    std::vector<double> ic;       // P x F, row-major
    size_t periods = 0;
};

template <class T>
Result<BacktestResult> backtest_block(View3<T> factor_block, View2<T> ret, View2<T> ret_sum, View2<T> restrict_,
                                      View1<T> index_ret, uint64_t gap, uint64_t portf_num);

// The metric helpers, shared with the screening pipeline's legacy backtest.
double finite_mean(const std::vector<double>& x);   // mean of the non-NaN entries, NaN when none
double annual_sharpe(const std::vector<double>& x); // mean / population sd * sqrt(250), NaN when degenerate
double cumulative_max_drawdown(const std::vector<double>& x);

}  // namespace qv::tail_v2
