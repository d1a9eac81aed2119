/*
 * Exposes the order-level statistics to Python. The arguments are read without num_buckets, and
 * the order pipeline's per-order tables come back as (means, stds, column names), with one row per
 * aggregated order in sorted order rather than one per trade.
 */
#include "order_price_statistics_order_level.hpp"
#include "order_price_statistics_py.hpp"

namespace py = qv::py;
namespace opy = qv::order_price_statistics_py;

QV_FUNCTION(calculate_trade_price_statistics_by_volume_order_level,
            "订单级同成交量价格统计：与 calculate_trade_price_statistics_by_volume_v2 的逻辑相同，但每个订单只输出一行，"
            "同一订单的多笔成交不再重复其结果。\n\n"
            "聚合规则：每笔成交的 ask_order 与 bid_order（非 0）各自归入订单，订单的方向取其编号首次出现的列；"
            "订单总量为成交量之和，价格为成交量加权均价，时间为最后一笔成交的时间。订单按 (总量, 时间) 升序排列，"
            "总量完全相同的订单为一组，取时间上最近的同组订单价格在 1%~50% 十个档位上的均值与总体标准差。\n\n"
            "参数: volume, exchtime(纳秒), price, flag(只检查类型), ask_order, bid_order, min_count=10, "
            "use_flag=\"same\"（\"same\" 同方向，\"diff\" 反方向）。\n"
            "返回: (均值 (订单数, 10), 标准差 (订单数, 10), 20 个列名)；没有订单时两个数组为 (0, 0)。\n"
            "示例: means, stds, names = calculate_trade_price_statistics_by_volume_order_level("
            "v, t, p, f, ask, bid, min_count=2)",
            "volume", "exchtime", "price", "flag", "ask_order", "bid_order", py::dflt("min_count"),
            py::dflt("use_flag"))
{
    // false matches this signature, which has no num_buckets argument, so none is read.
    const auto a = opy::order_args(args, false);
    return opy::tables_result(py::check(
        qv::order_price_statistics_order_level::order_level_statistics(opy::columns(a), a.min_count, a.use_flag)));
}
