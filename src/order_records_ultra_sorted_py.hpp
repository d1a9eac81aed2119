// The order-record wrappers' shared intake and body: arguments in signature order, contiguity, the pipeline,
// the result.
#pragma once

#include <cstdint>
#include <string>

#include "binding/binding.hpp"
#include "order_records_ultra_sorted.hpp"
#include "same_volume_py.hpp"

namespace qv::order_records_py {

// volume, exchtime, price, flag, ask_order, bid_order, min_count=100, use_flag="ignore"[, num_buckets=20]:
// converted in signature order, then tested for contiguity.
struct OrderArgs {
    qv::py::Array<double> volume, exchtime, price;
    qv::py::Array<int32_t> flag;
    qv::py::Array<int64_t> ask, bid;
    uint64_t min_count;
    std::string use_flag;
    uint64_t num_buckets;

    explicit OrderArgs(qv::py::Args& args, bool bucketed)
        : volume(args.array<double>(0, 1)), exchtime(args.array<double>(1, 1)), price(args.array<double>(2, 1)),
          flag(args.array<int32_t>(3, 1)), ask(args.array<int64_t>(4, 1)), bid(args.array<int64_t>(5, 1)),
          min_count(args.get_or<uint64_t>(6, 100)), use_flag(args.get_or<std::string>(7, "ignore")),
          num_buckets(bucketed ? args.get_or<uint64_t>(8, 20) : 0)
    {
        same_volume_py::require_contiguous(volume, exchtime, price, flag, ask, bid);
    }
    order_records::TradeArrays arrays() const
    {
        using same_volume_py::flat;
        return {flat(volume), flat(exchtime), flat(price), flat(flag), flat(ask), flat(bid)};
    }
};

qv::py::Object records(qv::py::Args& args, order_records::RecordVersion v, bool bucketed);

}  // namespace qv::order_records_py
