// Retreat-advance episodes, nanosecond version: highs or mirrored lows, merged near-duplicate extremes, and
// three kinds of interval after the extreme ("full", "retreat", "advance").
#pragma once

#include <string>
#include <vector>

#include "time_series/retreat_advance.hpp"

namespace qv::time_series::retreat_advance_v2 {

inline constexpr const char* kBadIntervalMode = "interval_mode 必须是 'full', 'retreat', 或 'advance'";
inline constexpr double kSearchLimitNs = 1.44e13;  // 4 hours
inline constexpr double kHighTolerance = 0.001;    // absolute order-book price match around a high
inline constexpr double kLowTolerance = 0.0015;    // ... around a low

struct Options {
    double volume_percentile = 99.0;
    double time_window_minutes = 1.0;
    double breakthrough_threshold = 0.0;  // percent
    double dedup_time_seconds = 30.0;
    bool find_local_lows = false;
    std::string interval_mode = "full";
};

struct Result9 {
    std::vector<double> process_volume, book_volume, window_volume, buy_ratio, price_count, max_change,
        duration_seconds, start_time, extreme_price;
};

Result<Result9> analyze_retreat_advance_v2(const retreat_advance::Trades& t, const retreat_advance::OrderBook& book,
                                           const Options& opt);

}  // namespace qv::time_series::retreat_advance_v2
