/*
 * Python bindings for the three order-contamination routines. Each reads its 1-D int64 arrays by
 * position and builds Params from the two optional trailing arguments. It calls the core routine
 * and passes the Result through py::check before wrapping the returned column or columns as NumPy
 * arrays.
 */
#include "binding/binding.hpp"
#include "order_contamination.hpp"

namespace py = qv::py;
namespace oc = qv::order_contamination;

namespace {
// The raw percent and seconds are passed unchanged to Params::from, which turns them into a
// bounded share and a nanosecond half-width. The defaults 10.0 and 1.0 match the Params member
// defaults.
oc::Params params(py::Args& args, size_t first) {
    const double pct = args.get_or<double>(first, 10.0);
    const double window = args.get_or<double>(first + 1, 1.0);
    return oc::Params::from(pct, window);
}
}  // namespace

QV_FUNCTION(order_contamination,
            "优化版订单浸染函数 - 高性能单线程版本\n\n"
            "按成交量总和取前 top_percentile% 的订单为大单; 其余成交改记为时间窗口 (±time_window_seconds) "
            "内最近的大单成交的订单号。exchtime 为升序纳秒时间。",
            "exchtime", "order", "volume", py::dflt("top_percentile"), py::dflt("time_window_seconds"))
{
    auto t = args.array<int64_t>(0, 1);
    auto o = args.array<int64_t>(1, 1);
    auto v = args.array<int64_t>(2, 1);
    // The options start after the three arrays, at argument 3.
    const auto p = params(args, 3);
    return py::array(py::check(oc::contaminate(t.view1(), o.view1(), v.view1(), p)));
}

QV_FUNCTION(order_contamination_parallel,
            "并行版本的订单浸染函数（使用5核心，适用于大数据量）\n\n结果与 order_contamination 相同。",
            "exchtime", "order", "volume", py::dflt("top_percentile"), py::dflt("time_window_seconds"))
{
    auto t = args.array<int64_t>(0, 1);
    auto o = args.array<int64_t>(1, 1);
    auto v = args.array<int64_t>(2, 1);
    const auto p = params(args, 3);
    return py::array(py::check(oc::contaminate_parallel(t.view1(), o.view1(), v.view1(), p)));
}

QV_FUNCTION(order_contamination_bilateral,
            "双边订单浸染函数 - 分别处理买单和卖单的浸染\n\n返回 (新买单号, 新卖单号)。",
            "exchtime", "bid_order", "ask_order", "volume", py::dflt("top_percentile"),
            py::dflt("time_window_seconds"))
{
    auto t = args.array<int64_t>(0, 1);
    auto b = args.array<int64_t>(1, 1);
    auto a = args.array<int64_t>(2, 1);
    auto v = args.array<int64_t>(3, 1);
    // The bilateral form takes four arrays, so its options start at argument 4.
    const auto p = params(args, 4);
    auto [bid, ask] = py::check(oc::contaminate_bilateral(t.view1(), b.view1(), a.view1(), v.view1(), p));
    // The tuple order is bid then ask, matching the pair that contaminate_bilateral returns.
    return py::tuple(py::array(std::move(bid)), py::array(std::move(ask)));
}
