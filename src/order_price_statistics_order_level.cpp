/*
 * Runs the order pipeline and returns only its tables, dropping the sorted order list, so rows
 * follow the orders' (volume, time) sort.
 */
#include "order_price_statistics_order_level.hpp"

namespace qv::order_price_statistics_order_level {

Result<order_price_statistics::PriceTables> order_level_statistics(const order_price_statistics::OrderColumns& c,
                                                                  uint64_t min_count, std::string_view use_flag)
{
    auto r = order_price_statistics::order_price_statistics(c, min_count, use_flag);
    if (!r) return std::move(r).error();
    return std::move(r->tables);
}

}  // namespace qv::order_price_statistics_order_level
