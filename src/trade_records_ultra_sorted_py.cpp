#include "same_volume_py.hpp"
#include "trade_records_ultra_sorted.hpp"

namespace py = qv::py;
using qv::same_volume_py::flat;
using qv::same_volume_py::require_contiguous;

// Python wrapper that requires contiguous 1-D inputs, fills in the defaults min_count 100 and
// use_flag "ignore", and returns an (n, 22) array together with the column names.
QV_FUNCTION(calculate_trade_time_gap_and_price_percentile_ultra_sorted, "", "volume", "exchtime", "price", "flag",
            py::dflt("min_count"), py::dflt("use_flag"))
{
    auto volume = args.array<double>(0, 1);
    auto exchtime = args.array<double>(1, 1);
    auto price = args.array<double>(2, 1);
    auto flag = args.array<int32_t>(3, 1);
    const auto min_count = args.get_or<uint64_t>(4, 100);
    const auto use_flag = args.get_or<std::string>(5, "ignore");
    require_contiguous(volume, exchtime, price, flag);
    auto values = py::check(qv::trade_records::trade_records(flat(volume), flat(exchtime), flat(price), flat(flag),
                                                             min_count, use_flag));
    const auto n = static_cast<std::ptrdiff_t>(volume.shape(0));
    // The 22 here must match `kIndicators`, the row stride `trade_records` fills.
    return py::tuple(py::array(std::move(values), {n, 22}), qv::trade_records::get_trade_column_names());
}
