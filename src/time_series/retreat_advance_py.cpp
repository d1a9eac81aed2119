/*
 * Exposes the two retreat-advance scans to Python. The first binding reads the seven columns as
 * arrays, wraps them as Trades and OrderBook views, and returns the six Result6 columns as numpy
 * arrays. The second reads the columns as vectors, fills an Options record from the optional
 * arguments, and returns the nine Result9 columns as a tuple. Each scan returns a Result, which
 * goes through py::check before any of its columns are read.
 */
#include "binding/binding.hpp"
#include "time_series/retreat_advance.hpp"
#include "time_series/retreat_advance_v2.hpp"

namespace py = qv::py;
namespace ra = qv::time_series::retreat_advance;
namespace ra2 = qv::time_series::retreat_advance_v2;

QV_FUNCTION(analyze_retreat_advance,
            "分析\"以退为进\"现象: 价格在局部高点处盘口挂有异常大的挂单量, 随后价格回落, 待该价位的大挂单消失后"
            "再成功突破该高点。\n\n"
            "参数:\n"
            "    trade_times: 逐笔成交时间 (纳秒时间戳)\n"
            "    trade_prices, trade_volumes: 成交价格与成交量\n"
            "    trade_flags: 成交标志, 大于 0 为主动买入\n"
            "    orderbook_times: 盘口快照时间 (纳秒时间戳)\n"
            "    orderbook_prices, orderbook_volumes: 盘口价位与挂单量\n"
            "    volume_percentile: 异常挂单量的分位数阈值, 默认 99.0\n"
            "    time_window_minutes: 匹配盘口大单与窗口成交量的时间窗口 (分钟), 默认 1.0; "
            "突破在 4 倍窗口内寻找\n\n"
            "返回:\n"
            "    六个 numpy 数组: 过程期间成交量, 局部高点的盘口挂单量, 窗口内成交量, 主动买入占比, "
            "价格种类数, 最大下跌比例\n\n"
            "示例:\n"
            "    >>> import numpy as np\n"
            "    >>> t = np.array([0, 1, 2, 3, 4], dtype=float) * 1e9\n"
            "    >>> p = np.array([10.0, 10.5, 10.2, 10.3, 10.6])\n"
            "    >>> res = analyze_retreat_advance(t, p, np.ones(5), np.ones(5), t[:1] + 1e9, p[1:2], np.array([500.0]))",
            "trade_times", "trade_prices", "trade_volumes", "trade_flags", "orderbook_times", "orderbook_prices",
            "orderbook_volumes", py::opt("volume_percentile"), py::opt("time_window_minutes"))
{
    // Argument positions follow the name list given to the macro: 0-3 are the trade columns, 4-6
    // the order-book columns, and 7-8 the optional scalars.
    auto tt = args.array<double>(0, 1);
    auto tp = args.array<double>(1, 1);
    auto tv = args.array<double>(2, 1);
    auto tf = args.array<double>(3, 1);
    auto bt = args.array<double>(4, 1);
    auto bp = args.array<double>(5, 1);
    auto bv = args.array<double>(6, 1);
    // An omitted percentile keeps 99.0 and an omitted window keeps 1.0 minute, which the scan
    // turns into a match window of 6e10 nanoseconds and a breakthrough search of four times that.
    const double pct = args.get_or<double>(7, ra::kDefaultPercentile);
    const double minutes = args.get_or<double>(8, ra::kDefaultWindowMinutes);
    // In the docstring example, 10.5 at one second has a lower neighbour on each side. The single
    // book entry (500 at 10.5, also at one second) is the whole book, so with m = 1 the threshold
    // index is min(0, trunc(0.99)) = 0 and the threshold is 500 itself.
    auto r = py::check(ra::analyze_retreat_advance({tt.view1(), tp.view1(), tv.view1(), tf.view1()},
                                                   {bt.view1(), bp.view1(), bv.view1()}, pct, minutes));
    // The six arrays keep the field order of Result6, which is also the order the docstring lists.
    return py::tuple(py::array(std::move(r.process_volume)), py::array(std::move(r.book_volume)),
                     py::array(std::move(r.window_volume)), py::array(std::move(r.buy_ratio)),
                     py::array(std::move(r.price_count)), py::array(std::move(r.max_decline)));
}

QV_FUNCTION(analyze_retreat_advance_v2,
            "分析\"以退为进\"现象 (纳秒版本): 局部高点处有异常大挂单, 价格回落后再突破高点。"
            "同一价位在 dedup_time_seconds 内重复出现的高点只分析第一个。\n\n"
            "参数:\n"
            "    trade_times, trade_prices, trade_volumes, trade_flags: 逐笔成交 (时间为纳秒时间戳, 标志 66 为主动买入)\n"
            "    orderbook_times, orderbook_prices, orderbook_volumes: 盘口快照各价位\n"
            "    volume_percentile: 异常挂单量分位数, 默认 99.0\n"
            "    time_window_minutes: 盘口匹配与窗口成交量的时间窗口 (分钟), 默认 1.0\n"
            "    breakthrough_threshold: 突破阈值 (百分比), 默认 0.0\n"
            "    dedup_time_seconds: 同价位高点去重的时间间隔 (秒), 默认 30.0\n"
            "    find_local_lows: 为 True 时分析局部低点的\"以进为退\"现象, 默认 False\n"
            "    interval_mode: 'full' (到突破点, 默认), 'retreat' (到最低点, 仅高点), 'advance' (到最高点, 仅低点)\n\n"
            "返回:\n"
            "    九个列表: 过程期间成交量, 极值价位最近时刻的盘口挂单量, 窗口内成交量, 主动买入占比, 价格种类数, "
            "最大变化比例, 持续时间(秒), 开始时间(纳秒), 极值价格\n\n"
            "示例:\n"
            "    >>> res = analyze_retreat_advance_v2(t, p, v, f, bt, bp, bv)\n"
            "    >>> res = analyze_retreat_advance_v2(t, p, v, f, bt, bp, bv, interval_mode='retreat')\n"
            "    >>> res = analyze_retreat_advance_v2(t, p, v, f, bt, bp, bv, find_local_lows=True, interval_mode='advance')",
            "trade_times", "trade_prices", "trade_volumes", "trade_flags", "orderbook_times", "orderbook_prices",
            "orderbook_volumes", py::opt("volume_percentile"), py::opt("time_window_minutes"),
            py::opt("breakthrough_threshold"), py::opt("dedup_time_seconds"), py::opt("find_local_lows"),
            py::opt("interval_mode"))
{
    // The seven columns are read as plain vectors in argument order: trade columns at 0-3, book
    // columns at 4-6.
    std::vector<std::vector<double>> in;
    for (size_t i = 0; i < 7; ++i) in.push_back(args.get<std::vector<double>>(i));
    // Each optional argument falls back to its Options initialiser, so an omitted keyword keeps
    // 99.0, 1.0 minute, 0.0 percent, 30 seconds, highs and 'full'.
    ra2::Options opt;
    opt.volume_percentile = args.get_or<double>(7, opt.volume_percentile);
    opt.time_window_minutes = args.get_or<double>(8, opt.time_window_minutes);
    opt.breakthrough_threshold = args.get_or<double>(9, opt.breakthrough_threshold);
    opt.dedup_time_seconds = args.get_or<double>(10, opt.dedup_time_seconds);
    opt.find_local_lows = args.get_or<bool>(11, opt.find_local_lows);
    // The mode string is passed on as given; any value other than 'full', 'retreat' or 'advance'
    // comes back from the scan as kBadIntervalMode.
    opt.interval_mode = args.get_or<std::string>(12, opt.interval_mode);
    using V = qv::View1<double>;
    auto r = py::check(ra2::analyze_retreat_advance_v2(
        {V::of(in[0]), V::of(in[1]), V::of(in[2]), V::of(in[3])}, {V::of(in[4]), V::of(in[5]), V::of(in[6])}, opt));
    // Nine columns in Result9 order, each holding one value per episode found.
    return py::tuple(r.process_volume, r.book_volume, r.window_volume, r.buy_ratio, r.price_count, r.max_change,
                     r.duration_seconds, r.start_time, r.extreme_price);
}
