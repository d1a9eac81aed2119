// Order records, version 3: whole-nanosecond times and at most 50 neighbours per order, taken by an
// alternating walk outwards from the order's place in its group's time order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "order_records_ultra_sorted.hpp"

namespace qv::order_records_v3 {

inline constexpr std::size_t kMaxNeighbours = 50;
inline constexpr order_records::Fractions kGapFractionsV3 = {0.01, 0.02, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};

std::vector<std::string> get_order_column_names_v3();

// Truncation toward zero, NaN to 0, values beyond the range clamped to its ends.
int64_t to_whole_nanoseconds(double x);

// |a - b| without overflow, also for times clamped to the ends of the range.
inline uint64_t gap_ns(int64_t a, int64_t b)
{
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// (n, 27) row-major values, one row per trade.
Result<std::vector<double>> order_records_v3(const order_records::TradeArrays& a, uint64_t min_count,
                                             std::string_view use_flag);

}  // namespace qv::order_records_v3
