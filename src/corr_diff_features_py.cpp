/*
 * Wraps compute_corr_diff_features for Python: it reads two C-contiguous 2-D double arrays and
 * ratio, passes the Result through py::check, and returns the matrix features together with the
 * per-stock values shaped (n, 16).
 */
#include "binding/binding.hpp"
#include "corr_diff_features.hpp"

namespace py = qv::py;

QV_FUNCTION(compute_corr_diff_features,
            "对比大相关矩阵（(n·ratio)×(n·ratio)，按 ratio×ratio 分块）与小相关矩阵（n×n），\n"
            "返回 (37个全局特征的列表, (n, 16) 的个股特征数组)。两个数组须为C连续。",
            "large_corr", "small_corr", "ratio")
{
    auto large = args.array<double>(0, 2, py::Contig::Required);
    auto small = args.array<double>(1, 2, py::Contig::Required);
    const uint64_t ratio = args.get<uint64_t>(2);
    auto f = py::check(qv::corr_diff::compute_corr_diff_features(large.view2(), small.view2(), ratio));
    const auto n = static_cast<std::ptrdiff_t>(f.n);
    return py::tuple(py::from(f.matrix),
                     py::array(std::move(f.per_stock), {n, static_cast<std::ptrdiff_t>(qv::corr_diff::kStockFeatures)}));
}
