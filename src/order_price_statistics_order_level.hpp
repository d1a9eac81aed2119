// Order-level statistics: the order pipeline's per-order tables, one row per order in sorted order.
#pragma once

#include "order_price_statistics.hpp"

namespace qv::order_price_statistics_order_level {

// Rows follow the orders sorted by (total volume, latest time), both sides together.
Result<order_price_statistics::PriceTables> order_level_statistics(const order_price_statistics::OrderColumns& c,
                                                                  uint64_t min_count, std::string_view use_flag);

}  // namespace qv::order_price_statistics_order_level
