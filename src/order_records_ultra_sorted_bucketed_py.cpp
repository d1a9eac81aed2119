/*
 * Registers the two bucketed Python entry points. Both pass the arguments to the shared records
 * body with bucketed intake, so num_buckets is read. They differ only in how trades fold into
 * orders: keyed by order number and flag, or by number alone with both sides fed.
 */
#include "order_records_ultra_sorted_bucketed.hpp"
#include "order_records_ultra_sorted_py.hpp"

QV_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed, "", "volume", "exchtime", "price",
            "flag", "ask_order", "bid_order", qv::py::dflt("min_count"), qv::py::dflt("use_flag"),
            qv::py::dflt("num_buckets"))
{
    return qv::order_records_py::records(args, qv::order_records_bucketed::kFlagKeyed, true);
}

QV_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed, "", "volume", "exchtime",
            "price", "flag", "ask_order", "bid_order", qv::py::dflt("min_count"), qv::py::dflt("use_flag"),
            qv::py::dflt("num_buckets"))
{
    return qv::order_records_py::records(args, qv::order_records_bucketed::kTwoSided, true);
}
