/*
 * Python binding for the minute-cube path. It reads the cube, the segment names, the (start, end)
 * pairs and the grid, and checks that names and bounds have equal length before copying the cube.
 * It returns the factor matrix and names as a tuple.
 */
#include "binding/binding.hpp"
#include "theme_cluster_factors/theme_inputs_py.hpp"
#include "theme_cluster_factors_batch/from_minute.hpp"

namespace py = qv::py;
namespace th = qv::theme;

QV_FUNCTION(theme_cluster_factors_from_minute,
            "从分钟数据立方体 (n_days, n_minutes, n_stocks, n_fields) 按各日内时段计算每日特征与微观指标, "
            "再对所有 (时段, 参数组合) 计算主题因子。\n\n"
            "segments: 时段名; segment_bounds: 对应的 (start, end) 分钟范围 (不含 end)。"
            "返回 (因子矩阵 (n_stocks, n_segments * n_combos * 32), 列名列表)。",
            "minute_data", "segments", "segment_bounds", "k_values", "align_methods", "distance_metrics",
            "distance_thresholds", "lookback_values", "n_threads")
{
    const auto cube_arr = th::pyin::minute_cube_arg(args, 0);
    const auto segments = args.get<std::vector<std::string>>(1);
    std::vector<std::pair<uint64_t, uint64_t>> bounds;
    args.with_prefix(2, [&] {
        // Each bound must be a 2-tuple whose items convert to uint64_t. The conversions run inside
        // with_prefix for argument 2.
        for (const auto& t : th::pyin::fixed_tuples(args.obj(2), 2))
            bounds.emplace_back(py::Converter<uint64_t>::convert(PyTuple_GET_ITEM(t.get(), 0)),
                                py::Converter<uint64_t>::convert(PyTuple_GET_ITEM(t.get(), 1)));
        return 0;
    });
    const auto grid = th::pyin::param_grid(args, 3);
    const auto n_threads = args.get<uint64_t>(8);
    // Checking lengths here, before copy_cube, reports a mismatch without copying the cube first.
    // The C++ function checks the same condition again.
    if (segments.size() != bounds.size()) py::raise_value_error(th::kMsgSegmentsLength);
    const auto cube = th::pyin::copy_cube(cube_arr);
    auto r = py::check(th::theme_cluster_factors_from_minute(cube, segments, bounds, grid, n_threads));
    // The factor values are moved into the array rather than copied, and the names are converted
    // separately.
    auto arr = py::array(std::move(r.factors.values),
                         {static_cast<std::ptrdiff_t>(r.factors.rows), static_cast<std::ptrdiff_t>(r.factors.cols)});
    return py::tuple(std::move(arr), py::from(r.names));
}
