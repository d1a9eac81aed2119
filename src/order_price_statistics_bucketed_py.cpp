#include "order_price_statistics_bucketed.hpp"
#include "same_volume_py.hpp"

namespace py = qv::py;
namespace ops = qv::order_price_statistics;
namespace opb = qv::order_price_statistics_bucketed;
using qv::same_volume_py::flat;
using qv::same_volume_py::matrix;
using qv::same_volume_py::require_contiguous;

namespace {

py::Object stats_result(ops::PriceTables&& t)
{
    const std::size_t n = t.rows;
    return py::tuple(matrix(std::move(t.means), n, ops::kLevels), matrix(std::move(t.stds), n, ops::kLevels),
                     opb::get_price_statistics_column_names());
}

py::Object bucketed_trades(py::Args& args, const ops::TradeVersion& v)
{
    auto volume = args.array<double>(0, 1);
    auto exchtime = args.array<int64_t>(1, 1);
    auto price = args.array<double>(2, 1);
    auto flag = args.array<int32_t>(3, 1);
    const auto min_count = args.get_or<uint64_t>(4, 10);
    const auto use_flag = args.get_or<std::string>(5, "same");
    const auto num_buckets = args.get_or<uint64_t>(6, 20);
    require_contiguous(volume, exchtime, price, flag);
    return stats_result(py::check(opb::trade_price_statistics_bucketed(
        {flat(volume), flat(exchtime), flat(price), flat(flag)}, min_count, use_flag, num_buckets, v)));
}

}  // namespace

QV_FUNCTION(calculate_trade_price_statistics_by_volume_bucketed, "", "volume", "exchtime", "price", "flag",
            py::dflt("min_count"), py::dflt("use_flag"), py::dflt("num_buckets"))
{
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
    auto volume = args.array<double>(0, 1);
    auto exchtime = args.array<int64_t>(1, 1);
    auto price = args.array<double>(2, 1);
    auto flag = args.array<int32_t>(3, 1);
    auto ask = args.array<int64_t>(4, 1);
    auto bid = args.array<int64_t>(5, 1);
    const auto min_count = args.get_or<uint64_t>(6, 10);
    const auto use_flag = args.get_or<std::string>(7, "same");
    const auto num_buckets = args.get_or<uint64_t>(8, 20);
    require_contiguous(volume, exchtime, price, flag, ask, bid);
    return stats_result(py::check(opb::order_price_statistics_v2_bucketed(
        {flat(volume), flat(exchtime), flat(price), flat(ask), flat(bid)}, min_count, use_flag, num_buckets)));
}
