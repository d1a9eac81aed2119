/*
 * Exposes the four core-feature variants to Python through one adapter. Each QV_FUNCTION binding
 * reads `values` and an optional `window_size` and passes a pointer to its own variant into
 * core_feature. The adapter then returns the two result vectors as a (core, minor) tuple of
 * arrays. The bindings differ only in the function they pass and in their docstrings.
 */
#include "binding/binding.hpp"
#include "statistics/rolling_window_core_feature.hpp"

namespace py = qv::py;
namespace st = qv::statistics;

namespace {

using Member = qv::Result<st::CoreFeature> (*)(qv::View1<double>, std::size_t);

// Member lets all four bindings share this body; the variant is chosen only by the function
// pointer passed in.
py::Object core_feature(py::Args& args, Member member)
{
    auto values = args.array<double>(0, 1);
    // If the caller omits the second argument, the window falls back to kDefaultCoreWindow.
    const auto window = args.get_or<uint64_t>(1, st::kDefaultCoreWindow);
    // A failed Result goes through py::check before any output array is built.
    st::CoreFeature r = py::check(member(values.view1(), window));
    // The core and minor vectors are moved into the arrays, not copied element by element here.
    return py::tuple(py::array(std::move(r.core)), py::array(std::move(r.minor)));
}

}  // namespace

QV_FUNCTION(rolling_window_core_feature,
            "计算滚动窗口的核心特征。\n\n"
            "对每个窗口, 依次去掉窗口内的一个位置, 重新计算该窗口与所有其他窗口的相关系数, "
            "变化最小的位置上的值为核心特征(core), 变化最大的位置上的值为次要特征(minor)。\n"
            "返回 (core, minor), 前 window_size-1 个位置为 NaN。",
            "values", py::opt("window_size"))
{
    return core_feature(args, st::rolling_window_core_feature);
}

QV_FUNCTION(rolling_window_core_feature_simd,
            "计算滚动窗口的核心特征(分块累加与相关系数缓存版本)。\n\n"
            "不筛选对比窗口; 返回 (core, minor)。",
            "values", py::opt("window_size"))
{
    return core_feature(args, st::rolling_window_core_feature_simd);
}

QV_FUNCTION(rolling_window_core_feature_optimized,
            "计算滚动窗口的核心特征(优化版本)。\n\n"
            "目标窗口与对比窗口都须至少2个有效值且标准差大于机器精度; 缓存全部窗口对的相关系数; 返回 (core, minor)。",
            "values", py::opt("window_size"))
{
    return core_feature(args, st::rolling_window_core_feature_optimized);
}

QV_FUNCTION(rolling_window_core_feature_ultra,
            "计算滚动窗口的核心特征(超快版本)。\n\n"
            "退化窗口按 1e-12 阈值给出相关系数; 重要性为 0.7×平均绝对差 + 0.3×均方根差; 返回 (core, minor)。",
            "values", py::opt("window_size"))
{
    return core_feature(args, st::rolling_window_core_feature_ultra);
}
