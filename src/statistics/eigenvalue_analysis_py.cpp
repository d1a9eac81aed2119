/*
 * Python bindings for the 237-row difference-matrix spectra; both functions share analyse and
 * differ only in the DifferenceFill they pass.
 */
#include "binding/binding.hpp"
#include "statistics/eigenvalue_analysis.hpp"

namespace py = qv::py;

namespace {

py::Object analyse(py::Args& args, qv::statistics::DifferenceFill fill) {
    auto matrix = args.array<double>(0, 2);
    auto out = py::check(qv::statistics::eigenvalue_analysis(matrix.view2(), fill));
    // The row count is kEigenRows rather than the input's row count, because the result always
    // holds 237 values per column.
    return py::array(std::move(out), {static_cast<std::ptrdiff_t>(qv::statistics::kEigenRows),
                                      static_cast<std::ptrdiff_t>(matrix.shape(1))});
}

}  // namespace

QV_FUNCTION(matrix_eigenvalue_analysis,
            "对237行矩阵的每一列构造差值矩阵 M[i][j] = c_i - c_j，返回其特征值模长（降序），形状(237, n)。\n"
            "含NaN/无穷大或全部相等的列输出NaN。",
            "matrix")
{
    return analyse(args, qv::statistics::DifferenceFill::Direct);
}

QV_FUNCTION(matrix_eigenvalue_analysis_optimized,
            "matrix_eigenvalue_analysis 的优化版：差值矩阵只计算上三角并取反填充下三角，结果相同。",
            "matrix")
{
    return analyse(args, qv::statistics::DifferenceFill::UpperMirrored);
}
