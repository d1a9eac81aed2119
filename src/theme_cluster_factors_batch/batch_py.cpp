/*
 * Python bindings of the batch theme functions. Each binding reads its arguments into matrix
 * lists, a parameter grid and a thread count, and calls the C++ driver. py::check turns a failed
 * Result into a Python exception before the factor matrix and its names are packed into a tuple.
 * The third binding only empties the process-wide cluster cache.
 */
#include "binding/binding.hpp"
#include "theme_cluster_factors/theme_inputs_py.hpp"
#include "theme_cluster_factors_batch/batch.hpp"
#include "theme_cluster_factors_batch/cached_clustering.hpp"

namespace py = qv::py;
namespace th = qv::theme;

namespace {

// The factor values are moved into a rows x cols array, so r.factors must not be read after this
// call. The names are converted on their own and returned with the array as a 2-tuple.
py::Object named_factors(th::NamedFactors&& r) {
    auto arr = py::array(std::move(r.factors.values),
                         {static_cast<std::ptrdiff_t>(r.factors.rows), static_cast<std::ptrdiff_t>(r.factors.cols)});
    return py::tuple(std::move(arr), py::from(r.names));
}

}  // namespace

QV_FUNCTION(theme_cluster_factors_batch,
            "对五个参数列表的每个组合计算主题因子 (每个 k 每天只聚类一次, 组合在私有线程池中并行)。\n\n"
            "返回 (因子矩阵 (n_stocks, n_combos * (16 + 2m)), 列名列表)。",
            "features_list", "micro_metrics_list", "k_values", "align_methods", "distance_metrics",
            "distance_thresholds", "lookback_values", "n_threads")
{
    // Positional layout: features at 0, micro at 1, the five grid lists at 2 to 6, and the thread
    // count at 7.
    auto features = th::pyin::matrix_list(args, 0);
    auto micro = th::pyin::matrix_list(args, 1);
    const auto grid = th::pyin::param_grid(args, 2);
    const auto n_threads = args.get<uint64_t>(7);
    return named_factors(
        py::check(th::theme_cluster_factors_batch(std::move(features), std::move(micro), grid, n_threads)));
}

QV_FUNCTION(theme_cluster_factors_batch_multi_segments,
            "多个日内时段的批量主题因子: 每个时段单独聚类, 所有 (时段, 参数组合) 在一个私有线程池中并行计算。\n\n"
            "segments_data: (时段名, features_list, micro_metrics_list) 元组的序列。返回 (因子矩阵, 列名列表)。",
            "segments_data", "k_values", "align_methods", "distance_metrics", "distance_thresholds",
            "lookback_values", "n_threads")
{
    std::vector<th::SegmentInput> segments;
    // Each item of argument 0 must be a 3-tuple of (name, features list, micro list). Its
    // conversions run inside with_prefix for argument 0.
    args.with_prefix(0, [&] {
        for (const auto& item : th::pyin::fixed_tuples(args.obj(0), 3)) {
            th::SegmentInput seg;
            seg.name = py::Converter<std::string>::convert(PyTuple_GET_ITEM(item.get(), 0));
            seg.features = th::pyin::matrix_list(PyTuple_GET_ITEM(item.get(), 1));
            seg.micro = th::pyin::matrix_list(PyTuple_GET_ITEM(item.get(), 2));
            segments.push_back(std::move(seg));
        }
        return 0;
    });
    // Here the grid lists start at position 1, so the thread count sits at 6.
    const auto grid = th::pyin::param_grid(args, 1);
    const auto n_threads = args.get<uint64_t>(6);
    return named_factors(py::check(th::theme_cluster_factors_batch_multi_segments(segments, grid, n_threads)));
}

// No computation fills the cache, so emptying it only changes what cluster_cache_size reports.
QV_FUNCTION_NOARGS(clear_theme_cluster_cache, "清空进程级的主题聚类缓存 (没有计算会读取或写入它)。")
{
    th::clear_cluster_cache();
    return py::none();
}
