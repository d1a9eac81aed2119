/*
 * Python bindings for the theme feature expansion and for the last day's full-day cluster scatter.
 * Each reads the minute cube and its optional integers, copies the cube into one MinuteCube buffer
 * and runs the computation. It then reshapes the flat result vectors into arrays, using widths it
 * already knows, and returns the pieces as a tuple.
 */
#include "binding/binding.hpp"
#include "theme_cluster_factors/theme_inputs_py.hpp"
#include "theme_feature_expansion/expansion.hpp"
#include "theme_feature_expansion/scatter.hpp"

namespace py = qv::py;
namespace th = qv::theme;

QV_FUNCTION(compute_theme_feature_expansion_from_minute,
            "从分钟数据立方体计算最后一天每只股票的主题扩展特征: 全天、开盘 30 分钟、收盘 30 分钟三个时段各自聚类, "
            "再给出相对主题的路径、资金、软归属、开盘信号与收盘确认等特征。\n\n"
            "返回 (16 个向量组数组, 52 个标量数组, 向量组名, 标量名)。summary_dim 为 3、7 或 17。",
            "minute_data", py::dflt("k"), py::dflt("summary_dim"), py::dflt("n_threads"))
{
    const auto cube_arr = th::pyin::minute_cube_arg(args, 0);
    // Defaults when omitted: k 30, summary_dim 17, n_threads 8.
    const auto k = args.get_or<uint64_t>(1, 30);
    const auto summary_dim = args.get_or<uint64_t>(2, 17);
    const auto n_threads = args.get_or<uint64_t>(3, 8);
    const auto cube = th::pyin::copy_cube(cube_arr);
    auto r = py::check(th::compute_theme_feature_expansion(cube, k, summary_dim, n_threads));
    const auto n = static_cast<std::ptrdiff_t>(r.n_stocks);
    std::vector<py::Object> groups, scalars, group_names, scalar_names;
    for (size_t g = 0; g < r.groups.size(); ++g) {
        // Group g is stored flat and stock-major, so it becomes an n_stocks x width array, with
        // the width taken from kExpansionGroups at the same index; the name list is built in the
        // same loop, so names and arrays line up.
        groups.push_back(py::array(std::move(r.groups[g]), {n, static_cast<std::ptrdiff_t>(th::kExpansionGroups[g].width)}));
        group_names.push_back(py::from(th::kExpansionGroups[g].name));
    }
    for (size_t i = 0; i < r.scalars.size(); ++i) {
        // Scalars stay one-dimensional, one value per stock, and are named from kExpansionScalars
        // by index.
        scalars.push_back(py::array(std::move(r.scalars[i])));
        scalar_names.push_back(py::from(th::kExpansionScalars[i]));
    }
    return py::tuple(py::list_of(std::move(groups)), py::list_of(std::move(scalars)),
                     py::list_of(std::move(group_names)), py::list_of(std::move(scalar_names)));
}

QV_FUNCTION(get_theme_cluster_scatter_3d,
            "最后一天全天时段的主题聚类三维散点: 每只股票的 (收益, 对数成交额, 净流入) 坐标、主题标签 "
            "(未参与聚类为 -1)、各主题中心与主题数。",
            "minute_data", py::dflt("k"), py::dflt("n_threads"))
{
    const auto cube_arr = th::pyin::minute_cube_arg(args, 0);
    const auto k = args.get_or<uint64_t>(1, 30);
    const auto n_threads = args.get_or<uint64_t>(2, 8);
    const auto cube = th::pyin::copy_cube(cube_arr);
    auto r = py::check(th::theme_cluster_scatter_3d(cube, k, n_threads));
    const auto n = static_cast<std::ptrdiff_t>(r.n_stocks), nc = static_cast<std::ptrdiff_t>(r.n_clusters);
    // Coordinates and centres are flat triples per stock and per theme, so they reshape to n x 3
    // and n_clusters x 3.
    return py::tuple(py::array(std::move(r.coords), {n, 3}), py::array(std::move(r.labels)),
                     py::array(std::move(r.centers), {nc, 3}), py::from(r.n_clusters));
}
