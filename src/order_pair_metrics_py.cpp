/*
 * Python bindings for the order-pair table and two standalone series measures. pair_table parses
 * two float64 trade matrices with parse_trades and computes the table under one of four rules:
 * kBasic, kMore, kMoreV2 or kMoreV2Faster. It returns the values reshaped to rows by name count,
 * together with the names. hurst_exponent_rs and fractal_dimension_boxcount take one-dimensional
 * arrays, viewed as spans through flat.
 */
#include "binding/binding.hpp"
#include "order_pair_metrics.hpp"

namespace py = qv::py;
namespace op = qv::order_pair;

namespace {

py::Object pair_table(py::Args& args, op::TableRule rule) {
    auto today = args.array<double>(0, 2);
    auto yesterday = args.array<double>(1, 2);
    const double tol = args.get_or<double>(2, 0.001);
    auto t = py::check(op::parse_trades(today.view2()));
    auto y = py::check(op::parse_trades(yesterday.view2()));
    // The parsed trades are moved in because they are not used after this call.
    auto table = py::check(op::compute_pair_table(std::move(t), std::move(y), tol, rule));
    // The column count follows the names, whichever rule produced the table.
    const auto cols = static_cast<std::ptrdiff_t>(table.names.size());
    return py::tuple(py::array(std::move(table.values), {static_cast<std::ptrdiff_t>(table.rows), cols}),
                     py::from(table.names));
}

std::span<const double> flat(const py::Array<double>& a) {
    // The span assumes consecutive elements. An array of length 0 or 1 passes whatever its stride,
    // since no step between elements is taken.
    if (a.shape(0) > 1 && a.stride(0) != 1) py::raise_type_error("The given array is not contiguous");
    return {a.data(), a.shape(0)};
}

}  // namespace

QV_FUNCTION(calculate_order_pair_metrics,
            "计算订单配对指标\n\n"
            "today_trades, yesterday_trades: (n, 7+) float64 成交矩阵 (时间秒, 价格, 成交量, 成交额, 标志, 买单号, 卖单号); "
            "tolerance: 订单号相对容差。返回 (values (P, 33), names)。",
            "today_trades", "yesterday_trades", py::dflt("tolerance"))
{
    return pair_table(args, op::kBasic);
}

QV_FUNCTION(calculate_order_pair_metrics_more,
            "计算更多指标的订单配对函数\n\n"
            "同 calculate_order_pair_metrics, 另加五个市场指标差值及其绝对值和今日订单成交笔数: (P, 44)。",
            "today_trades", "yesterday_trades", py::dflt("tolerance"))
{
    return pair_table(args, op::kMore);
}

QV_FUNCTION(calculate_order_pair_metrics_more_v2, "计算订单配对指标（V2版本：不区分买卖方向）",
            "today_trades", "yesterday_trades", py::dflt("tolerance"))
{
    return pair_table(args, op::kMoreV2);
}

QV_FUNCTION(calculate_order_pair_metrics_more_v2_faster,
            "计算订单配对指标（V2优化版本）\n\n"
            "结果与 calculate_order_pair_metrics_more_v2 逐格相同; 市场指标按订单各算一次。",
            "today_trades", "yesterday_trades", py::dflt("tolerance"))
{
    return pair_table(args, op::kMoreV2Faster);
}

QV_FUNCTION(hurst_exponent_rs,
            "独立计算价格序列的Hurst指数（R/S分析）\n\n"
            "prices: 一维连续 float64 数组; 不超过 10 个价格时返回 0.5。",
            "prices")
{
    auto p = args.array<double>(0, 1);
    // hurst_exponent_rs returns a plain value rather than a Result, so no check is applied.
    return py::from(op::hurst_exponent_rs(flat(p)));
}

QV_FUNCTION(fractal_dimension_boxcount,
            "独立计算价格序列的分形维度（盒计数法）\n\n"
            "prices, times: 等长一维连续 float64 数组; levels: 网格大小列表 (默认 [2..8])。返回 (维度, 各层覆盖率)。",
            "prices", "times", py::dflt("levels"))
{
    auto prices = args.array<double>(0, 1);
    auto times = args.array<double>(1, 1);
    // Without a levels argument, grid sizes 2 through 8 are used.
    auto levels = args.get_or<std::vector<uint64_t>>(2, {2, 3, 4, 5, 6, 7, 8});
    auto p = flat(prices);
    auto t = flat(times);
    // The Result is unwrapped before dimension and coverage are returned as a pair.
    auto box = py::check(op::fractal_dimension_boxcount(p, t, levels));
    return py::tuple(py::from(box.dimension), py::from(box.coverage));
}
