// The order-record wrappers' shared intake and body: arguments in signature order, contiguity, the pipeline,
// the result.
#pragma once

#include <cstdint>
#include <string>

#include "binding/binding.hpp"
#include "order_records_ultra_sorted.hpp"
#include "same_volume_py.hpp"

namespace qv::order_records_py {

// volume, exchtime (float64), price, flag, ask_order, bid_order, min_count=100, use_flag="ignore"[, num_buckets=20].
using OrderArgs = same_volume_py::OrderIntake<double>;

inline OrderArgs order_args(qv::py::Args& args, bool bucketed) { return OrderArgs(args, bucketed, 100, "ignore"); }

inline order_records::TradeArrays arrays(const OrderArgs& a)
{
    using same_volume_py::flat;
    return {flat(a.volume), flat(a.exchtime), flat(a.price), flat(a.flag), flat(a.ask), flat(a.bid)};
}

qv::py::Object records(qv::py::Args& args, order_records::RecordVersion v, bool bucketed);

}  // namespace qv::order_records_py
