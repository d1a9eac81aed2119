/*
 * Reads two 2-D float64 arrays and the scalar settings, runs `topk_corr_matrix`, and returns its
 * three result vectors as arrays shaped like select_matrix.
 */
#include "binding/binding.hpp"
#include "topk_corr_matrix.hpp"

namespace py = qv::py;

QV_FUNCTION(topk_corr_matrix,
            "每分钟按 select_matrix 排序选出排名在 [rank_start, rank_end) 的股票，计算每只股票与这些股票在\n"
            "corr_matrix 最近 window 分钟上的相关系数，返回 (corr_mean, corr_top_n_mean, corr_skew) 三个矩阵。",
            "select_matrix", "corr_matrix", "rank_start", "rank_end", "window", "top_n", "select_largest")
{
    auto select = args.array<double>(0, 2);
    auto corr = args.array<double>(1, 2);
    const uint64_t rank_start = args.get<uint64_t>(2);
    const uint64_t rank_end = args.get<uint64_t>(3);
    const uint64_t window = args.get<uint64_t>(4);
    const uint64_t top_n = args.get<uint64_t>(5);
    const bool select_largest = args.get<bool>(6);
    // `py::check` raises on a shape mismatch, a bad rank range or window, or a zero top_n.
    auto r = py::check(qv::topk_corr::topk_corr_matrix(select.view2(), corr.view2(), rank_start, rank_end, window,
                                                      top_n, select_largest));
    // The shape is taken from select; it equals corr's because the core rejects differing shapes.
    const auto rows = static_cast<std::ptrdiff_t>(select.shape(0)), cols = static_cast<std::ptrdiff_t>(select.shape(1));
    return py::tuple(py::array(std::move(r.mean), {rows, cols}), py::array(std::move(r.top_n_mean), {rows, cols}),
                     py::array(std::move(r.skew), {rows, cols}));
}
