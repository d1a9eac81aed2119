/*
 * Exposes the three bucketed statistics to Python. Each wrapper reads its arguments with
 * num_buckets included (default 20), runs the bucketed core and returns the means and stds tables
 * with the column names. The two trade wrappers differ only in the TradeVersion they pass.
 */
#include "order_price_statistics_bucketed.hpp"
#include "order_price_statistics_py.hpp"

namespace py = qv::py;
namespace ops = qv::order_price_statistics;
namespace opb = qv::order_price_statistics_bucketed;
namespace opy = qv::order_price_statistics_py;

namespace {

py::Object bucketed_trades(py::Args& args, const ops::TradeVersion& v)
{
    // true makes TradeArgs read num_buckets from position 6.
    const opy::TradeArgs a(args, true);
    return opy::tables_result(py::check(
        opb::trade_price_statistics_bucketed(a.columns(), a.min_count, a.use_flag, a.num_buckets, v)));
}

}  // namespace

QV_FUNCTION(calculate_trade_price_statistics_by_volume_bucketed, "", "volume", "exchtime", "price", "flag",
            py::dflt("min_count"), py::dflt("use_flag"), py::dflt("num_buckets"))
{
    // kBaseVersion: any use_flag besides "same" and "diff" takes every other member, deviations
    // use two passes, and exchtime is divided by 1e9.
    return bucketed_trades(args, ops::kBaseVersion);
}

QV_FUNCTION(calculate_trade_price_statistics_by_volume_bucketed_v3,
            "分桶同成交量价格统计的速度优化版本 3（面向约13万笔成交）：成交量按 num_buckets 个等宽桶分组，"
            "每组的买卖列表按时间排序一次，只取最近的一半候选，十个档位用累计和一次算出（一遍式标准差）。"
            "时间按 exchtime × 1e-9 换算；use_flag 只接受 \"same\" 或 \"diff\"。",
            "volume", "exchtime", "price", "flag", py::dflt("min_count"), py::dflt("use_flag"),
            py::dflt("num_buckets"))
{
    return bucketed_trades(args, ops::kV3Version);
}

QV_FUNCTION(calculate_trade_price_statistics_by_volume_v2_bucketed, "", "volume", "exchtime", "price", "flag",
            "ask_order", "bid_order", py::dflt("min_count"), py::dflt("use_flag"), py::dflt("num_buckets"))
{
    // true adds num_buckets to the order intake.
    const auto a = opy::order_args(args, true);
    return opy::tables_result(py::check(
        opb::order_price_statistics_v2_bucketed(opy::columns(a), a.min_count, a.use_flag, a.num_buckets)));
}
