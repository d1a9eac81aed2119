/*
 * Python entry point that unpacks the arguments, copies the optional timestamps and returns the
 * block timestamps and distances from distances_to_frontier as a pair of arrays.
 */
#include "binding/binding.hpp"
#include "frontier_dist.hpp"

namespace py = qv::py;

QV_FUNCTION(distances_to_frontier,
            "计算收益序列各分块到均值-方差有效前沿的距离 (按 KKT 条件的 λ 四次方程构造)。\n\n"
            "r 视为一个交易日的 3 秒收益序列, 每 group_size 个连续值为一块 (一个“资产”)。步骤:\n"
            "1. 分块聚合: 取前 m·g 个值组成 m×g 矩阵, 块均值为期望收益 (drop_last=True 时丢弃不足一块的尾部, "
            "否则长度必须整除);\n"
            "2. 岭化块协方差: 块间样本协方差 (除数 g - ddof) 加 λ·I, λ 从 ridge 按对角均值缩放, Cholesky "
            "失败时逐次放大 10 倍 (最多 9 次);\n"
            "3. 无约束前沿: A = 1ᵀW⁻¹1, B = 1ᵀW⁻¹μ, C = μᵀW⁻¹μ, Δ = AC - B²;\n"
            "4. 距离: 每块在 (标准差, 均值) 平面上的点到前沿曲线的欧氏距离, 最近点由 KKT 乘子 λ 的四次方程求得。\n"
            "当块数远大于 group_size 时协方差矩阵秩亏, 需增大 ridge。\n\n"
            "返回 (block_timestamps, distances): 每块的首个时间戳 (无 timestamps 时为 0..m-1, int64) "
            "与距离 (float64)。",
            "r", "group_size", py::dflt("drop_last"), py::dflt("ddof"), py::dflt("ridge"), py::opt("timestamps"))
{
    auto r = args.array<double>(0, 1);
    const auto g = args.get<uint64_t>(1);
    // Defaults are drop_last true, ddof 1 and ridge 1e-6. group_size has no default.
    const bool drop_last = args.get_or<bool>(2, true);
    const auto ddof = args.get_or<uint64_t>(3, 1);
    const double ridge = args.get_or<double>(4, 1e-6);
    std::optional<std::vector<int64_t>> ts;
    // Timestamps are copied element by element from the array view into an owned vector.
    // distances_to_frontier checks their length against r.
    if (auto t = args.array_opt<int64_t>(5, 1)) {
        const auto v = t->view1();
        ts.emplace(v.size);
        for (size_t i = 0; i < v.size; ++i) (*ts)[i] = v[i];
    }
    // An error result goes through py::check before any output array is built.
    auto res = py::check(qv::frontier_dist::distances_to_frontier(r.view1(), g, drop_last, ddof, ridge, std::move(ts)));
    return py::tuple(py::array(std::move(res.block_timestamps)), py::array(std::move(res.distances)));
}
