/*
 * Exposes both correlation routines as module functions taking two 2-D double arrays, passing the
 * routine's result through py::check and returning the vector as an array.
 */
#include "binding/binding.hpp"
#include "column_correlation.hpp"

namespace py = qv::py;

QV_FUNCTION(column_correlation_fast,
            "两个同形状 n×n 数组逐列的Pearson相关系数（跳过含NaN的行），返回长度n的数组。", "array1", "array2")
{
    auto a = args.array<double>(0, 2);
    auto b = args.array<double>(1, 2);
    return py::array(py::check(qv::column_correlation::column_correlation_fast(a.view2(), b.view2())));
}

QV_FUNCTION(column_correlation_batch, "逐列相关系数的分批版（每批8列），结果与 column_correlation_fast 相同。",
            "array1", "array2")
{
    auto a = args.array<double>(0, 2);
    auto b = args.array<double>(1, 2);
    return py::array(py::check(qv::column_correlation::column_correlation_batch(a.view2(), b.view2())));
}
