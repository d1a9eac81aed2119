/*
 * Python bindings for the entropy routines. Each function reads a 1-D or 2-D array of float64 or
 * int64, plus n_bins, bin_method and axis where it has them, and calls the matching
 * entropy_analysis function. The 2-D forms return a float when axis is omitted and a per-lane
 * array otherwise. py::check raises the error of a failed Result, such as a bad axis, bin count or
 * method.
 */
#include "binding/binding.hpp"
#include "entropy_analysis.hpp"

namespace py = qv::py;
namespace ea = qv::entropy_analysis;

namespace {

// A float for axis None, else the per-lane array.
py::Object lanes(std::vector<double>&& v, bool whole) { return whole ? py::from(v.at(0)) : py::array(std::move(v)); }

}  // namespace

QV_FUNCTION(calculate_entropy_1d, "", "data")
{
    auto data = args.array<double>(0, 1);
    return py::from(ea::entropy_1d(data.view1()));
}

QV_FUNCTION(calculate_entropy_2d, "", "data", py::opt("axis"))
{
    auto data = args.array<double>(0, 2);
    const auto axis = args.get_opt<int32_t>(1);
    return lanes(py::check(ea::entropy_2d(data.view2(), axis)), !axis);
}

QV_FUNCTION(calculate_binned_entropy_1d, "", "data", "n_bins", py::opt("bin_method"))
{
    auto data = args.array<double>(0, 1);
    const auto n_bins = args.get<uint64_t>(1);
    // An omitted bin_method means equal-width bins.
    const auto method = args.get_or<std::string>(2, "equal_width");
    return py::from(py::check(ea::binned_entropy_1d(data.view1(), n_bins, method)));
}

QV_FUNCTION(calculate_binned_entropy_2d, "", "data", "n_bins", py::opt("bin_method"), py::opt("axis"))
{
    auto data = args.array<double>(0, 2);
    const auto n_bins = args.get<uint64_t>(1);
    const auto method = args.get_or<std::string>(2, "equal_width");
    const auto axis = args.get_opt<int32_t>(3);
    return lanes(py::check(ea::binned_entropy_2d(data.view2(), n_bins, method, axis)), !axis);
}

QV_FUNCTION(calculate_entropy_discrete_1d, "", "data")
{
    auto data = args.array<int64_t>(0, 1);
    return py::from(ea::discrete_entropy_1d(data.view1()));
}

QV_FUNCTION(calculate_entropy_discrete_2d, "", "data", py::opt("axis"))
{
    auto data = args.array<int64_t>(0, 2);
    const auto axis = args.get_opt<int32_t>(1);
    return lanes(py::check(ea::discrete_entropy_2d(data.view2(), axis)), !axis);
}
