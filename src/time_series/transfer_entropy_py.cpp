/*
 * Python bindings for the two transfer-entropy functions. Each reads x_ and y_ as float vectors
 * and k and c as unsigned integers, then converts the double result. Errors such as c = 0 or a y_
 * shorter than x_ pass through py::check.
 */
#include "binding/binding.hpp"
#include "time_series/transfer_entropy.hpp"

namespace py = qv::py;
namespace ts = qv::time_series;

QV_FUNCTION(transfer_entropy,
            "计算从序列 x 到序列 y 的传递熵(一种非线性因果度量)。\n\n"
            "两条序列各自按等频分成 c 个等级(稳定排序, NaN 排在所有数值之后), 统计 (x[t-k], y[t]) 的等级对, "
            "对出现过的等级对求熵型和; x 的等级在 y 的等级中从未出现时, 以该 x 等级自身的出现次数作除数。\n\n"
            "参数:\n"
            "  x_: 源序列; y_: 目标序列(长度不小于 x_)\n"
            "  k: 滞后步数\n"
            "  c: 离散化等级数(必须大于 0)\n\n"
            "返回: float, 越大表示 x 对 y 的影响越大; k 不小于序列长度时为 0.0。\n\n"
            "示例:\n"
            "  >>> te_xy = transfer_entropy(x, y, 1, 3)\n"
            "  >>> te_yx = transfer_entropy(y, x, 1, 3)  # 比较两个方向",
            "x_", "y_", "k", "c")
{
    const auto x = args.get<std::vector<double>>(0);
    const auto y = args.get<std::vector<double>>(1);
    const auto k = args.get<uint64_t>(2);
    const auto c = args.get<uint64_t>(3);
    return py::from(py::check(ts::transfer_entropy(x, y, k, c)));
}

QV_FUNCTION(transfer_entropy_safe,
            "可处理 NaN 的传递熵: 先删除任一序列为 NaN 的位置, 只使用两条序列的公共长度。\n\n"
            "参数同 transfer_entropy; 剩余数据不足(不多于 k 个)或全为 NaN 时返回 0.0。\n\n"
            "示例:\n"
            "  >>> transfer_entropy_safe([1.0, float('nan'), 3.0, 4.0], [1.0, 2.0, 3.0, 4.0], 1, 2)",
            "x_", "y_", "k", "c")
{
    const auto x = args.get<std::vector<double>>(0);
    const auto y = args.get<std::vector<double>>(1);
    const auto k = args.get<uint64_t>(2);
    const auto c = args.get<uint64_t>(3);
    // The safe version returns 0.0 for too little data before it checks c, so c = 0 raises only
    // when enough data is left.
    return py::from(py::check(ts::transfer_entropy_safe(x, y, k, c)));
}
