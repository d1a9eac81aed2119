// Small last-price peaks and troughs near round prices, with the book and the trades around each
// snapshot: 91 per-snapshot columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"

namespace qv::integer_small_peak {

inline constexpr size_t kColumns = 91;

std::vector<double> ewm_mean_adjust_false(const std::vector<double>& v);
std::vector<double> future_extreme(const std::vector<double>& v, size_t horizon, bool is_min);
std::vector<double> centered_rolling_extreme(const std::vector<double>& v, bool is_min);
std::vector<std::string> column_names();

struct Inputs {
    View1<int64_t> trade_time;
    View1<double> trade_price, trade_volume, trade_turnover;
    View1<int32_t> trade_flag;
    View1<int64_t> market_time;
    View1<double> last;
    View2<double> ask_prc, ask_vol, bid_prc, bid_vol;
};

// (n_snap x 91) row-major.
Result<std::vector<double>> compute(const Inputs& in);

}  // namespace qv::integer_small_peak
