// Ticks that no later tick within `window` seconds outprices (looking forward only).
#pragma once

#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::time_series {

// One entry per tick of `times` (nanoseconds); an equal or NaN later price does not outprice.
Result<std::vector<bool>> find_local_peaks_within_window(View1<double> times, View1<double> prices, double window);

}  // namespace qv::time_series
