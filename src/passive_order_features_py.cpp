/*
 * Python entry for calculate_passive_order_features. It reads six integer arrays and two optional
 * flags (both default true) and returns a (rows, columns) array together with the column names.
 */
#include "binding/binding.hpp"
#include "passive_order_features.hpp"

namespace py = qv::py;
namespace pf = qv::passive_order_features;

QV_FUNCTION(calculate_passive_order_features, "",
            "trade_times", "trade_flags", "trade_bid_orders", "trade_ask_orders", "trade_volumes", "market_times",
            py::dflt("compute_direction_ratio"), py::dflt("compute_flag_ratio"))
{
    const auto times = args.get<std::vector<int64_t>>(0);
    const auto flags = args.get<std::vector<int32_t>>(1);
    const auto bids = args.get<std::vector<int64_t>>(2);
    const auto asks = args.get<std::vector<int64_t>>(3);
    const auto vols = args.get<std::vector<int64_t>>(4);
    const auto snaps = args.get<std::vector<int64_t>>(5);
    // The spans in Inputs point into the local vectors above, which live until the function
    // returns.
    pf::Inputs in{times, flags, bids, asks, vols, snaps, args.get_or<bool>(6, true), args.get_or<bool>(7, true)};
    auto table = py::check(pf::calculate_passive_order_features(in));
    const auto cols = static_cast<std::ptrdiff_t>(table.names.size());
    return py::tuple(py::array(std::move(table.values), {static_cast<std::ptrdiff_t>(table.rows), cols}),
                     py::from(table.names));
}
