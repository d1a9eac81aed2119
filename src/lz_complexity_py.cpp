/*
 * A Python wrapper around lz_complexity: a 1-D float64 series, optional quantiles, normalize
 * defaulting to true, returning one float.
 */
#include "binding/binding.hpp"
#include "lz_complexity.hpp"

namespace py = qv::py;

QV_FUNCTION(lz_complexity,
            "LZ76增量分解复杂度计算\n\n"
            "seq: 一维 float64 序列。\n"
            "quantiles: 分位数列表, 用于把连续序列离散化; None 表示序列已经是离散的。\n"
            "normalize: 是否返回归一化的复杂度。\n"
            "返回: 复杂度值。",
            "seq", py::opt("quantiles"), py::dflt("normalize"))
{
    auto seq = args.array<double>(0, 1);
    const auto quantiles = args.get_opt<std::vector<double>>(1);
    const bool normalize = args.get_or<bool>(2, true);
    return py::from(py::check(qv::lz::lz_complexity(seq.view1(), quantiles, normalize)));
}
