#include "order_records_ultra_sorted_py.hpp"

#include "same_volume_py.hpp"

namespace py = qv::py;
namespace orc = qv::order_records;
using qv::same_volume_py::flat;
using qv::same_volume_py::require_contiguous;

namespace {

// The order versions' arguments, converted in signature order, then tested for contiguity.
struct OrderArgs {
    py::Array<double> volume, exchtime, price;
    py::Array<int32_t> flag;
    py::Array<int64_t> ask, bid;
    uint64_t min_count;
    std::string use_flag;
    uint64_t num_buckets;

    explicit OrderArgs(py::Args& args, bool bucketed)
        : volume(args.array<double>(0, 1)), exchtime(args.array<double>(1, 1)), price(args.array<double>(2, 1)),
          flag(args.array<int32_t>(3, 1)), ask(args.array<int64_t>(4, 1)), bid(args.array<int64_t>(5, 1)),
          min_count(args.get_or<uint64_t>(6, 100)), use_flag(args.get_or<std::string>(7, "ignore")),
          num_buckets(bucketed ? args.get_or<uint64_t>(8, 20) : 0)
    {
        require_contiguous(volume, exchtime, price, flag, ask, bid);
    }
    orc::TradeArrays arrays() const
    {
        return {flat(volume), flat(exchtime), flat(price), flat(flag), flat(ask), flat(bid)};
    }
};

}  // namespace

namespace qv::order_records_py {

py::Object records(py::Args& args, orc::RecordVersion v, bool bucketed)
{
    OrderArgs a(args, bucketed);
    auto values = py::check(orc::order_records(a.arrays(), a.min_count, a.use_flag, a.num_buckets, v));
    const auto n = static_cast<std::ptrdiff_t>(a.volume.shape(0));
    return py::tuple(py::array(std::move(values), {n, static_cast<std::ptrdiff_t>(orc::kColumns)}),
                     orc::get_order_column_names());
}

}  // namespace qv::order_records_py

QV_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted, "", "volume", "exchtime", "price", "flag",
            "ask_order", "bid_order", py::dflt("min_count"), py::dflt("use_flag"))
{
    return qv::order_records_py::records(args, {orc::Aggregation::FlagKeyed, orc::Grouping::ExactVolume}, false);
}

QV_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v6,
            "订单时间间隔与价格分位数（版本6，面向大规模数据）：每笔成交同时计入其卖单与买单，"
            "同成交量订单组内按时间预先排序，二分定位自身时间后向两侧取最近的候选订单，"
            "价格分位数只需计数、无需排序，内存预先分配；总体复杂度由 O(n² log n) 降为按组线性。"
            "返回 (n×27 结果数组, 27 个列名)。",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", py::dflt("min_count"),
            py::dflt("use_flag"))
{
    return qv::order_records_py::records(args, {orc::Aggregation::TwoSided, orc::Grouping::ExactVolume}, false);
}
