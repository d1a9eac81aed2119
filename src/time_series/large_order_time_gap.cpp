/*
 * For every trade whose volume reaches the large-quantile threshold, computes the mean absolute
 * time gap in seconds to nearby trades of a chosen class. Volumes are copied and sorted with NaN
 * last so both thresholds can be read by index. Each trade is then tagged as large and as
 * candidate. For each large trade the code walks backwards (unless only_after) and then forwards,
 * keeping up to near_number passing candidates on each side. It sorts the collected gaps and
 * averages the smallest near_number of them. Trades that are not large, and large trades with no
 * gap, stay NaN.
 */
#include "time_series/large_order_time_gap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::time_series {

namespace {

// Float to an index: truncation of an already rounded value, NaN 0, clamped to the int64 range.
int64_t to_index(double x)
{
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// Ascending, NaN after every number, so the order is defined for any input.
bool nan_last_less(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

}  // namespace

Result<std::vector<double>> calculate_large_order_nearby_small_order_time_gap(
    View1<double> volumes, View1<double> exchtimes, std::optional<View1<int64_t>> flags, const TimeGapOptions& opt)
{
    const size_t n = volumes.size;
    // An empty volumes array returns an empty list before any length check is made.
    if (n == 0) return std::vector<double>{};
    if (exchtimes.size != n) return value_error(kGapTimesLength);
    if (flags && flags->size != n) return value_error(kGapFlagsLength);
    // A negative quantile would point before the first sorted volume.
    if (opt.large_quantile < 0.0 || opt.small_quantile < 0.0) return value_error(kGapNegativeQuantile);

    // `secs` holds the nanosecond times converted to seconds; `sorted` is a copy used only to find
    // the thresholds.
    std::vector<double> secs(n), sorted(n);
    for (size_t i = 0; i < n; ++i) {
        secs[i] = exchtimes[i] / 1e9;
        sorted[i] = volumes[i];
    }
    std::stable_sort(sorted.begin(), sorted.end(), nan_last_less);
    const auto last = static_cast<int64_t>(n) - 1;
    // Example with n = 10: large_quantile 0.9 gives ceil(9) = 9, the largest volume, and 0.95
    // gives ceil(9.5) = 10, which is clamped to 9. small_quantile 0.5 gives floor(5) = 5. Any
    // quantile of 1 or more lands on the last sorted value, which is NaN if any volume is NaN.
    const double large_thr = sorted[static_cast<size_t>(std::min(last, to_index(std::ceil(opt.large_quantile * static_cast<double>(n)))))];
    const double small_thr = sorted[static_cast<size_t>(std::min(last, to_index(std::floor(opt.small_quantile * static_cast<double>(n)))))];

    enum class Kind { Small, Mid, Full };
    // Any order_type other than "mid" or "full" counts as "small".
    const Kind kind = opt.order_type == "mid" ? Kind::Mid : opt.order_type == "full" ? Kind::Full : Kind::Small;
    std::vector<char> large(n), candidate(n);
    for (size_t i = 0; i < n; ++i) {
        const double v = volumes[i];
        // A NaN volume fails `>=`, so it is never large. If the threshold itself is NaN, no trade
        // is large and the whole output stays NaN.
        large[i] = v >= large_thr;
        // large_to_large takes precedence over order_type. Trade i never compares with itself,
        // because both scans skip index i.
        if (opt.large_to_large)
            candidate[i] = large[i];
        else if (kind == Kind::Mid)
            candidate[i] = small_thr < v && v < large_thr;
        else if (kind == Kind::Full)
            candidate[i] = v < large_thr;
        else
            candidate[i] = v <= small_thr;
    }
    // When flags are absent every flag reads as 0. "same" then accepts every candidate and "diff"
    // rejects every candidate.
    auto flag = [&](size_t i) { return flags ? (*flags)[i] : int64_t{0}; };
    const bool same = opt.flag_filter == "same", diff = opt.flag_filter == "diff";

    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    // At least one candidate is gathered on each side, even when near_number is 0 or negative.
    const auto cap = static_cast<uint64_t>(opt.near_number > 1 ? opt.near_number : 1);
    // With near_number 0, `c` becomes 0 and the output stays NaN.
    const auto wanted = static_cast<uint64_t>(opt.near_number);  // negative reads as "all collected"
    std::vector<double> gaps;
    for (size_t i = 0; i < n; ++i) {
        if (!large[i]) continue;
        const int64_t fi = flag(i);
        auto passes = [&](size_t k) {
            if (!candidate[k]) return false;
            if (same && flag(k) != fi) return false;
            if (diff && flag(k) == fi) return false;
            // Gaps are compared exactly in seconds, so only identical timestamps are excluded.
            if (opt.exclude_same_time && secs[i] - secs[k] == 0.0) return false;
            return true;
        };
        gaps.clear();
        if (!opt.only_after) {
            uint64_t got = 0;
            // `k-- > 0` visits i-1 down to 0 and stops after index 0 without wrapping around.
            for (size_t k = i; k-- > 0 && got < cap;)
                if (passes(k)) {
                    gaps.push_back(std::fabs(secs[i] - secs[k]));
                    ++got;
                }
        }
        // The forward scan always runs, whatever only_after says.
        uint64_t got = 0;
        for (size_t k = i + 1; k < n && got < cap; ++k)
            if (passes(k)) {
                gaps.push_back(std::fabs(secs[k] - secs[i]));
                ++got;
            }
        if (gaps.empty()) continue;
        // The gaps from both sides are merged before averaging. Example with near_number 2:
        // backward gaps 1 and 5, forward gaps 2 and 3, sorted to 1, 2, 3, 5, give a mean of 1.5.
        std::sort(gaps.begin(), gaps.end(), nan_last_less);
        const size_t c = static_cast<size_t>(std::min<uint64_t>(gaps.size(), wanted));
        if (c == 0) continue;
        double sum = -0.0;
        for (size_t k = 0; k < c; ++k) sum += gaps[k];
        out[i] = sum / static_cast<double>(c);
    }
    return out;
}

}  // namespace qv::time_series
