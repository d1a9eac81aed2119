// Dynamic-time-warping distances (absolute-difference cost, unnormalised) and the rolling DTW against a template.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"
#include "time_series/clock.hpp"

namespace qv::time_series {

inline constexpr const char* kDtwTimeout = "DTW距离计算超时";
inline constexpr const char* kFastDtwTimeout = "快速DTW距离计算超时";
inline constexpr const char* kSuperDtwTimeout = "超级DTW距离计算超时";
inline constexpr const char* kRollingLengthMismatch = "son和exchtime长度必须相同";

// A distance, or this module's time-out.
struct DtwOutcome {
    double value = 0.0;
    std::optional<TimeoutError> timeout;
    bool ok() const { return !timeout.has_value(); }
};

using Series = std::span<const double>;

// One banded (or unbanded) pass over two rolling rows, with the border sums of the fast variant.
DtwOutcome compute_dtw(Series s1, Series s2, std::optional<uint64_t> radius, const Deadline& deadline);

// The full-table distance: empty/empty is 0, one empty side is +inf.
DtwOutcome dtw_distance(Series s1, Series s2, std::optional<uint64_t> radius, std::optional<double> timeout);

// Two rows; a band that leaves the last cell unreachable is widened to M/4, M/2, M (M = longer length).
DtwOutcome fast_dtw_distance(Series s1, Series s2, std::optional<uint64_t> radius, std::optional<double> timeout);

struct SuperDtwOptions {
    std::optional<uint64_t> radius;
    std::optional<double> timeout;
    bool lower_bound_pruning = true;
    std::optional<double> early_termination_threshold;
};
// Shorter series on the rows; +inf as soon as the end-point bound or a row minimum exceeds the threshold.
DtwOutcome super_dtw_distance(Series s1, Series s2, const SuperDtwOptions& opt);

// Per row k: fast DTW (1 s limit, NaN on expiry) between the standardised values of the rows i <= k with
// exchtime[k] - minute_back minutes < exchtime[i] <= exchtime[k] and the standardised template. Runs on a
// private pool of 10 threads.
Result<std::vector<double>> rolling_dtw_distance(View1<double> son, View1<double> dragon, View1<double> exchtime,
                                                 double minute_back);

}  // namespace qv::time_series
