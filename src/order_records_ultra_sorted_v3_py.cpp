#include "order_records_ultra_sorted_v3.hpp"
#include "same_volume_py.hpp"

namespace py = qv::py;
using qv::same_volume_py::flat;
using qv::same_volume_py::require_contiguous;

QV_FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v3,
            "订单时间间隔与价格分位数的超高性能版本3。\n\n"
            "参数: volume, exchtime(纳秒, 截断为整数), price, flag(本版本不使用), ask_order, bid_order, "
            "min_count=100(组大小门槛), use_flag=\"ignore\"(\"same\"、\"diff\" 或 \"ignore\")。\n"
            "每个订单在同成交量组的时间序中向两侧交替取至多 50 个邻居计算时间间隔与价格分位数。\n"
            "返回: (结果数组 (n, 27), 列名列表)。",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", py::dflt("min_count"),
            py::dflt("use_flag"))
{
    auto volume = args.array<double>(0, 1);
    auto exchtime = args.array<double>(1, 1);
    auto price = args.array<double>(2, 1);
    auto flag = args.array<int32_t>(3, 1);
    auto ask = args.array<int64_t>(4, 1);
    auto bid = args.array<int64_t>(5, 1);
    const auto min_count = args.get_or<uint64_t>(6, 100);
    const auto use_flag = args.get_or<std::string>(7, "ignore");
    require_contiguous(volume, exchtime, price, flag, ask, bid);
    auto values = py::check(qv::order_records_v3::order_records_v3(
        {flat(volume), flat(exchtime), flat(price), flat(flag), flat(ask), flat(bid)}, min_count, use_flag));
    const auto n = static_cast<std::ptrdiff_t>(volume.shape(0));
    return py::tuple(py::array(std::move(values), {n, 27}), qv::order_records_v3::get_order_column_names_v3());
}
