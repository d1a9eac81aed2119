/*
 * A Python wrapper returning the detailed LZ76 statistics as a dict filled from the key-value list
 * in its order. quantiles is optional and normalize defaults to true.
 */
#include "binding/binding.hpp"
#include "lz_complexity_detailed.hpp"

namespace py = qv::py;

QV_FUNCTION(lz_complexity_detailed,
            "LZ76增量分解复杂度详细分析计算\n\n"
            "seq: 一维 float64 序列。\n"
            "quantiles: 分位数列表, 用于把连续序列离散化; None 表示序列已经是离散的。\n"
            "normalize: 是否返回归一化的复杂度。\n"
            "返回: 详细统计量字典 (短语长度的均值、标准差、偏度、峰度、最大值、自相关、与位置的相关以及复杂度)。",
            "seq", py::opt("quantiles"), py::dflt("normalize"))
{
    auto seq = args.array<double>(0, 1);
    const auto quantiles = args.get_opt<std::vector<double>>(1);
    const bool normalize = args.get_or<bool>(2, true);
    const auto values = py::check(qv::lz::lz_complexity_detailed(seq.view1(), quantiles, normalize));
    py::Dict d;
    // An empty series yields an empty dict.
    for (const auto& [key, v] : values) d.set(key, v);
    return std::move(d).obj();
}
