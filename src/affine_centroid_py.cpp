/*
 * Python entry points for the two computations: each converts its arguments, runs the C++
 * function, and converts the result back.
 */
#include "affine_centroid.hpp"
#include "binding/binding.hpp"

namespace py = qv::py;
namespace ac = qv::affine_centroid;

QV_FUNCTION(compute_affine_centroid,
            "按快照组织的十档盘口数据计算仿射质心特征时间序列。\n\n"
            "bid_prices, bid_vols, ask_prices, ask_vols: 均按 [快照][档位] 索引 (第一档在前, 只读前 10 档)。\n"
            "返回 [特征类别][快照] 的 18 条序列: centroid_t (全局质心偏移), centroid_rel (相对偏移), "
            "买方质心偏移, 卖方质心偏移, oi1 (一档失衡), oi10 (十档失衡), 第 1-6 档失衡, spread, depth, "
            "sc1, sc3, sc5, sc10 (1/3/5/10 个 tick 切片质心)。",
            "bid_prices", "bid_vols", "ask_prices", "ask_vols")
{
    const auto bp = args.get<ac::Book>(0);
    const auto bv = args.get<ac::Book>(1);
    const auto ap = args.get<ac::Book>(2);
    const auto av = args.get<ac::Book>(3);
    // The Result passes through py::check before conversion, so a length or level error surfaces
    // on the Python side instead of a result.
    return py::from(py::check(ac::compute_affine_centroid(bp, bv, ap, av)));
}

QV_FUNCTION(compute_ts_stats,
            "从时间序列数据计算统计因子 (简化替代 Python 特征函数)。\n\n"
            "series: 序列 (非有限值被丢弃); 返回 [mean, std, abs_mean, pos_ratio, early_mean, early_std, "
            "late_mean, late_std], 有限值少于 5 个时返回空列表。",
            "series")
{
    // Filtering of non-finite values and the five-value minimum happen inside compute_ts_stats.
    const auto s = args.get<std::vector<double>>(0);
    return py::from(ac::compute_ts_stats(s));
}
