/*
 * Python entry for the series rank. It takes a float64 array and three optional arguments, using
 * "average", True and "keep" when they are left out, and py::check turns an error Result into a
 * Python exception.
 */
#include "binding/binding.hpp"
#include "series_rank.hpp"

namespace py = qv::py;

QV_FUNCTION(pandas_series_rank,
            "计算一维序列的排名, 与 pandas.Series.rank 的规则一致。\n\n"
            "method: \"average\"(默认), \"min\", \"max\", \"first\", \"dense\"; ascending: 默认 True;\n"
            "na_option: \"keep\"(默认, NaN 保持 NaN), \"top\"(NaN 排最前), \"bottom\"(NaN 排最后)。\n"
            "绝对差小于 1e-15 的值视为相同。",
            "data", py::opt("method"), py::opt("ascending"), py::opt("na_option"))
{
    // Argument 0 is read as a one-dimensional float64 array, the same way skew_numba asks for
    // three dimensions.
    auto data = args.array<double>(0, 1);
    const auto method = args.get_or<std::string>(1, "average");
    const bool ascending = args.get_or<bool>(2, true);
    const auto na_option = args.get_or<std::string>(3, "keep");
    return py::array(py::check(qv::series_rank::pandas_series_rank(data.view1(), method, ascending, na_option)));
}
