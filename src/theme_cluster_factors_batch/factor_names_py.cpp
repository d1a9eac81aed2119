/*
 * Python binding that returns the names theme_cluster_factor_names builds for the given segment
 * names and grid, without computing any factors. A grid the name builder rejects raises through
 * py::check.
 */
#include "binding/binding.hpp"
#include "theme_cluster_factors/theme_inputs_py.hpp"
#include "theme_cluster_factors_batch/factor_names.hpp"

namespace py = qv::py;
namespace th = qv::theme;

QV_FUNCTION(get_theme_cluster_factor_names,
            "不做计算, 返回 theme_cluster_factors_from_minute 对相同时段与参数列表给出的全部列名 (每个组合 32 个)。",
            "segments", "k_values", "align_methods", "distance_metrics", "distance_thresholds", "lookback_values")
{
    const auto segments = args.get<std::vector<std::string>>(0);
    // The five grid lists follow the segment names, starting at position 1.
    const auto grid = th::pyin::param_grid(args, 1);
    return py::from(py::check(th::theme_cluster_factor_names(segments, grid)));
}
