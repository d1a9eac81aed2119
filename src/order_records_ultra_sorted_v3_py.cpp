/*
 * Registers version 3. It uses the standard intake without buckets, then calls the v3 pipeline
 * directly rather than the shared records body, and returns the (n, 27) array with the v3 column
 * names.
 */
#include "order_records_ultra_sorted_py.hpp"
#include "order_records_ultra_sorted_v3.hpp"

namespace py = qv::py;

QV_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v3,
            "订单时间间隔与价格分位数的超高性能版本3。\n\n"
            "参数: volume, exchtime(纳秒, 截断为整数), price, flag(本版本不使用), ask_order, bid_order, "
            "min_count=100(组大小门槛), use_flag=\"ignore\"(\"same\"、\"diff\" 或 \"ignore\")。\n"
            "每个订单在同成交量组的时间序中向两侧交替取至多 50 个邻居计算时间间隔与价格分位数。\n"
            "返回: (结果数组 (n, 27), 列名列表)。",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", py::dflt("min_count"),
            py::dflt("use_flag"))
{
    const auto a = qv::order_records_py::order_args(args, false);
    auto values = py::check(qv::order_records_v3::order_records_v3(qv::order_records_py::arrays(a), a.min_count, a.use_flag));
    const auto n = static_cast<std::ptrdiff_t>(a.volume.shape(0));
    // 27 equals kColumns, the row width order_records_v3 writes for each of the n trades.
    return py::tuple(py::array(std::move(values), {n, 27}), qv::order_records_v3::get_order_column_names_v3());
}
