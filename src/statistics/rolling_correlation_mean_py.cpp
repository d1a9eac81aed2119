/*
 * Binds rolling_correlation_mean and rolling_correlation_skew to Python; both read the same
 * arguments through rolling_stat and differ only in the WindowStat they pass.
 */
#include "binding/binding.hpp"
#include "statistics/rolling_correlation_mean.hpp"

namespace py = qv::py;

namespace {

py::Object rolling_stat(py::Args& args, qv::statistics::WindowStat stat) {
    auto data = args.array<double>(0, 2);
    const uint64_t window = args.get<uint64_t>(1);
    const auto min_periods = args.get_opt<uint64_t>(2);
    // max_workers defaults to 10 when omitted; an absent min_periods stays empty, so
    // rolling_correlation_stat falls back to window_size.
    const uint64_t max_workers = args.get_or<uint64_t>(3, 10);
    std::optional<size_t> mp;
    if (min_periods) mp = static_cast<size_t>(*min_periods);
    // The Result goes through py::check, and the per-row vector is returned as an array.
    return py::array(py::check(qv::statistics::rolling_correlation_stat(data.view2(), window, mp, max_workers, stat)));
}

}  // namespace

QV_FUNCTION(rolling_correlation_mean,
            "滚动窗口相关系数矩阵的均值：每一行取其结尾窗口内各列的相关系数矩阵，返回矩阵元素（含对角线）的均值。\n"
            "min_periods 默认等于 window_size；max_workers 默认10，0为共享线程池。",
            "data", "window_size", py::opt("min_periods"), py::opt("max_workers"))
{
    return rolling_stat(args, qv::statistics::WindowStat::Mean);
}

QV_FUNCTION(rolling_correlation_skew,
            "滚动窗口相关系数矩阵的偏度：每一行取其结尾窗口内各列的相关系数矩阵，返回矩阵元素的样本偏度。\n"
            "min_periods 默认等于 window_size；max_workers 默认10，0为共享线程池。",
            "data", "window_size", py::opt("min_periods"), py::opt("max_workers"))
{
    return rolling_stat(args, qv::statistics::WindowStat::Skew);
}
