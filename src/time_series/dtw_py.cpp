/*
 * Exposes the four DTW routines to Python through QV_FUNCTION; each body reads positional and
 * optional arguments, calls the matching qv::time_series routine and converts what it returns. The
 * three pairwise distances share distance_or_raise, which turns a time-out into a raised error.
 * The rolling variant takes one-dimensional arrays and returns one distance per row of son.
 */
#include "binding/binding.hpp"
#include "time_series/dtw.hpp"

namespace py = qv::py;
namespace ts = qv::time_series;

namespace {

// A DtwOutcome that carries a TimeoutError is converted by to_error and raised, so no value is
// returned; otherwise the distance, including the +inf of a one-sided empty input, becomes a
// Python float.
py::Object distance_or_raise(ts::DtwOutcome&& d) {
    if (!d.ok()) py::raise(ts::to_error(*d.timeout));
    return py::from(d.value);
}

}  // namespace

QV_FUNCTION(dtw_distance,
            "计算两个序列之间的动态时间规整(DTW)距离。\n\n"
            "DTW 允许两条序列在时间轴上伸缩对齐, 适合比较形状相似但节奏不同的序列; 局部代价为 |s1[i]-s2[j]|, "
            "距离为累计代价表最后一格的值(不按路径长度归一)。\n\n"
            "参数:\n"
            "  s1, s2: 数值序列(列表、元组或一维 numpy 数组), 长度可以不同\n"
            "  radius: Sakoe-Chiba 带宽半径 r, 只计算 |i-j| <= r 的格子; None 表示不限制\n"
            "  timeout_seconds: 计算时间上限(秒); 超时抛出 ValueError \"DTW距离计算超时(...s)\"; None 表示不限时\n\n"
            "返回: float, 越小表示越相似; 两条空序列为 0.0, 仅一条为空为 inf。\n\n"
            "示例:\n"
            "  >>> dtw_distance([1, 2, 3, 4], [1, 2])\n"
            "  3.0",
            "s1", "s2", py::opt("radius"), py::opt("timeout_seconds"))
{
    // Both series are copied into owning vectors that live until the body returns, so the spans
    // the core receives stay valid for the whole call; radius and timeout stay empty when not
    // given, which means no band and no time limit.
    const auto s1 = args.get<std::vector<double>>(0);
    const auto s2 = args.get<std::vector<double>>(1);
    const auto radius = args.get_opt<uint64_t>(2);
    const auto timeout = args.get_opt<double>(3);
    // Worked example: [1,2,3,4] against [1,2] with cost |a-b| is best aligned as 1-1, 2-2, 3-2,
    // 4-2, giving 0+0+1+2 = 3.0.
    return distance_or_raise(ts::dtw_distance(s1, s2, radius, timeout));
}

QV_FUNCTION(fast_dtw_distance,
            "DTW 距离的快速版本, 结果与 dtw_distance 相同的定义。\n\n"
            "优化: 1) 一维滚动行代替整张代价表; 2) 预先计算常用量; 3) 只计算带宽窗口内的格子; "
            "4) 连续的内存访问; 5) 窗口内格子的初始化(首行首列的边界累计和); "
            "6) 带宽过窄(终点不可达)时自动把半径放宽到 M/4、M/2、M (M 为较长序列的长度)。\n\n"
            "参数同 dtw_distance; 任一序列为空时返回 NaN; 超时抛出 ValueError \"快速DTW距离计算超时(...s)\"。\n\n"
            "示例:\n"
            "  >>> fast_dtw_distance([1, 2, 3, 4], [1, 2], radius=1)  # 半径自动放宽到 2\n"
            "  3.0\n"
            "  >>> dtw_distance(a, b) == fast_dtw_distance(a, b)\n"
            "  True",
            "s1", "s2", py::opt("radius"), py::opt("timeout_seconds"))
{
    const auto s1 = args.get<std::vector<double>>(0);
    const auto s2 = args.get<std::vector<double>>(1);
    const auto radius = args.get_opt<uint64_t>(2);
    const auto timeout = args.get_opt<double>(3);
    // With radius=1 on [1,2,3,4] and [1,2], the last cell has |3-1| = 2 > 1 and cannot be reached;
    // M = 4, so M/4 = 1 still fails and M/2 = 2 is used, giving the same 3.0.
    return distance_or_raise(ts::fast_dtw_distance(s1, s2, radius, timeout));
}

QV_FUNCTION(super_dtw_distance,
            "DTW 距离的进一步优化版本, 可按阈值提前放弃。\n\n"
            "技术: 1) 预分配两行缓冲, 较短序列放在行上; 2) 连续的内存访问; 3) 启发式跳过: "
            "首尾两点的下界超过阈值时直接返回 inf; 4) 提前退出: 某行最小值超过阈值即返回 inf; "
            "5) 更稀疏的超时检查(每 1000 个格子)。\n\n"
            "参数:\n"
            "  s1, s2, radius, timeout_seconds: 同 dtw_distance (超时信息为 \"超级DTW距离计算超时\")\n"
            "  lower_bound_pruning: 是否使用首尾下界剪枝, 默认 True\n"
            "  early_termination_threshold: 提前终止阈值, None 表示不使用\n\n"
            "返回: float; 任一序列为空时为 0.0。\n\n"
            "示例:\n"
            "  >>> a, b = [1, 2, 3, 4], [1, 2]\n"
            "  >>> dtw_distance(a, b), fast_dtw_distance(a, b), super_dtw_distance(a, b)\n"
            "  (3.0, 3.0, 3.0)\n"
            "  >>> super_dtw_distance(a, b, early_termination_threshold=0.5)\n"
            "  inf",
            "s1", "s2", py::opt("radius"), py::opt("timeout_seconds"), py::dflt("lower_bound_pruning"),
            py::opt("early_termination_threshold"))
{
    const auto s1 = args.get<std::vector<double>>(0);
    const auto s2 = args.get<std::vector<double>>(1);
    ts::SuperDtwOptions opt;
    opt.radius = args.get_opt<uint64_t>(2);
    opt.timeout = args.get_opt<double>(3);
    // Defaults to true, the same default SuperDtwOptions declares, so omitting the argument keeps
    // end-point pruning on.
    opt.lower_bound_pruning = args.get_or<bool>(4, true);
    opt.early_termination_threshold = args.get_opt<double>(5);
    // Example: with threshold 0.5, [1,2,3,4] against [1,2] returns +inf, because every path ends
    // in the cell pairing 4 with 2, which alone costs 2.
    return distance_or_raise(ts::super_dtw_distance(s1, s2, opt));
}

QV_FUNCTION(rolling_dtw_distance,
            "滚动 DTW: 每一行取之前 minute_back 分钟(含本行)的 son 值, 标准化后与标准化的模板 dragon 计算 DTW 距离。\n\n"
            "参数:\n"
            "  son: 被滚动的序列, 一维 float64 数组\n"
            "  dragon: 参考模板, 一维 float64 数组\n"
            "  exchtime: 纳秒时间戳, 一维 float64 数组, 长度必须与 son 相同\n"
            "  minute_back: 回看窗口(分钟)\n\n"
            "返回: 与 son 等长的 float64 数组; 历史不足(窗口少于 2 个值)、窗口方差为 0 或单个窗口计算超过 1 秒时为 NaN。"
            "在 10 个线程的私有线程池上计算。\n\n"
            "示例:\n"
            "  >>> rolling_dtw_distance(price, template, exchtime, 1.0)",
            "son", "dragon", "exchtime", "minute_back")
{
    auto son = args.array<double>(0, 1);
    auto dragon = args.array<double>(1, 1);
    auto exchtime = args.array<double>(2, 1);
    const double minute_back = args.get<double>(3);
    // Unlike the pairwise bindings, errors here arrive as a Result and pass through py::check; the
    // vector of per-row distances becomes the returned array.
    return py::array(py::check(ts::rolling_dtw_distance(son.view1(), dragon.view1(), exchtime.view1(), minute_back)));
}
