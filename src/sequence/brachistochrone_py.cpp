/*
 * Python bindings for the two cycloid-height functions. Each entry point passes its arguments to
 * one shared reader, which builds a CurveInput, runs the chosen computation and turns the
 * resulting heights into an array.
 */
#include "binding/binding.hpp"
#include "sequence/brachistochrone.hpp"

namespace py = qv::py;
namespace sq = qv::sequence;

namespace {

template <class F>
py::Object run(py::Args& args, F&& fn) {
    const double x1 = args.get<double>(0), y1 = args.get<double>(1);
    const double x2 = args.get<double>(2), y2 = args.get<double>(3);
    auto xs = args.array<double>(4, 1);
    // The x positions go in as a view of xs, which lives until run returns, so fn has to finish
    // with the view within this call. An absent timeout stays an empty optional.
    const sq::CurveInput in{x1, y1, x2, y2, xs.view1(), args.get_opt<double>(5)};
    return py::array(py::check(fn(in)));
}

}  // namespace

QV_FUNCTION(brachistochrone_curve,
            "计算通过两点的最速降线(摆线)在给定 x 位置上的高度。\n\n"
            "参数:\n"
            "  x1, y1, x2, y2: 两个点的坐标(x 较小者为起点)\n"
            "  x_series: 一维 float64 数组, 要计算高度的 x 位置\n"
            "  timeout_seconds: 计算时间上限(秒), 超时抛出 RuntimeError \"计算超时: ...\"; None 表示不限时\n\n"
            "返回: 与 x_series 等长的 float64 数组, 起终点 x 范围之外为 NaN。\n\n"
            "示例:\n"
            "  >>> brachistochrone_curve(0.0, 0.0, 5.0, -3.0, np.linspace(0, 5, 6))",
            "x1", "y1", "x2", "y2", "x_series", py::opt("timeout_seconds"))
{
    return run(args, [](const sq::CurveInput& in) { return sq::brachistochrone_curve(in); });
}

QV_FUNCTION(brachistochrone_curve_v2,
            "最速降线的修正版本: 处理重合点、竖直点对与水平点对, 用多起点约束优化拟合摆线参数, "
            "并在终点 x 处精确返回终点高度。\n\n"
            "参数与返回同 brachistochrone_curve; 超时抛出 RuntimeError \"计算超时: ...\"。",
            "x1", "y1", "x2", "y2", "x_series", py::opt("timeout_seconds"))
{
    return run(args, [](const sq::CurveInput& in) { return sq::brachistochrone_curve_v2(in); });
}
