// Trade records: the 22 indicators for every trade against the other trades of its run of equal volume
// (consecutive in the caller's order).
#pragma once

#include "order_records_ultra_sorted.hpp"

namespace qv::trade_records {

// The first 22 order column names.
std::vector<std::string> get_trade_column_names();

// (n, 22) row-major values, one row per trade.
Result<std::vector<double>> trade_records(std::span<const double> volume, std::span<const double> exchtime,
                                          std::span<const double> price, std::span<const int32_t> flag,
                                          uint64_t min_count, std::string_view use_flag);

}  // namespace qv::trade_records
