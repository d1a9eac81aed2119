/*
 * Python binding of rank_axis1: reads a 2-D float64 array and optional method, ascending and
 * na_option (defaults average, true and keep), ranks each row and returns a float64 array of the
 * same shape, built from the row-major result.
 */
#include "binding/binding.hpp"
#include "pandas_ext/rank_axis1.hpp"

namespace py = qv::py;
namespace pe = qv::pandas_ext;

QV_FUNCTION(rank_axis1,
            "按行对二维 float64 数组求秩 (从 1 开始)。method：average、min、max、first、dense；ascending 为 "
            "False 时最大值秩为 1；na_option：keep (NaN 保持 NaN)、top (NaN 排最前)、bottom (NaN 排最后)。",
            "data", py::dflt("method"), py::dflt("ascending"), py::dflt("na_option"))
{
    auto data = args.array<double>(0, 2);
    const std::string method = args.get_or<std::string>(1, "average");
    const bool ascending = args.get_or<bool>(2, true);
    const std::string na_option = args.get_or<std::string>(3, "keep");
    const auto v = data.view2();
    auto ranks = py::check(pe::rank_axis1(v, method, ascending, na_option));
    return py::array(std::move(ranks), {std::ptrdiff_t(v.rows), std::ptrdiff_t(v.cols)});
}
