/*
 * Python entry point: reads two matrix lists and five scalars by position, calls
 * theme_cluster_factors and returns the factor values as a 2-D float64 array. py::check turns an
 * error Status into a Python exception instead of a return value.
 */
#include "binding/binding.hpp"
#include "theme_cluster_factors/theme_cluster_factors.hpp"
#include "theme_cluster_factors/theme_inputs_py.hpp"

namespace py = qv::py;
namespace th = qv::theme;

QV_FUNCTION(theme_cluster_factors,
            "按日对股票做 k-means 主题聚类, 跨日对齐主题, 返回最后一天每只股票的主题因子。\n\n"
            "features_list: 每日特征矩阵 (n_stocks, 12) 的序列, 最早一天在前; micro_metrics_list: 每日微观指标矩阵 "
            "(n_stocks, 8) 的序列, 可为空; k: 每日聚类数; align_method: \"overlap\" 为重叠对齐, 其余为指派对齐; "
            "distance_metric: \"mahalanobis\"、\"cosine\" 或欧氏; distance_threshold: >0 时启用新主题阈值; "
            "lookback: 回看天数。返回 (n_stocks, 16 + 2m) 的因子矩阵。",
            "features_list", "micro_metrics_list", "k", "align_method", "distance_metric", "distance_threshold",
            "lookback")
{
    // Each list is copied into owned row-major matrices, so strided arrays or a 3-D array of daily
    // slices are accepted.
    const auto features = th::pyin::matrix_list(args, 0);
    const auto micro = th::pyin::matrix_list(args, 1);
    const auto k = args.get<uint64_t>(2);
    const auto align = args.get<std::string>(3);
    const auto metric = args.get<std::string>(4);
    const auto threshold = args.get<double>(5);
    const auto lookback = args.get<uint64_t>(6);
    auto r = py::check(th::theme_cluster_factors(features, micro, k, align, metric, threshold, lookback));
    // The shape is (n_stocks, 16 + 2m), built from the returned row and column counts.
    return py::array(std::move(r.values), {static_cast<std::ptrdiff_t>(r.rows), static_cast<std::ptrdiff_t>(r.cols)});
}
