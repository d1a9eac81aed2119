// Statistics of the values that fall within a time window after (forward) or before (backward)
// each point of an irregular time series.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qv::pandas_ext {

enum class WindowStat {
    Mean, Sum, Max, Min, Last, First, Std, Median, Count, Rank, Skew, TrendTime, TrendOneton
};

inline constexpr const char* kUnsupportedStat = "不支持的统计类型: ";

// "first" exists only for backward windows.
std::optional<WindowStat> parse_window_stat(std::string_view name, bool backward);

// One validated computation cut into blocks of rows that can be computed independently, in any
// order and on any thread, each writing only its own rows of `out` (rows() values).
class WindowStatJob {
public:
    // Rows per block. Fixed, not derived from the thread count: where a block starts decides how its
    // sums are grouped, so a fixed cut keeps every result independent of the machine.
    static constexpr size_t kRowsPerBlock = size_t(1) << 15;

    static Result<WindowStatJob> plan(std::span<const double> times, std::span<const double> values,
                                      double window, std::string_view stat_type, bool include_current,
                                      bool backward);
    size_t rows() const { return times_.size(); }
    size_t blocks() const;
    std::pair<size_t, size_t> block_rows(size_t b) const;
    void run_block(size_t b, double* out) const;

private:
    std::span<const double> times_, values_;
    double window_ = 0.0;
    WindowStat stat_ = WindowStat::Count;
    bool include_current_ = false;
    bool backward_ = false;
};

// Forward window of row i: rows j >= i with times[j] - times[i] <= window (row i left out when
// include_current is false, except for "rank" and "trend_oneton"). NaN marks an undefined value.
// times must be non-decreasing; values needs at least as many elements as times.
Result<std::vector<double>> rolling_window_stat(std::span<const double> times,
                                                std::span<const double> values, double window,
                                                std::string_view stat_type,
                                                bool include_current);

// Backward window of row i: rows j <= i with times[i] - window <= times[j].
Result<std::vector<double>> rolling_window_stat_backward(std::span<const double> times,
                                                         std::span<const double> values,
                                                         double window,
                                                         std::string_view stat_type,
                                                         bool include_current);

// std::pow(m, 1.5) for m > 0, bit for bit, mostly without calling pow.
double pow_three_halves(double m);

// num[j] / std::pow(m2[j], 1.5), bit for bit, in place wherever m2[j] > 0; other entries are left
// alone. The skew kernels' last step, four rows at a time where the CPU allows (and allow_vector:
// false takes the one-row path every CPU runs).
void skew_from_moments(double* num, const double* m2, size_t count, bool allow_vector = true);

}  // namespace qv::pandas_ext
