// Argument intake and result shape shared by the same-volume price-statistics wrappers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "binding/binding.hpp"
#include "order_price_statistics.hpp"
#include "same_volume_py.hpp"

namespace qv::order_price_statistics_py {

// volume, exchtime, price, flag, min_count=10, use_flag="same"[, num_buckets=20]: converted in signature
// order, then tested for contiguity.
struct TradeArgs {
    qv::py::Array<double> volume;
    qv::py::Array<int64_t> exchtime;
    qv::py::Array<double> price;
    qv::py::Array<int32_t> flag;
    uint64_t min_count;
    std::string use_flag;
    uint64_t num_buckets;

    explicit TradeArgs(qv::py::Args& args, bool bucketed)
        : volume(args.array<double>(0, 1)), exchtime(args.array<int64_t>(1, 1)), price(args.array<double>(2, 1)),
          flag(args.array<int32_t>(3, 1)), min_count(args.get_or<uint64_t>(4, 10)),
          use_flag(args.get_or<std::string>(5, "same")), num_buckets(bucketed ? args.get_or<uint64_t>(6, 20) : 0)
    {
        same_volume_py::require_contiguous(volume, exchtime, price, flag);
    }
    order_price_statistics::TradeColumns columns() const
    {
        using same_volume_py::flat;
        return {flat(volume), flat(exchtime), flat(price), flat(flag)};
    }
};

// volume, exchtime (int64), price, flag, ask_order, bid_order, min_count=10, use_flag="same"[, num_buckets=20];
// flag is converted and tested but not read.
using OrderArgs = same_volume_py::OrderIntake<int64_t>;

inline OrderArgs order_args(qv::py::Args& args, bool bucketed) { return OrderArgs(args, bucketed, 10, "same"); }

inline order_price_statistics::OrderColumns columns(const OrderArgs& a)
{
    using same_volume_py::flat;
    return {flat(a.volume), flat(a.exchtime), flat(a.price), flat(a.ask), flat(a.bid)};
}

// (means (rows, 10), stds (rows, 10), the 20 column names); no rows gives two (0, 0) arrays.
inline qv::py::Object tables_result(order_price_statistics::PriceTables&& t)
{
    using order_price_statistics::kLevels;
    const std::size_t n = t.rows;
    return qv::py::tuple(same_volume_py::matrix(std::move(t.means), n, kLevels),
                         same_volume_py::matrix(std::move(t.stds), n, kLevels),
                         order_price_statistics::get_price_statistics_column_names());
}

}  // namespace qv::order_price_statistics_py
