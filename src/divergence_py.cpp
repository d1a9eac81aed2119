/*
 * Python bindings for the three divergence entry points. Each reads its arguments by position as
 * vectors or scalars, calls the matching function, and passes the resulting list through py::check
 * and then py::from.
 */
#include "binding/binding.hpp"
#include "divergence.hpp"

namespace py = qv::py;
namespace dv = qv::divergence;

QV_FUNCTION(compute_divergence, "", "price", "volume", "windows", "pcts")
{
    const auto price = args.get<std::vector<double>>(0);
    const auto volume = args.get<std::vector<double>>(1);
    const auto windows = args.get<std::vector<uint64_t>>(2);
    const auto pcts = args.get<std::vector<double>>(3);
    return py::from(py::check(dv::compute_divergence(price, volume, windows, pcts)));
}

QV_FUNCTION(debug_theta, "调试: 返回指定(space, window, pct, gradient)的所有theta值", "price", "volume",
            "space_idx", "window", "pct", "grad_idx")
{
    const auto price = args.get<std::vector<double>>(0);
    const auto volume = args.get<std::vector<double>>(1);
    const auto space = args.get<uint64_t>(2);
    const auto window = args.get<uint64_t>(3);
    const auto pct = args.get<double>(4);
    const auto grad = args.get<uint64_t>(5);
    // An out-of-range space or grad does not raise. space is clamped to 4, and a grad above 2, or
    // 2 on a two-direction space, gives an empty list.
    return py::from(py::check(dv::debug_theta(price, volume, space, window, pct, grad)));
}

QV_FUNCTION(debug_compare_thetas, "调试: 逐个位置比较旧公式和slice_theta_3的theta差值", "price", "volume")
{
    const auto price = args.get<std::vector<double>>(0);
    const auto volume = args.get<std::vector<double>>(1);
    return py::from(py::check(dv::debug_compare_thetas(price, volume)));
}
