/*
 * Exposes the four half-move timing functions to Python with one shared argument layout. Each
 * wrapper goes through `run`, which fetches the two arrays, fills a `HalfMoveInput` through
 * `read_input`, calls one time_series implementation and turns its `Result` into a Python object
 * after `py::check` unwraps it. `QV_HALF_PARAMS` gives all four functions the same parameter names
 * and order, and the indices in `read_input` rely on that order.
 */
#include "binding/binding.hpp"
#include "time_series/half_extreme.hpp"

namespace py = qv::py;
namespace ts = qv::time_series;

namespace {

// times, prices, time_window=5.0, direction="ignore", timeout_seconds=None
ts::HalfMoveInput read_input(py::Args& args, py::Array<double>& times, py::Array<double>& prices) {
    // Options the caller leaves out keep the defaults set here, which are the same as the struct's
    // own defaults.
    ts::HalfMoveInput in;
    // Only views are stored, so the arrays they point into must stay alive for as long as `in` is
    // used.
    in.times = times.view1();
    in.prices = prices.view1();
    // Positions 2 to 4 follow the order in `QV_HALF_PARAMS`: time_window, then direction, then
    // timeout_seconds.
    in.time_window = args.get_or<double>(2, 5.0);
    in.direction = args.get_or<std::string>(3, "ignore");
    // An absent argument leaves the optional empty, and the docstring says that means no time
    // limit.
    in.timeout_seconds = args.get_opt<double>(4);
    return in;
}

// Shared body for every wrapper. `fn` receives a filled input and must return a `Result` that
// `py::check` can unwrap.
template <class F>
py::Object run(py::Args& args, F&& fn) {
    // The arrays live in this frame, so the views that `read_input` copies into `in` stay valid
    // until `fn` returns and its result has been converted.
    auto times = args.array<double>(0, 1);
    auto prices = args.array<double>(1, 1);
    const auto in = read_input(args, times, prices);
    return py::from(py::check(fn(in)));
}

}  // namespace

// Two required arrays come first, then two arguments with defaults and one optional; this order
// must match the indices used in `read_input`.
#define QV_HALF_PARAMS "times", "prices", py::dflt("time_window"), py::dflt("direction"), py::opt("timeout_seconds")

QV_FUNCTION(find_half_energy_time,
            "计算每个时刻价格走完窗口末端变动(能量)一半所需的时间。\n\n"
            "能量 = 窗口末端(时间差首次不小于 time_window 的有效价格)相对当前价格的绝对变化率; "
            "返回在窗口内首次达到能量一半的时间(秒)。\n\n"
            "参数:\n"
            "  times: 纳秒时间戳, 一维 float64 数组(除以 1e9 得到秒)\n"
            "  prices: 价格, 一维 float64 数组, 长度不小于 times\n"
            "  time_window: 窗口(秒), 默认 5.0\n"
            "  direction: \"pos\" 只看上涨, \"neg\" 只看下跌, 其他(默认 \"ignore\")不区分\n"
            "  timeout_seconds: 计算时间上限(秒), 超时返回全 NaN 列表; None 表示不限时\n\n"
            "返回: float 列表; 特殊情况: 当前价格无效为 NaN, 最后一个时刻或无窗口末端为 0.0, "
            "能量为 0 为 0.0, 窗口内未达到一半为 time_window, 方向不符为 NaN。\n\n"
            "示例:\n"
            "  >>> df = pd.DataFrame({'exchtime': [0, 1e9, 2e9, 6e9], 'price': [10.0, 10.1, 10.2, 10.2]})\n"
            "  >>> find_half_energy_time(df.exchtime.to_numpy(float), df.price.to_numpy(), 5.0)",
            QV_HALF_PARAMS)
{
    // Energy variant: the move is measured to the first valid price at or after the end of the
    // window.
    return run(args, [](const ts::HalfMoveInput& in) { return ts::find_half_energy_time(in); });
}

QV_FUNCTION(find_half_extreme_time,
            "计算每个时刻价格走完窗口内最大变动一半所需的时间。\n\n"
            "在 time_window 秒的窗口内找出最大涨幅与最大跌幅, 取占优的方向(相等时取下跌), "
            "返回首次达到该变动一半的时间(秒)。\n\n"
            "参数:\n"
            "  times: 纳秒时间戳, 一维 float64 数组\n"
            "  prices: 价格, 一维 float64 数组, 长度不小于 times\n"
            "  time_window: 窗口(秒), 默认 5.0\n"
            "  direction: \"pos\" 只看上涨, \"neg\" 只看下跌, 其他(默认 \"ignore\")取占优方向\n"
            "  timeout_seconds: 计算时间上限(秒), 超时返回全 NaN 列表\n\n"
            "返回: float 列表; 当前价格无效为 NaN; 没有变动时为 time_window (\"pos\"/\"neg\" 下为 NaN)。\n\n"
            "示例:\n"
            "  >>> times = np.array([0, 1e9, 2e9, 3e9]); prices = np.array([10.0, 10.2, 10.4, 10.3])\n"
            "  >>> find_half_extreme_time(times, prices)\n"
            "  [2.0, 1.0, 1.0, 5.0]\n"
            "  # 分钟数据: find_half_extreme_time(minute_ns, close, time_window=300.0)",
            QV_HALF_PARAMS)
{
    // Extreme variant: the move is the dominant largest rise or fall inside the window.
    return run(args, [](const ts::HalfMoveInput& in) { return ts::find_half_extreme_time(in); });
}

QV_FUNCTION(fast_find_half_extreme_time,
            "find_half_extreme_time 的优化版本。\n\n"
            "优化: 1) 预计算并缓存窗口末端与起点价格的倒数; 2) 连续的内存布局; 3) 更少的分支; "
            "4) 预先确定搜索边界后用二分查找定位一半变动(假定窗口内变动单调)。参数与返回同 find_half_extreme_time。",
            QV_HALF_PARAMS)
{
    // According to its docstring this variant finds the half-way point by binary search and
    // expects the move inside the window to be monotone.
    return run(args,
               [](const ts::HalfMoveInput& in) { return ts::fast_extreme::fast_find_half_extreme_time(in); });
}

QV_FUNCTION(super_find_half_extreme_time,
            "fast_find_half_extreme_time 的进一步优化版本。\n\n"
            "在其基础上: 1) 向量化的窗口末端预计算; 2) 缓存; 3) 直接内存访问; 4) 预过滤无效价格; "
            "5) 多线程(共享线程池, 每批 512 个时刻; 二分查找失败时线性扫描)。参数与返回同 find_half_extreme_time。",
            QV_HALF_PARAMS)
{
    // Same contract as the fast variant; the work runs on the shared pool in batches of 512 ticks.
    return run(args,
               [](const ts::HalfMoveInput& in) { return ts::super_extreme::super_find_half_extreme_time(in); });
}
