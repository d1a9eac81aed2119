/*
 * Exposes the two record-based order-pair functions to Python for checking them. Each binding
 * reads two 2-D float64 matrices and an optional tolerance, and converts both through
 * array_to_fast_records. It then runs the chosen inner function and returns a (values, names)
 * tuple.
 */
#include "binding/binding.hpp"
#include "order_pair_metrics_pipeline.hpp"

namespace py = qv::py;
namespace opp = qv::order_pair_pipeline;

namespace {

using Inner = qv::Result<opp::PairMetrics> (*)(std::span<const opp::TradeRecord>, std::span<const opp::TradeRecord>,
                                                double);

py::Object verify(py::Args& args, Inner inner) {
    auto today = args.array<double>(0, 2);
    auto yesterday = args.array<double>(1, 2);
    // Without a third argument the tolerance is 0.001.
    const double tol = args.get_or<double>(2, 0.001);
    auto t = py::check(opp::array_to_fast_records(today.view2()));
    auto y = py::check(opp::array_to_fast_records(yesterday.view2()));
    auto table = py::check(inner(t, y, tol));
    // The values are reshaped to rows × names.size(), so the flat vector must hold exactly that
    // many entries.
    const auto cols = static_cast<std::ptrdiff_t>(table.names.size());
    return py::tuple(py::array(std::move(table.values), {static_cast<std::ptrdiff_t>(table.rows), cols}),
                     py::from(table.names));
}

}  // namespace

QV_FUNCTION(verify_order_pair_metrics_more, "验证用：接收 numpy (n,7) 矩阵，转 TradeRecord 后调 _more_inner。",
            "today_trades", "yesterday_trades", py::dflt("tolerance"))
{
    return verify(args, &opp::calculate_order_pair_metrics_more_inner);
}

QV_FUNCTION(verify_order_pair_metrics_more_v2, "验证用：接收 numpy (n,7) 矩阵，转 TradeRecord 后调 _v2_inner。",
            "today_trades", "yesterday_trades", py::dflt("tolerance"))
{
    return verify(args, &opp::calculate_order_pair_metrics_more_v2_inner);
}
