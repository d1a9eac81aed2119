#include "order_price_statistics_order_level.hpp"
#include "same_volume_py.hpp"

namespace py = qv::py;
namespace ops = qv::order_price_statistics;
using qv::same_volume_py::flat;
using qv::same_volume_py::matrix;
using qv::same_volume_py::require_contiguous;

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
    auto volume = args.array<double>(0, 1);
    auto exchtime = args.array<int64_t>(1, 1);
    auto price = args.array<double>(2, 1);
    auto flag = args.array<int32_t>(3, 1);
    auto ask = args.array<int64_t>(4, 1);
    auto bid = args.array<int64_t>(5, 1);
    const auto min_count = args.get_or<uint64_t>(6, 10);
    const auto use_flag = args.get_or<std::string>(7, "same");
    require_contiguous(volume, exchtime, price, flag, ask, bid);
    auto t = py::check(qv::order_price_statistics_order_level::order_level_statistics(
        {flat(volume), flat(exchtime), flat(price), flat(ask), flat(bid)}, min_count, use_flag));
    const std::size_t n = t.rows;
    return py::tuple(matrix(std::move(t.means), n, ops::kLevels), matrix(std::move(t.stds), n, ops::kLevels),
                     ops::get_price_statistics_column_names());
}
