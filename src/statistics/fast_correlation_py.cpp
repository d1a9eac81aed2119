/*
 * Python binding of the first correlation version; method defaults to pearson, min_periods to 1
 * and max_workers to 10, and the result is a square array with one row and column per input
 * column.
 */
#include "binding/binding.hpp"
#include "statistics/fast_correlation.hpp"

namespace py = qv::py;

QV_FUNCTION(fast_correlation_matrix,
            "列间Pearson相关系数矩阵（成对完整观测，同 pandas DataFrame.corr），并行计算。\n"
            "data: 二维float64数组（行为观测，列为变量，NaN为缺失）；method: 仅支持'pearson'；\n"
            "min_periods: 最少共同观测数（默认1）；max_workers: 私有线程池大小（默认10，0为共享池）。",
            "data", py::opt("method"), py::opt("min_periods"), py::opt("max_workers"))
{
    auto data = args.array<double>(0, 2);
    const std::string method = args.get_or<std::string>(1, "pearson");
    const uint64_t min_periods = args.get_or<uint64_t>(2, 1);
    const uint64_t max_workers = args.get_or<uint64_t>(3, 10);
    auto m = py::check(qv::statistics::fast_correlation_matrix(data.view2(), method, min_periods, max_workers));
    const auto n = static_cast<std::ptrdiff_t>(data.shape(1));
    return py::array(std::move(m), {n, n});
}
