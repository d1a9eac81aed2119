/*
 * Python entry points for the statistics routines. Each one reads its arguments by position and
 * calls the matching qv::statistics function. It turns that function's Result into the returned
 * array or list, and py::check handles an error Result first. The three rolling functions share
 * one helper that differs only in the Dispersion kind. The two correlation functions share one
 * helper that differs only in the function it calls.
 */
#include "binding/binding.hpp"
#include "statistics/statistics.hpp"

namespace py = qv::py;
namespace st = qv::statistics;

QV_FUNCTION(ols,
            "普通最小二乘(OLS)回归。\n\n"
            "x: (n, k) float64 自变量矩阵(不含常数列, 常数项自动加入); y: 长度 n 的 float64 响应变量;\n"
            "calculate_r2: 是否在末尾附加 R², 默认 True。\n"
            "返回 [截距, β1, ..., βk] (以及 R²)。",
            "x", "y", py::opt("calculate_r2"))
{
    // x is read as a two-dimensional array and y as a one-dimensional one. The constant column
    // comes from ols, not from this binding.
    auto x = args.array<double>(0, 2);
    auto y = args.array<double>(1, 1);
    // R^2 is appended unless the caller passes False, so by default the result has k + 2 values:
    // the intercept, k slopes and R^2.
    const bool r2 = args.get_or<bool>(2, true);
    return py::array(py::check(st::ols(x.view2(), y.view1(), r2)));
}

QV_FUNCTION(ols_predict,
            "使用已有数据和响应变量，对新的数据点进行OLS线性回归预测。\n\n"
            "x: (n, k) 训练自变量; y: 长度 n 的响应变量; x_pred: (p, k) 待预测的自变量。返回长度 p 的预测值。",
            "x", "y", "x_pred")
{
    auto x = args.array<double>(0, 2);
    auto y = args.array<double>(1, 1);
    // x_pred is a second two-dimensional array whose rows are the points to predict, one output
    // value per row.
    auto xp = args.array<double>(2, 2);
    return py::array(py::check(st::ols_predict(x.view2(), y.view1(), xp.view2())));
}

QV_FUNCTION(ols_residuals,
            "计算普通最小二乘(OLS)回归的残差序列。\n\n"
            "只用 y 与各自变量均非 NaN 的行拟合; 返回每行的残差, 不完整的行为 NaN。",
            "x", "y")
{
    auto x = args.array<double>(0, 2);
    auto y = args.array<double>(1, 1);
    // Incomplete rows come back as NaN rather than being dropped, so the output keeps one value
    // per row of x.
    return py::array(py::check(st::ols_residuals(x.view2(), y.view1())));
}

namespace {

// Shared body of the three rolling functions. prices, lookback and interval are required, and an
// interval of 0 is passed on to rolling_dispersion, which refuses it.
py::Object rolling(py::Args& args, st::Dispersion kind)
{
    auto p = args.array<double>(0, 1);
    const auto lookback = args.get<uint64_t>(1);
    const auto interval = args.get<uint64_t>(2);
    // An omitted min_periods takes the kind's default, 3 for Qcv and 2 otherwise. An explicit 0 is
    // passed through unchanged and means no minimum.
    const auto min_periods = args.get_or<uint64_t>(3, st::default_min_periods(kind));
    return py::array(py::check(st::rolling_dispersion(p.view1(), lookback, interval, min_periods, kind)));
}

}  // namespace

QV_FUNCTION(rolling_volatility,
            "计算价格序列的滚动波动率。\n\n"
            "每个位置取过去 lookback 个点的窗口, 从窗口最早的点起每隔 interval 取一个样本, "
            "计算相邻样本对数收益率的总体标准差。样本数少于 min_periods(默认2) 时为 NaN。",
            "prices", "lookback", "interval", py::opt("min_periods"))
{
    return rolling(args, st::Dispersion::Volatility);
}

QV_FUNCTION(rolling_cv,
            "计算价格序列的滚动变异系数(CV)。\n\n"
            "采样方式同 rolling_volatility; 值为对数收益率的标准差除以其均值的绝对值, "
            "均值接近0时为 NaN。min_periods 默认2。",
            "values", "lookback", "interval", py::opt("min_periods"))
{
    return rolling(args, st::Dispersion::Cv);
}

QV_FUNCTION(rolling_qcv,
            "计算价格序列的滚动四分位变异系数(QCV)。\n\n"
            "采样方式同 rolling_volatility; 值为对数收益率的四分位距除以其中位数的绝对值, "
            "中位数接近0时为 NaN。min_periods 默认3。",
            "values", "lookback", "interval", py::opt("min_periods"))
{
    return rolling(args, st::Dispersion::Qcv);
}

QV_FUNCTION(max_range_loop,
            "计算序列中每个位置结尾的最长连续子序列长度，其中子序列的最大值在该位置。\n\n"
            "allow_equal 为 True 时相等的早先值可留在子序列中。",
            "s", py::dflt("allow_equal"))
{
    // The series is read into a std::vector<double>, which is the type the run-length routines
    // take.
    const auto s = args.get<std::vector<double>>(0);
    // allow_equal is true unless the caller gives it, so by default equal earlier values stay
    // inside a run.
    const bool allow_equal = args.given(1) ? args.get<bool>(1) : true;
    return py::from(st::max_range_loop(s, allow_equal));
}

QV_FUNCTION(min_range_loop,
            "计算序列中每个位置结尾的最长连续子序列长度，其中子序列的最小值在该位置。\n\n"
            "allow_equal 为 True 时相等的早先值可留在子序列中。",
            "s", py::dflt("allow_equal"))
{
    const auto s = args.get<std::vector<double>>(0);
    const bool allow_equal = args.given(1) ? args.get<bool>(1) : true;
    return py::from(st::min_range_loop(s, allow_equal));
}

namespace {

// Shared body of both correlation entry points. f is either the threaded or the single-threaded
// function, and both take the same four arguments.
template <class F>
py::Object corrwith(py::Args& args, F f)
{
    auto a = args.array<double>(0, 2);
    auto b = args.array<double>(1, 2);
    // axis defaults to 0 and drop_na to true. Both go to f unchanged, and the result has
    // min(cols1, cols2) values.
    const auto axis = args.get_or<int32_t>(2, 0);
    const bool drop_na = args.get_or<bool>(3, true);
    return py::array(py::check(f(a.view2(), b.view2(), axis, drop_na)));
}

}  // namespace

QV_FUNCTION(dataframe_corrwith,
            "计算两个数据框对应列的相关系数。\n\n"
            "按位置配对两表的列, 计算 Pearson 相关系数(多线程)。drop_na 为 True 时剔除含 NaN 的行。",
            "df1", "df2", py::opt("axis"), py::opt("drop_na"))
{
    return corrwith(args, st::dataframe_corrwith);
}

QV_FUNCTION(dataframe_corrwith_single_thread,
            "计算两个数据框对应列的相关系数（单线程版本）。\n\n"
            "结果与 dataframe_corrwith 完全相同。",
            "df1", "df2", py::opt("axis"), py::opt("drop_na"))
{
    return corrwith(args, st::dataframe_corrwith_single_thread);
}
