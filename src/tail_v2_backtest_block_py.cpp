/*
 * Python entry points for the block backtest in double and float32. The arrays are read by
 * position and the computation runs with the GIL released. The metrics table (F x 10) and the IC
 * table (P x F) come back as a tuple of arrays.
 */
#include "binding/binding.hpp"
#include "tail_v2_backtest_block.hpp"

namespace py = qv::py;
namespace t2 = qv::tail_v2;

namespace {

template <class T>
py::Object backtest(py::Args& args)
{
    auto fb = args.array<T>(0, 3);
    auto ret = args.array<T>(1, 2);
    auto ret_sum = args.array<T>(2, 2);
    auto restrict_ = args.array<T>(3, 2);
    auto index_ret = args.array<T>(4, 1);
    const uint64_t gap = args.get<uint64_t>(5);
    // portf_num defaults to 10 groups when not given; gap has no default.
    const uint64_t portf_num = args.given(6) ? args.get<uint64_t>(6) : 10;
    // The result is built inside the GIL-free block. It is checked only after nogil's scope ends
    // and the GIL is held again.
    std::optional<qv::Result<t2::BacktestResult>> r;
    {
        py::ReleaseGil nogil;
        r.emplace(t2::backtest_block<T>(fb.view3(), ret.view2(), ret_sum.view2(), restrict_.view2(), index_ret.view1(),
                                        gap, portf_num));
    }
    auto res = py::check(std::move(*r));
    // F comes from the factor block's last dimension and P from the result; together they give the
    // shapes of the two returned arrays.
    const auto F = static_cast<std::ptrdiff_t>(fb.shape(2)), P = static_cast<std::ptrdiff_t>(res.periods);
    return py::tuple(py::array(std::move(res.metrics), {F, static_cast<std::ptrdiff_t>(t2::kBacktestMetrics)}),
                     py::array(std::move(res.ic), {P, F}));
}

}  // namespace

QV_FUNCTION(tail_v2_backtest_block, "", "factor_block", "ret_array", "ret_sum_array", "restrict_array", "index_ret",
            "gap", py::dflt("portf_num"))
{
    return backtest<double>(args);
}

QV_FUNCTION(tail_v2_backtest_block_f32, "", "factor_block", "ret_array", "ret_sum_array", "restrict_array",
            "index_ret", "gap", py::dflt("portf_num"))
{
    return backtest<float>(args);
}
