/*
 * Binding that turns positional and keyword arguments into `Options`, runs the estimate and
 * returns a dict whose keys match the fields of `LyapunovResult`. The divergence sequence is moved
 * into an array, and counts are widened to unsigned long long for the dict.
 */
#include "binding/binding.hpp"
#include "time_series/lyapunov.hpp"

namespace py = qv::py;
namespace ly = qv::time_series::lyapunov;

QV_FUNCTION(calculate_lyapunov_exponent, "统一的最大李雅普诺夫指数计算函数。",
            "data", py::dflt("method"), py::opt("m"), py::opt("tau"), py::dflt("max_t"), py::dflt("max_tau"),
            py::dflt("max_m"), py::dflt("mi_bins"), py::dflt("_fnn_rtol"), py::dflt("_fnn_atol"))
{
    auto data = args.array<double>(0, 1);
    ly::Options opt;
    opt.method = args.get_or<std::string>(1, "auto");
    // When m and tau are absent the method chooses them; manual mode then fails with
    // kManualNeedsParams.
    opt.m = args.get_opt<uint64_t>(2);
    opt.tau = args.get_opt<uint64_t>(3);
    opt.max_t = args.get_or<uint64_t>(4, 30);
    opt.max_tau = args.get_or<uint64_t>(5, 20);
    opt.max_m = args.get_or<uint64_t>(6, 10);
    opt.mi_bins = args.get_or<uint64_t>(7, 20);
    (void)args.get_or<double>(8, 0.0);  // accepted for compatibility; no effect
    (void)args.get_or<double>(9, 0.0);
    // `py::check` raises the manual-mode or bin-count error from the core.
    auto r = py::check(ly::calculate_lyapunov_exponent(data.view1(), opt));
    py::Dict d;
    d.set("lyapunov_exponent", r.lyapunov_exponent);
    d.set_object("divergence_sequence", py::array(std::move(r.divergence_sequence)));
    d.set("optimal_m", static_cast<unsigned long long>(r.optimal_m));
    d.set("optimal_tau", static_cast<unsigned long long>(r.optimal_tau));
    d.set("method_used", r.method_used);
    d.set("intercept", r.intercept);
    d.set("r_squared", r.r_squared);
    d.set("phase_space_size", static_cast<unsigned long long>(r.phase_space_size));
    d.set("data_length", static_cast<unsigned long long>(r.data_length));
    return std::move(d).obj();
}
