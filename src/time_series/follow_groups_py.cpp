/*
 * Exposes the follow-trade functions to Python. Each body wraps its one-dimensional arrays as
 * views, packs them with time_window into a FollowInput, and passes that to the matching core
 * function. py::check is applied to the Result before conversion to a list. Bindings without flags
 * pass std::nullopt, so flags are only compared in the variants that take them.
 */
#include "binding/binding.hpp"
#include "time_series/follow_groups.hpp"

namespace py = qv::py;
namespace ts = qv::time_series;

QV_FUNCTION(mark_follow_groups,
            "标记每一行之后 0.1 秒(time_window)内价格与成交量都相同的行所组成的组。\n\n"
            "组号从 1 开始, 每开一个新组加 1; 0 表示不属于任何组(价格或成交量无效)。\n\n"
            "参数:\n"
            "  times: 纳秒时间戳(一维 float64); prices, volumes: 一维 float64, 长度不小于 times\n"
            "  time_window: 时间窗口(秒), 默认 0.1\n\n"
            "返回: int 列表。\n\n"
            "示例:\n"
            "  >>> df = pd.DataFrame({'exchtime': [0, 0.05e9, 0.08e9, 0.5e9, 0.55e9],\n"
            "  ...                    'price': [10.0, 10.0, 10.0, 10.1, 10.1], 'volume': [100.0] * 5})\n"
            "  >>> mark_follow_groups(df.exchtime.values, df.price.values, df.volume.values)\n"
            "  [1, 1, 1, 2, 2]",
            "times", "prices", "volumes", py::dflt("time_window"))
{
    auto times = args.array<double>(0, 1);
    auto prices = args.array<double>(1, 1);
    auto volumes = args.array<double>(2, 1);
    // The window defaults to 0.1 s here as well as in FollowInput, so omitting the argument keeps
    // both at the same value.
    ts::FollowInput in{times.view1(), prices.view1(), volumes.view1(), std::nullopt, args.get_or<double>(3, 0.1)};
    return py::from(py::check(ts::mark_follow_groups(in)));
}

QV_FUNCTION(mark_follow_groups_with_flag,
            "同 mark_follow_groups, 另外要求主动买卖标志(flags)相同。\n\n"
            "参数: times, prices, volumes (一维 float64), flags (一维 int64, 如 66 买 / 83 卖), time_window 默认 0.1。\n\n"
            "示例:\n"
            "  >>> mark_follow_groups_with_flag(t, p, v, np.array([66, 66, 83, 66, 83]))\n"
            "  [1, 1, 2, 3, 4]",
            "times", "prices", "volumes", "flags", py::dflt("time_window"))
{
    auto times = args.array<double>(0, 1);
    auto prices = args.array<double>(1, 1);
    auto volumes = args.array<double>(2, 1);
    auto flags = args.array<int64_t>(3, 1);
    // Example from the docstring: flags 66,66,83,66,83 split rows 0 and 1 into group 1. Row 2
    // differs in flag and is alone in group 2. Rows 3 and 4 lie beyond the window of row 0 and
    // differ in flag, so they get groups 3 and 4.
    ts::FollowInput in{times.view1(), prices.view1(), volumes.view1(), flags.view1(), args.get_or<double>(4, 0.1)};
    return py::from(py::check(ts::mark_follow_groups(in)));
}

QV_FUNCTION(find_follow_volume_sum_same_price,
            "对每一行, 求之后 time_window 秒内成交量相同(且可选价格相同)的各行成交量之和(含本行)。\n\n"
            "参数:\n"
            "  times: 纳秒时间戳; prices, volumes: 一维 float64, 长度不小于 times\n"
            "  time_window: 时间窗口(秒), 默认 0.1\n"
            "  check_price: 默认 True; False 时只比较成交量\n"
            "  filter_ratio: 默认 0 不屏蔽; 大于 0 时把出现最频繁的前 filter_ratio 比例的成交量种类所在行设为 NaN\n"
            "  timeout_seconds: 计算时间上限(秒), 超时返回全 NaN 列表\n\n"
            "返回: float 列表; 没有跟随成交的行与最后一行为 NaN。\n\n"
            "示例:\n"
            "  >>> find_follow_volume_sum_same_price(t, p, v, time_window=0.1, filter_ratio=0.1)",
            "times", "prices", "volumes", py::dflt("time_window"), py::dflt("check_price"), py::dflt("filter_ratio"),
            py::opt("timeout_seconds"))
{
    auto times = args.array<double>(0, 1);
    auto prices = args.array<double>(1, 1);
    auto volumes = args.array<double>(2, 1);
    ts::FollowInput in{times.view1(), prices.view1(), volumes.view1(), std::nullopt, args.get_or<double>(3, 0.1)};
    ts::FollowSumOptions opt;
    opt.check_price = args.get_or<bool>(4, true);
    // A ratio of 0 or less skips masking entirely; any positive ratio masks at least one volume
    // when some row has a sum.
    opt.filter_ratio = args.get_or<double>(5, 0.0);
    // Without a limit the scan never checks the clock; on expiry the result is a list of NaN, not
    // an error.
    opt.timeout_seconds = args.get_opt<double>(6);
    return py::from(py::check(ts::find_follow_volume_sum_same_price(in, opt)));
}

QV_FUNCTION(find_follow_volume_sum_same_price_and_flag, "", "times", "prices", "volumes", "flags",
            py::dflt("time_window"))
{
    auto times = args.array<double>(0, 1);
    auto prices = args.array<double>(1, 1);
    auto volumes = args.array<double>(2, 1);
    auto flags = args.array<int64_t>(3, 1);
    // No options apply here: the result never masks, never times out, and gives every row at least
    // its own volume.
    ts::FollowInput in{times.view1(), prices.view1(), volumes.view1(), flags.view1(), args.get_or<double>(4, 0.1)};
    return py::from(py::check(ts::find_follow_volume_sum_same_price_and_flag(in)));
}
