/*
 * Python entry point that takes the three path arguments, optional thread count and detail flag,
 * and runs batch_factor_neutralization over the factor directory.
 */
#include "binding/binding.hpp"
#include "factor_neutralization_io_optimized.hpp"

namespace py = qv::py;

QV_FUNCTION(batch_factor_neutralization_io_optimized,
            "把目录中每个 parquet 因子文件对风格因子做截面中性化（先排序再对 41 个风格因子回归取残差），"
            "结果以同名文件写入 output_dir。",
            "style_data_path", "factor_files_dir", "output_dir", py::opt("num_threads"), py::opt("log_detailed"))
{
    auto style = args.get<py::Path>(0).text;
    auto dir = args.get<py::Path>(1).text;
    auto out = args.get<py::Path>(2).text;
    auto threads = args.get_opt<uint64_t>(3);
    // The detail flag defaults to false when the caller leaves it out; an absent thread count
    // stays empty and is passed on as is.
    const bool detailed = args.get_or<bool>(4, false);
    py::check(qv::factor_neutralization::batch_factor_neutralization(style, dir, out, threads, detailed));
    return py::none();
}
