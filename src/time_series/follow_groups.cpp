/*
 * Finds repeats of a trade among the rows that follow it within time_window seconds. A row repeats
 * another when their prices and volumes match within kSameTolerance and, if flags are given, their
 * flags are equal. Each public function first validates lengths, converts times to seconds, then
 * scans forward from every row until it reaches a row more than the window later.
 * mark_follow_groups numbers the groups; the two sum functions add matching volumes per row.
 */
#include "time_series/follow_groups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "time_series/clock.hpp"
#include "time_series/tick_inputs.hpp"

namespace qv::time_series {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kCheckEvery = 100;

// Any comparison that involves NaN, or inf minus inf, is false, so a row with a non-finite price
// or volume never matches anything, not even itself.
inline bool same(double a, double b) { return std::fabs(a - b) < kSameTolerance; }

// Each array is checked against the time count n; every loop below reads only indices below n.
Status check_lengths(const FollowInput& in) {
    const size_t n = in.times.size;
    QV_TRY_STATUS(require_covers_times("prices", in.prices.size, n));
    QV_TRY_STATUS(require_covers_times("volumes", in.volumes.size, n));
    if (in.flags) QV_TRY_STATUS(require_covers_times("flags", in.flags->size, n));
    return ok();
}

// Whether a distinct volume in `sorted` lies within the tolerance of v: only the nearest value on either side
// can be the closest.
bool near_any(const std::vector<double>& sorted, double v) {
    // lower_bound returns the first value >= v, so the nearest value below v is the one just
    // before it. Example: with {100, 200} and v = 200 + 5e-11, it is end() and *(it-1) = 200
    // matches.
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), v);
    if (it != sorted.end() && same(*it, v)) return true;
    return it != sorted.begin() && same(*(it - 1), v);
}

}  // namespace

// Worked example: times 0, 0.05, 0.08, 0.5, 0.55 s with equal prices and volumes. Row 0 opens
// group 1 and marks rows 0 to 2; row 3 is 0.5 s later and stops the scan. Row 3 then opens group 2
// for rows 3 and 4, giving [1,1,1,2,2].
Result<std::vector<int32_t>> mark_follow_groups(const FollowInput& in) {
    QV_TRY_STATUS(check_lengths(in));
    const size_t n = in.times.size;
    const auto s = to_seconds(in.times);
    std::vector<int32_t> ids(n, 0);
    int32_t counter = 0;
    for (size_t i = 0; i < n; ++i) {
        if (ids[i] != 0) continue;
        bool opened = false;
        for (size_t k = i; k < n; ++k) {
            // A NaN time difference is not greater than the window, so it does not stop the scan.
            if (k > i && s[k] - s[i] > in.time_window) break;
            const bool match = same(in.prices[k], in.prices[i]) && same(in.volumes[k], in.volumes[i]) &&
                               (!in.flags || (*in.flags)[k] == (*in.flags)[i]);
            if (!match) continue;
            // The counter advances only when row i matches itself, so a row with a non-finite
            // price or volume keeps id 0 and uses no number.
            if (!opened) {
                ++counter;
                opened = true;
            }
            ids[k] = counter;
        }
    }
    return ids;
}

Result<std::vector<double>> find_follow_volume_sum_same_price(const FollowInput& in, const FollowSumOptions& opt) {
    QV_TRY_STATUS(check_lengths(in));
    const size_t n = in.times.size;
    const Deadline dl{Stopwatch{}, opt.timeout_seconds};
    const auto s = to_seconds(in.times);
    std::vector<double> out(n, kNaN);
    // Checks the clock only every kCheckEvery rows, and only when a limit was given.
    const auto expired_at = [&](size_t i) { return dl.active() && i % kCheckEvery == 0 && dl.expired(); };
    for (size_t i = 0; i < n; ++i) {
        if (expired_at(i)) return std::vector<double>(n, kNaN);
        // The last row has no later rows, so it keeps NaN.
        if (i + 1 == n) break;
        const double vi = in.volumes[i], pi = in.prices[i];
        double sum = vi;
        bool matched = false;
        for (size_t k = i + 1; k < n && !(s[k] - s[i] > in.time_window); ++k)
            if (same(in.volumes[k], vi) && (!opt.check_price || same(in.prices[k], pi))) {
                sum += in.volumes[k];
                matched = true;
            }
        // A row without any repeat keeps NaN rather than its own volume.
        if (matched) out[i] = sum;
    }
    // A deadline that passed after the last periodic check still turns the whole result into NaN.
    if (dl.expired()) return std::vector<double>(n, kNaN);

    if (opt.filter_ratio > 0.0) {
        std::map<double, size_t> counts;  // exact equality; only finite volumes can have a sum
        for (size_t i = 0; i < n; ++i)
            if (!std::isnan(out[i])) ++counts[in.volumes[i]];
        const size_t distinct = counts.size();
        // Rows are stably sorted by count, so volumes with equal counts keep ascending value order
        // and the smaller value is masked first.
        std::vector<std::pair<double, size_t>> listed(counts.begin(), counts.end());  // ascending by value
        std::stable_sort(listed.begin(), listed.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        // Example: 7 distinct volumes with ratio 0.1 gives ceil(0.7) = 1 masked volume; ratio 0.5
        // gives ceil(3.5) = 4; a ratio of 1 or more masks all 7.
        const double want = std::ceil(opt.filter_ratio * static_cast<double>(distinct));
        size_t m = want >= static_cast<double>(distinct) ? distinct : static_cast<size_t>(want);
        if (distinct > 0) m = std::max<size_t>(m, 1);
        std::vector<double> masked;
        for (size_t q = 0; q < m; ++q) masked.push_back(listed[q].first);
        std::sort(masked.begin(), masked.end());
        for (size_t i = 0; i < n; ++i) {
            if (expired_at(i)) return std::vector<double>(n, kNaN);
            // Masking is done by tolerance, so it also blanks rows that have no sum of their own.
            if (near_any(masked, in.volumes[i])) out[i] = kNaN;
        }
    }
    return out;
}

Result<std::vector<double>> find_follow_volume_sum_same_price_and_flag(const FollowInput& in) {
    QV_TRY_STATUS(check_lengths(in));
    const size_t n = in.times.size;
    const auto s = to_seconds(in.times);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double vi = in.volumes[i], pi = in.prices[i];
        // Without flags every row gets flag 0 and the flag test is skipped, so only price and
        // volume count.
        const int64_t fi = in.flags ? (*in.flags)[i] : 0;
        double sum = vi;
        for (size_t k = i + 1; k < n && !(s[k] - s[i] > in.time_window); ++k)
            if (same(in.prices[k], pi) && same(in.volumes[k], vi) && (!in.flags || (*in.flags)[k] == fi))
                sum += in.volumes[k];
        // Unlike the same-price variant, a row without repeats, and the last row, get their own
        // volume instead of NaN.
        out[i] = sum;
    }
    return out;
}

}  // namespace qv::time_series
