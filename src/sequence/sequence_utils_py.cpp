/*
 * Python bindings for the sequence tools, plus a no-argument function that returns a fixed
 * greeting string to confirm the module loads. Each entry point reads its arguments by position,
 * calls the matching core routine and packs the result as an array or a tuple.
 */
#include "binding/binding.hpp"
#include "sequence/sequence_utils.hpp"

namespace py = qv::py;
namespace sq = qv::sequence;

QV_FUNCTION_NOARGS(test_function, "一个简单的测试函数, 用于验证模块的导出是否正常。")
{
    return py::from(sq::kGreeting);
}

QV_FUNCTION(identify_segments,
            "识别数组中连续相等值的段, 为每个元素标上所在段的编号(从 1 开始)。\n\n"
            "参数: arr, 一维 float64 数组(NaN 与任何值都不相等)。\n"
            "返回: 等长的 int32 数组。\n\n"
            "示例:\n"
            "  >>> identify_segments(np.array([1.0, 1.0, 2.0, 2.0, 2.0, 1.0]))\n"
            "  array([1, 1, 2, 2, 2, 3], dtype=int32)",
            "arr")
{
    auto a = args.array<double>(0, 1);
    return py::array(sq::identify_segments(a.view1()));
}

QV_FUNCTION(segment_and_correlate,
            "按 a > b 与否把序列分段, 计算每段(长度不小于 min_length)内 a 与 b 的皮尔逊相关系数。\n\n"
            "参数:\n"
            "  a, b: 一维 float64 数组, 长度必须相等\n"
            "  min_length: 最短段长, 默认 10\n\n"
            "返回: (a > b 各段的相关系数列表, a <= b 各段的相关系数列表)。\n\n"
            "示例:\n"
            "  >>> above, below = segment_and_correlate(a, b, 5)",
            "a", "b", py::dflt("min_length"))
{
    auto a = args.array<double>(0, 1);
    auto b = args.array<double>(1, 1);
    const auto min_length = args.get_or<uint64_t>(2, 10);
    // A length mismatch between a and b arrives as an error Result, which passes through py::check
    // before the tuple is built.
    auto [above, below] = py::check(sq::segment_and_correlate(a.view1(), b.view1(), min_length));
    return py::tuple(above, below);
}

QV_FUNCTION(compute_max_eigenvalue,
            "用幂迭代法计算方阵的最大(主)特征值及其单位特征向量。\n\n"
            "参数: matrix, 二维 float64 方阵。\n"
            "返回: (特征值, 一维 float64 特征向量)。\n\n"
            "示例:\n"
            "  >>> compute_max_eigenvalue(np.array([[4.0, -1.0], [-1.0, 3.0]]))  # 约 4.618",
            "matrix")
{
    // The matrix must be 2-D; the core rejects a non-square shape with an error Result.
    auto m = args.array<double>(0, 2);
    auto [value, vec] = py::check(sq::compute_max_eigenvalue(m.view2()));
    return py::tuple(value, py::array(std::move(vec)));
}

QV_FUNCTION(find_max_range_product,
            "找出使 min(arr[x], arr[y]) * |x - y| 最大的下标对 (x, y)。\n\n"
            "参数: arr, 数值序列。\n"
            "返回: (x, y, 最大乘积); 少于 2 个元素时为 (0, 0, 0.0)。\n\n"
            "示例:\n"
            "  >>> find_max_range_product([4.0, 2.0, 1.0, 3.0])\n"
            "  (0, 3, 9.0)",
            "arr")
{
    // The argument is read as a plain vector of doubles rather than an array view. The indices are
    // widened to long long for the tuple.
    const auto v = args.get<std::vector<double>>(0);
    auto [x, y, best] = sq::find_max_range_product(v);
    return py::tuple(static_cast<long long>(x), static_cast<long long>(y), best);
}
