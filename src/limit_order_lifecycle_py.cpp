// Python functions of the limit-order lifecycles; the rows are computed without the interpreter lock.
#include "binding/binding.hpp"
#include "limit_order_lifecycle.hpp"

namespace py = qv::py;
namespace lol = qv::limit_order_lifecycle;

namespace {

py::Object lifecycle(py::Args& args, lol::Generation gen) {
    auto ticks = args.array<double>(0, 2);
    auto snaps = args.array<double>(1, 2);
    auto in = py::check(lol::prepare(ticks.view2(), snaps.view2(), gen));
    // rows starts as an empty success so it can be assigned inside the unlocked block. Its error,
    // if any, is raised by py::check only after the lock is held again, because raising needs the
    // interpreter.
    qv::Result<std::vector<double>> rows = std::vector<double>();
    {
        // Only compute_rows runs without the lock. It reads nothing but the copies in Prepared,
        // never the caller's arrays.
        py::ReleaseGil nogil;
        rows = lol::compute_rows(in);
    }
    // Each snapshot gives 20 rows, one per side and level (10 bid and 10 ask). For example, 3
    // snapshots give a 60 x 15 array.
    const auto n = static_cast<std::ptrdiff_t>(in.n_snaps * 20);
    return py::array(py::check(std::move(rows)), {n, static_cast<std::ptrdiff_t>(lol::kResultColumns)});
}

}  // namespace

// The first generation has an empty docstring and passes Generation::First to the shared body. It
// takes the same two arguments as the second generation.
QV_FUNCTION(reconstruct_limit_order_lifecycle, "", "ticks_array", "snaps_array")
{
    return lifecycle(args, lol::Generation::First);
}

QV_FUNCTION(reconstruct_limit_order_lifecycle_v2,
            "限价单生命周期重建 v2\n"
            "\n"
            "功能：通过匹配高频逐笔成交数据与盘口快照数据，使用订单ID作为追踪器，\n"
            "重建限价单生命周期指标\n"
            "\n"
            "输入：\n"
            "- ticks_array: 逐笔成交数据 (N_ticks x 7)\n"
            "  - 列0: exchtime (时间戳)\n"
            "  - 列1: price (成交价格)\n"
            "  - 列2: volume (成交量)\n"
            "  - 列3: turnover (成交金额)\n"
            "  - 列4: flag (交易标志: 66=主买, 83=主卖, 32=撤单)\n"
            "  - 列5: ask_order (卖单订单ID)\n"
            "  - 列6: bid_order (买单订单ID)\n"
            "\n"
            "- snaps_array: 盘口快照数据 (N_snaps x 41+)\n"
            "  - 列0: exchtime (时间戳)\n"
            "  - 列1-10: bid_prc1-10 (买价1-10档)\n"
            "  - 列11-20: bid_vol1-10 (买量1-10档)\n"
            "  - 列21-30: ask_prc1-10 (卖价1-10档)\n"
            "  - 列31-40: ask_vol1-10 (卖量1-10档)\n"
            "\n"
            "输出：\n"
            "- features_array: 特征数组 (N_snaps * 20 x 15)\n"
            "  - 每行代表一个(快照, 档位, 方向)组合\n"
            "  - 列0: timestamp (时间戳)\n"
            "  - 列1: side_flag (0=Bid, 1=Ask)\n"
            "  - 列2: level_index (1-10档)\n"
            "  - 列3: vol_sum (成交量总和)\n"
            "  - 列4: vol_mean (成交量均值)\n"
            "  - 列5: vol_std (成交量标准差)\n"
            "  - 列6: vol_skew (成交量偏度)\n"
            "  - 列7: vol_autocorr (成交量滞后1阶自相关)\n"
            "  - 列8: vol_trend (成交量趋势相关性)\n"
            "  - 列9: id_count (匹配订单数)\n"
            "  - 列10: id_span (订单ID跨度)\n"
            "  - 列11: id_mean_diff (订单ID差值均值)\n"
            "  - 列12: id_std_diff (订单ID差值标准差)\n"
            "  - 列13: id_skew_diff (订单ID差值偏度)\n"
            "  - 列14: id_trend (订单ID趋势相关性)",
            "ticks_array", "snaps_array")
{
    // The same path as the first generation, with Generation::Second handed on to prepare.
    return lifecycle(args, lol::Generation::Second);
}
