/*
 * Exposes the five lagged-regression cores as Python functions that share one path. run reads the
 * series, past_periods and future_periods (plus alpha for the ridge versions), rejects a
 * non-contiguous array, unwraps the core's Result with py::check and reshapes the flat output into
 * a matrix. The OLS core takes no alpha, so a small adapter gives it the common Core signature.
 */
#include "binding/binding.hpp"
#include "lagged_regression/lagged_regression.hpp"

namespace py = qv::py;
namespace lr = qv::lagged_regression;

namespace {

using Core = qv::Result<std::vector<double>> (*)(std::span<const double>, uint64_t, uint64_t,
                                                 std::optional<double>);

py::Object as_matrix(std::vector<double>&& out, size_t n, uint64_t P, uint64_t F) {
    if (n == 0) return py::array(std::move(out), {0, 0});  // no rows: the width comes from no row
    // This is reached only after the core has succeeded, so F <= P holds and P - F + 1 cannot
    // wrap. For P = 5 and F = 2 the width is 2·4 = 8, and out holds n·8 values.
    const auto cols = static_cast<std::ptrdiff_t>(2 * (P - F + 1));
    return py::array(std::move(out), {static_cast<std::ptrdiff_t>(n), cols});
}

// Arguments are read by position; without with_alpha, index 3 is never read and alpha stays empty.
// Contiguity is checked before taking the span because the core reads the series as one flat
// block.
py::Object run(py::Args& args, bool with_alpha, Core core) {
    auto series = args.array<double>(0, 1);
    const auto P = args.get<uint64_t>(1);
    const auto F = args.get<uint64_t>(2);
    std::optional<double> alpha;
    if (with_alpha) alpha = args.get_opt<double>(3);
    if (!series.view1().contiguous()) py::raise_type_error("The given array is not contiguous");
    const auto s = series.view1().span();
    auto out = py::check(core(s, P, F, alpha));
    return as_matrix(std::move(out), s.size(), P, F);
}

// Drops alpha so that plain least squares fits the same Core pointer type as the ridge cores.
qv::Result<std::vector<double>> ols(std::span<const double> s, uint64_t P, uint64_t F, std::optional<double>) {
    return lr::rolling_lagged_regression(s, P, F);
}

}  // namespace

// Shared description of the arguments and the output layout, appended to the docstring of each
// function that includes it.
#define QV_LAGGED_DOC                                                                                       \
    "series: 一维时间序列 (float64, 连续); past_periods: 过去观测期数; future_periods: 预测期数, "          \
    "不得超过 past_periods。\n返回形状 (n, 2·x) 的二维数组, x = past_periods - future_periods + 1, 每行依次为 " \
    "r_lag1_past … r_lagx_past 与 r_lag1_future … r_lagx_future: 以该点为末端、长 past+future 的窗口中, "    \
    "k 阶自回归(含截距)在前 past 个值上的样本内 R² 与对后 future 个值一步预测的样本外 R²; 无定义处为 NaN。"

QV_FUNCTION(rolling_lagged_regression,
            "滚动滞后自回归 (普通最小二乘)。\n\n" QV_LAGGED_DOC,
            "series", "past_periods", "future_periods")
{
    return run(args, false, &ols);
}

// When alpha is omitted or None, run passes an empty optional and the core picks an automatic
// alpha for each regression.
QV_FUNCTION(rolling_lagged_regression_ridge,
            "滚动滞后自回归 (岭回归)。\n\n" QV_LAGGED_DOC
            "\nalpha: 正则化参数, 省略或 None 时按每个回归的样本数、系数个数与目标方差自适应选取。",
            "series", "past_periods", "future_periods", py::opt("alpha"))
{
    return run(args, true, &lr::rolling_lagged_regression_ridge);
}

QV_FUNCTION(rolling_lagged_regression_ridge_fast,
            "滚动滞后自回归 (岭回归, 优化版)。\n\n" QV_LAGGED_DOC
            "\nalpha: 正则化参数, 省略或 None 时自适应选取。\n优化: 更快的矩阵库 (Cholesky 分解), "
            "内存池与缓冲区复用以减少分配, alpha 参数缓存。",
            "series", "past_periods", "future_periods", py::opt("alpha"))
{
    return run(args, true, &lr::rolling_lagged_regression_ridge_fast);
}

QV_FUNCTION(rolling_lagged_regression_ridge_simd,
            "向量化 (SIMD) 版本的主函数。",
            "series", "past_periods", "future_periods", py::opt("alpha"))
{
    return run(args, true, &lr::rolling_lagged_regression_ridge_simd);
}

QV_FUNCTION(rolling_lagged_regression_ridge_incremental,
            "滞后自回归分析的增量更新版本。\n\n" QV_LAGGED_DOC
            "\nalpha: 正则化参数, 省略或 None 时自适应选取。\n核心优化: 增量维护 X'X 与 X'y 矩阵, "
            "避免重复计算; 利用相邻滑动窗口的重叠, 只计算差量; 预期提速 30-40%。",
            "series", "past_periods", "future_periods", py::opt("alpha"))
{
    return run(args, true, &lr::rolling_lagged_regression_ridge_incremental);
}
