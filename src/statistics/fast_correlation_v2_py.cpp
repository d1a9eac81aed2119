/*
 * Python binding of the second correlation version, with the same arguments and defaults as
 * fast_correlation_matrix; the result is n x n for n input columns.
 */
#include "binding/binding.hpp"
#include "statistics/fast_correlation_v2.hpp"

namespace py = qv::py;

QV_FUNCTION(fast_correlation_matrix_v2,
            "列间Pearson相关系数矩阵（第二版：补偿求和均值，完整列连续存储），参数与 fast_correlation_matrix 相同。",
            "data", py::opt("method"), py::opt("min_periods"), py::opt("max_workers"))
{
    auto data = args.array<double>(0, 2);
    const std::string method = args.get_or<std::string>(1, "pearson");
    const uint64_t min_periods = args.get_or<uint64_t>(2, 1);
    const uint64_t max_workers = args.get_or<uint64_t>(3, 10);
    auto m = py::check(qv::statistics::fast_correlation_matrix_v2(data.view2(), method, min_periods, max_workers));
    const auto n = static_cast<std::ptrdiff_t>(data.shape(1));
    return py::array(std::move(m), {n, n});
}
