/*
 * Exposes the fast and reference long-order analyses to Python through one wrapper. The wrapper
 * reads three 1-D arrays and an optional top_ratio that defaults to 1.0. It returns a 6-tuple: the
 * three groups' ratio arrays, then each group's total as a one-element array.
 */
#include "binding/binding.hpp"
#include "long_order_analysis.hpp"

namespace py = qv::py;
namespace lo = qv::long_order_analysis;

namespace {

template <class T>
std::span<const T> flat(const py::Array<T>& a) {
    // Any stride is accepted for zero or one element. A longer array is rejected with a TypeError
    // unless its first-axis stride is 1.
    if (a.shape(0) > 1 && a.stride(0) != 1) py::raise_type_error("The given array is not contiguous");
    return {a.data(), a.shape(0)};
}

using Kernel = qv::Result<lo::LongOrders> (*)(std::span<const int64_t>, std::span<const int64_t>,
                                              std::span<const double>, double);

py::Object run(py::Args& args, Kernel kernel) {
    auto t = args.array<int64_t>(0, 1);
    auto o = args.array<int64_t>(1, 1);
    auto v = args.array<double>(2, 1);
    const double r = args.get_or<double>(3, 1.0);
    const auto ts = flat(t);
    const auto os = flat(o);
    const auto vs = flat(v);
    // Equal-length empty input returns six empty arrays without calling the kernel. The totals are
    // then empty rather than one-element zeros, and top_ratio is not validated.
    if (ts.empty() && os.size() == ts.size() && vs.size() == ts.size()) {
        py::Object empty = py::array(std::vector<double>{});
        return py::tuple(empty, empty, empty, empty, empty, empty);
    }
    auto res = py::check(kernel(ts, os, vs, r));
    // Ratio vectors are moved into the arrays; each total is wrapped in a one-element vector.
    return py::tuple(py::array(std::move(res.ratios[0])), py::array(std::move(res.ratios[1])),
                     py::array(std::move(res.ratios[2])), py::array(std::vector<double>{res.totals[0]}),
                     py::array(std::vector<double>{res.totals[1]}), py::array(std::vector<double>{res.totals[2]}));
}

}  // namespace

QV_FUNCTION(analyze_long_orders,
            "分析漫长订单并计算比值\n\n"
            "exchtime (int64 纳秒), order (int64), volume (float64): 等长连续数组; top_ratio: 各组按时间跨度 "
            "(计数组按成交笔数) 取前该比例的订单。返回 (时间长比值, 笔数长比值, 两者皆长比值, 三组总比值各一元)。",
            "exchtime", "order", "volume", py::opt("top_ratio"))
{
    return run(args, &lo::analyze_long_orders);
}

QV_FUNCTION(analyze_long_orders_python,
            "Python版本的漫长订单分析(用于测试对比)\n\n与 analyze_long_orders 在 top_ratio=1 时结果相同 (不做筛选)。",
            "exchtime", "order", "volume", py::opt("top_ratio"))
{
    return run(args, &lo::analyze_long_orders_reference);
}
