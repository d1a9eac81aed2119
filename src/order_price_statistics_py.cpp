/*
 * Exposes the exact-volume trade versions and the v2 order version to Python. The trade wrappers
 * share trade_version, which reads arguments without num_buckets, and they differ only in the
 * TradeVersion passed. The optimized and ultra_fast entries both pass kOptimizedVersion, so they
 * return the same tables. The v2 wrapper runs the order pipeline and splits its per-order rows by
 * side instead of using tables_result.
 */
#include "order_price_statistics_py.hpp"

namespace py = qv::py;
namespace ops = qv::order_price_statistics;
namespace opy = qv::order_price_statistics_py;
using qv::same_volume_py::matrix;

namespace {

py::Object trade_version(py::Args& args, const ops::TradeVersion& v)
{
    // false: these signatures stop at use_flag, so num_buckets is left at 0 and unread.
    const opy::TradeArgs a(args, false);
    return opy::tables_result(py::check(ops::trade_price_statistics(a.columns(), a.min_count, a.use_flag, v)));
}

}  // namespace

QV_FUNCTION(calculate_trade_price_statistics_by_volume, "", "volume", "exchtime", "price", "flag",
            py::dflt("min_count"), py::dflt("use_flag"))
{
    // kBaseVersion treats any use_flag besides "same" and "diff" as every other member of the
    // volume run.
    return trade_version(args, ops::kBaseVersion);
}

QV_FUNCTION(calculate_trade_price_statistics_by_volume_optimized,
            "calculate_trade_price_statistics_by_volume 的加速版本：每个成交量段内的同侧成交按时间排序一次，"
            "每笔成交从自身时间位置向两侧取最近的候选成交，不再对全部候选排序，候选表逐笔建立、用后即弃。"
            "结果与基础版本逐格相同；use_flag 另接受 \"ignore\"（段内其余全部成交均为候选）。",
            "volume", "exchtime", "price", "flag", py::dflt("min_count"), py::dflt("use_flag"))
{
    return trade_version(args, ops::kOptimizedVersion);
}

QV_FUNCTION(calculate_trade_price_statistics_by_volume_ultra_fast,
            "同成交量价格统计的最终优化版本，目标是一秒内处理约13万笔成交：按时间排序的同侧列表上双向取最近候选，"
            "十个档位共用一次取数。结果与 calculate_trade_price_statistics_by_volume 逐格相同；"
            "use_flag 可为 \"same\"、\"diff\" 或 \"ignore\"。",
            "volume", "exchtime", "price", "flag", py::dflt("min_count"), py::dflt("use_flag"))
{
    return trade_version(args, ops::kOptimizedVersion);
}

QV_FUNCTION(calculate_trade_price_statistics_by_volume_v3,
            "最快的同成交量价格统计版本（约13万笔成交一秒内完成）：每个成交量段的买卖列表按时间排序一次，"
            "只取最近的一半候选，十个档位用累计和一次算出（标准差为一遍式）。时间按 exchtime × 1e-9 换算；"
            "use_flag 只接受 \"same\" 或 \"diff\"。",
            "volume", "exchtime", "price", "flag", py::dflt("min_count"), py::dflt("use_flag"))
{
    return trade_version(args, ops::kV3Version);
}

QV_FUNCTION(calculate_trade_price_statistics_by_volume_v2, "", "volume", "exchtime", "price", "flag", "ask_order",
            "bid_order", py::dflt("min_count"), py::dflt("use_flag"))
{
    const auto a = opy::order_args(args, false);
    auto r = py::check(ops::order_price_statistics(opy::columns(a), a.min_count, a.use_flag));
    // Rows are appended per side in sorted order, so each side's matrix keeps its orders' (volume,
    // time) order; e.g. sorted sides buy, sell, buy put positions 0 and 2 in the buy matrices and
    // position 1 in the sell ones.
    std::vector<double> side_rows[2][2];  // [buy?][means, stds]
    std::size_t counts[2] = {0, 0};
    for (std::size_t p = 0; p < r.sorted.size(); ++p) {
        const int b = r.sorted[p].buy ? 1 : 0;
        ++counts[b];
        auto row = [&](const std::vector<double>& t) { return t.begin() + static_cast<std::ptrdiff_t>(p * ops::kLevels); };
        side_rows[b][0].insert(side_rows[b][0].end(), row(r.tables.means), row(r.tables.means) + ops::kLevels);
        side_rows[b][1].insert(side_rows[b][1].end(), row(r.tables.stds), row(r.tables.stds) + ops::kLevels);
    }
    // The tuple order is buy means, sell means, buy stds, sell stds, then the 20 column names,
    // each matrix having counts[b] rows.
    return py::tuple(matrix(std::move(side_rows[1][0]), counts[1], ops::kLevels),
                     matrix(std::move(side_rows[0][0]), counts[0], ops::kLevels),
                     matrix(std::move(side_rows[1][1]), counts[1], ops::kLevels),
                     matrix(std::move(side_rows[0][1]), counts[0], ops::kLevels),
                     ops::get_price_statistics_column_names());
}
