/*
 * Python binding for the large-order time-gap function. The first five arguments are required, the
 * boolean and string options have defaults, and an optional int64 flags array must be contiguous.
 * The filled options and views are passed straight to the time_series routine, and its result list
 * is returned.
 */
#include "binding/binding.hpp"
#include "time_series/large_order_time_gap.hpp"

namespace py = qv::py;
namespace ts = qv::time_series;

QV_FUNCTION(calculate_large_order_nearby_small_order_time_gap,
            "计算每一笔大单与其临近小单之间的平均时间间隔。\n\n"
            "参数:\n"
            "    volumes: 成交量数组 (float64)\n"
            "    exchtimes: 成交时间数组 (float64, 纳秒时间戳)\n"
            "    large_quantile: 大单分位点 (成交量不低于该分位数的为大单)\n"
            "    small_quantile: 小单分位点 (成交量不高于该分位数的为小单)\n"
            "    near_number: 每笔大单取最近的小单数量\n"
            "    exclude_same_time: 是否排除与大单时间相同的小单, 默认 False\n"
            "    order_type: 'small' (默认), 'mid' 或 'full', 选择计算间隔的订单类别\n"
            "    flags: 可选的成交标志数组 (int64); flag_filter 为 'same'/'diff'/'ignore'\n"
            "    only_after: 只看大单之后的订单; large_to_large: 计算大单与大单的间隔\n\n"
            "返回:\n"
            "    与 volumes 等长的列表: 大单处为与临近小单的平均时间间隔(秒), 其他为 NaN。\n\n"
            "示例:\n"
            "    >>> gaps = calculate_large_order_nearby_small_order_time_gap(\n"
            "    ...     df.volume.to_numpy(float), df.exchtime.to_numpy(float), 0.9, 0.5, 3)\n"
            "    >>> gaps2 = calculate_large_order_nearby_small_order_time_gap(\n"
            "    ...     df.volume.to_numpy(float), df.exchtime.to_numpy(float), 0.9, 0.5, 3, exclude_same_time=True)",
            "volumes", "exchtimes", "large_quantile", "small_quantile", "near_number", py::dflt("exclude_same_time"),
            py::dflt("order_type"), py::opt("flags"), py::dflt("flag_filter"), py::dflt("only_after"),
            py::dflt("large_to_large"))
{
    auto volumes = args.array<double>(0, 1);
    auto exchtimes = args.array<double>(1, 1);
    ts::TimeGapOptions opt;
    opt.large_quantile = args.get<double>(2);
    opt.small_quantile = args.get<double>(3);
    // near_number is read as a signed integer, so negative values reach the core, where they mean
    // "average every collected gap".
    opt.near_number = args.get<int64_t>(4);
    opt.exclude_same_time = args.get_or<bool>(5, false);
    opt.order_type = args.get_or<std::string>(6, "small");
    // Index 7 places flags between order_type and flag_filter, as in the parameter list above.
    auto flags = args.array_opt<int64_t>(7, 1, py::Contig::Required);
    opt.flag_filter = args.get_or<std::string>(8, "ignore");
    opt.only_after = args.get_or<bool>(9, false);
    opt.large_to_large = args.get_or<bool>(10, false);
    // `fv` stays empty when flags are not given, and the core then treats every flag as 0.
    std::optional<qv::View1<int64_t>> fv;
    if (flags) fv = flags->view1();
    return py::from(py::check(
        ts::calculate_large_order_nearby_small_order_time_gap(volumes.view1(), exchtimes.view1(), fv, opt)));
}
