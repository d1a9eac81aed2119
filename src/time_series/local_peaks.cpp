/*
 * Marks each tick as a peak unless a later tick within `window` seconds has a strictly higher
 * price. The scan from each tick stops at the first higher price or at the first tick past the
 * window, which relies on ascending times; the worst case is quadratic.
 */
#include "time_series/local_peaks.hpp"

#include "time_series/tick_inputs.hpp"

namespace qv::time_series {

Result<std::vector<bool>> find_local_peaks_within_window(View1<double> times, View1<double> prices, double window) {
    const size_t n = times.size;
    QV_TRY_STATUS(require_covers_times("prices", prices.size, n));
    const auto s = to_seconds(times);
    std::vector<bool> out(n, true);
    for (size_t j = 0; j < n; ++j)
        for (size_t k = j + 1; k < n; ++k) {
            if (s[k] - s[j] > window) break;
            if (prices[k] > prices[j]) {
                out[j] = false;
                break;
            }
        }
    return out;
}

}  // namespace qv::time_series
