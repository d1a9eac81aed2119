/*
 * Decides once per series whether epoch timestamps are milliseconds or nanoseconds, and returns
 * them as nanoseconds. Millisecond series are scaled by one million, and a series is refused when
 * any scaled value overflows int64.
 */
#include "agent_simulator/types.hpp"

#include <algorithm>

namespace qv::agent_simulator {

namespace {
const char* const kMsgNeitherUnit =
    "时间戳既不是毫秒也不是纳秒：按毫秒换算为纳秒后超出 int64 范围";
}

Result<std::vector<int64_t>> normalize_timestamps_to_ns(std::span<const int64_t> ts) {
    const size_t n = ts.size();
    std::vector<int64_t> out(ts.begin(), ts.end());
    if (n == 0) return out;
    bool millis = true;
    // A single timestamp has no step and no range, so it is treated as milliseconds.
    if (n > 1) {
        int64_t min_step = std::numeric_limits<int64_t>::max();
        // Only the first kUnitRuleDiffs steps are scanned, and repeats and decreases are skipped.
        // With no positive step, min_step stays at INT64_MAX, which marks the series as
        // nanoseconds.
        const size_t diffs = std::min(n - 1, kUnitRuleDiffs);
        for (size_t k = 0; k < diffs; ++k) {
            const int64_t d = sat_sub(ts[k + 1], ts[k]);
            if (d > 0) min_step = std::min(min_step, d);
        }
        const auto [lo, hi] = std::minmax_element(ts.begin(), ts.end());
        const int64_t range = sat_sub(*hi, *lo);
        // For example, times 1'700'000'000'000 and 1'700'000'000'500 have step 500 and range 500,
        // so they are milliseconds. A smallest step of 1'000'000 or more, or a range above
        // 99'999'999'999, means nanoseconds.
        millis = !(range > kNsRangeAbove || min_step > kNsStepAbove);
    }
    if (!millis) return out;
    for (auto& v : out) {
        int64_t r;
        if (__builtin_mul_overflow(v, int64_t{1'000'000}, &r)) return value_error(kMsgNeitherUnit);
        v = r;
    }
    return out;
}

}  // namespace qv::agent_simulator
