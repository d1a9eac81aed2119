/*
 * Holds the body shared by the exact-volume and bucketed order-record wrappers, and registers the
 * base and version 6 functions. records reads the arguments in signature order, runs the pipeline
 * under the given RecordVersion, and returns a tuple of the (n, 27) value array and the 27 column
 * names. The two wrappers here share exact-volume grouping and differ only in aggregation:
 * flag-keyed for the base, two-sided for version 6.
 */
#include "order_records_ultra_sorted_py.hpp"

namespace py = qv::py;
namespace orc = qv::order_records;

namespace qv::order_records_py {

py::Object records(py::Args& args, orc::RecordVersion v, bool bucketed)
{
    const OrderArgs a = order_args(args, bucketed);
    auto values = py::check(orc::order_records(arrays(a), a.min_count, a.use_flag, a.num_buckets, v));
    // n is the length of the volume argument. The pipeline returns one row per trade, so its
    // values fill an (n, kColumns) shape.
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
