/*
 * Python bindings for the two modified-matrix functions: each takes a 2-D float64 array, turns a
 * failed Result into a Python error through py::check, and returns a NumPy array.
 */
#include "binding/binding.hpp"
#include "statistics/eigenvalue_analysis_modified.hpp"

namespace py = qv::py;

QV_FUNCTION(matrix_eigenvalue_analysis_modified,
            "修正差值矩阵特征值：对每一列构造 D[i][j] = c_i - c_j (i<j)、|c_i - c_j| (i>j)，返回特征值（按绝对值降序），\n"
            "形状(m, n)。含NaN/无穷大的列输出NaN，平坦的列输出0。",
            "matrix")
{
    auto matrix = args.array<double>(0, 2);
    auto out = py::check(qv::statistics::matrix_eigenvalue_analysis_modified(matrix.view2()));
    // Both functions return rows x cols values, so the output shape is the input shape.
    return py::array(std::move(out), {static_cast<std::ptrdiff_t>(matrix.shape(0)),
                                      static_cast<std::ptrdiff_t>(matrix.shape(1))});
}

QV_FUNCTION(matrix_eigenvalue_analysis_modified_ultra,
            "修正差值矩阵特征值（限时版）：不超过100行精确迭代（每列500毫秒计时），101-200行近似，201-250行抽样，\n"
            "251行以上跳过（NaN）。print_stats=True 时打印各列结果统计。",
            "matrix", py::dflt("print_stats"))
{
    auto matrix = args.array<double>(0, 2);
    // print_stats is false unless the caller passes it.
    const bool print_stats = args.given(1) ? args.get<bool>(1) : false;
    auto out = py::check(qv::statistics::matrix_eigenvalue_analysis_modified_ultra(matrix.view2(), print_stats));
    return py::array(std::move(out), {static_cast<std::ptrdiff_t>(matrix.shape(0)),
                                      static_cast<std::ptrdiff_t>(matrix.shape(1))});
}
