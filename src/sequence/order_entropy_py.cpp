/*
 * Python bindings for the order-entropy functions. Each entry point reads exchtime, order and
 * volume as 1-D arrays in the first three positions through trade_arrays. It then forms an
 * OrderTrades of views over them and converts the Result into a float or an array. The two
 * entropy-change entry points share entropy_change and differ only in the side they pass.
 */
#include "binding/binding.hpp"
#include "sequence/order_entropy.hpp"

namespace py = qv::py;
namespace sq = qv::sequence;

namespace {

// Owns the three arrays, so the views built by view() stay valid while a TradeArrays value is
// alive. Each caller keeps it in a local for the whole call.
struct TradeArrays {
    py::Array<double> exchtime;
    py::Array<int64_t> order;
    py::Array<double> volume;
    sq::OrderTrades view() const { return {exchtime.view1(), order.view1(), volume.view1()}; }
};

TradeArrays trade_arrays(py::Args& args)
{
    auto exchtime = args.array<double>(0, 1);
    auto order = args.array<int64_t>(1, 1);
    auto volume = args.array<double>(2, 1);
    return {std::move(exchtime), std::move(order), std::move(volume)};
}

}  // namespace

QV_FUNCTION(calculate_base_entropy,
            "计算基准熵 - 基于到当前时间点为止的订单分布计算香农熵\n\n"
            "参数:\n"
            "    exchtime: 交易时间数组 (float64, 纳秒时间戳)\n"
            "    order: 订单编号数组 (int64)\n"
            "    volume: 成交量数组 (float64)\n"
            "    index: 当前索引, 计算从第一笔到该笔(含)的订单分布\n\n"
            "返回:\n"
            "    基准熵值 (自然对数)",
            "exchtime", "order", "volume", "index")
{
    auto a = trade_arrays(args);
    // An index at or past the array length comes back as an error Result rather than being
    // clamped.
    const auto index = args.get<uint64_t>(3);
    return py::from(py::check(sq::calculate_base_entropy(a.view(), index)));
}

QV_FUNCTION(calculate_window_entropy,
            "计算窗口熵 - 基于从当前时间点到未来指定时间窗口内的订单分布计算香农熵\n\n"
            "参数:\n"
            "    exchtime: 交易时间数组 (float64, 纳秒时间戳)\n"
            "    order: 订单编号数组 (int64)\n"
            "    volume: 成交量数组 (float64)\n"
            "    index: 当前索引\n"
            "    window_seconds: 向前看的时间窗口 (秒, 按整秒比较)\n\n"
            "返回:\n"
            "    窗口熵值: 从第一笔到窗口末笔的订单分布熵",
            "exchtime", "order", "volume", "index", "window_seconds")
{
    auto a = trade_arrays(args);
    const auto index = args.get<uint64_t>(3);
    // Window length in seconds; the core truncates it toward zero before comparing whole seconds.
    const auto window = args.get<double>(4);
    return py::from(py::check(sq::calculate_window_entropy(a.view(), index, window)));
}

namespace {

py::Object entropy_change(py::Args& args, sq::NewExtreme side)
{
    auto a = trade_arrays(args);
    auto price = args.array<double>(3, 1);
    const auto window = args.get<double>(4);
    // The optional count sits in position 5 under either name, top_k or bottom_k. When absent,
    // every new extreme is evaluated; a count of 0 leaves the whole output NaN.
    const auto k = args.get_opt<uint64_t>(5);
    return py::array(py::check(sq::shannon_entropy_change(a.view(), price.view1(), window, k, side)));
}

}  // namespace

QV_FUNCTION(calculate_shannon_entropy_change,
            "计算价格变化后的香农熵变\n\n"
            "参数:\n"
            "    exchtime (numpy.ndarray): float64, 交易时间 (纳秒时间戳, 按整秒使用)\n"
            "    order (numpy.ndarray): int64, 订单编号\n"
            "    volume (numpy.ndarray): float64, 成交量\n"
            "    price (numpy.ndarray): float64, 成交价格\n"
            "    window_seconds (float): 计算熵变的时间窗口 (秒)\n"
            "    top_k (int, 可选): 只计算价格最高的 k 个创新高点; 为 None 时计算所有创新高点\n\n"
            "返回:\n"
            "    numpy.ndarray (float64): 与输入等长, 只在价格创新高处有值 (窗口后的熵减去当时的熵), 其他位置为 NaN。"
            "正值表示订单分布变得更分散, 负值表示更集中。\n\n"
            "示例:\n"
            "    >>> result = calculate_shannon_entropy_change(exchtime, order, volume, price, 0.1, top_k=5)",
            "exchtime", "order", "volume", "price", "window_seconds", py::opt("top_k"))
{
    return entropy_change(args, sq::NewExtreme::High);
}

QV_FUNCTION(calculate_shannon_entropy_change_at_low,
            "在价格创新低时计算香农熵变\n\n"
            "参数: exchtime (纳秒时间戳), order, volume, price, window_seconds (秒), "
            "bottom_k (只计算价格最低的 k 个创新低点, None 为全部)。\n"
            "返回: 与输入等长的 float64 数组, 只在创新低处有值, 其余为 NaN。",
            "exchtime", "order", "volume", "price", "window_seconds", py::opt("bottom_k"))
{
    return entropy_change(args, sq::NewExtreme::Low);
}
