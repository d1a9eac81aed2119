/*
 * Exposes the cross-stock regressions and the density-peak search to Python: each wrapper reads
 * its array and integer arguments, calls the matching qv::cross_stock function, and returns the
 * result as a Python array. An error carried by the Result is raised through py::check before any
 * array is built.
 */
#include "binding/binding.hpp"
#include "cross_stock_regression.hpp"
#include "cross_stock_regression_fast.hpp"

namespace py = qv::py;
namespace cs = qv::cross_stock;

namespace {

// Shapes the flat result as (38, N); N is the column count of the first input, which same_shapes
// has matched against the others.
py::Object stats_array(qv::Result<std::vector<double>>&& r, size_t N)
{
    auto v = py::check(std::move(r));
    return py::array(std::move(v), {static_cast<std::ptrdiff_t>(cs::kStats), static_cast<std::ptrdiff_t>(N)});
}

}  // namespace

// The plain path, whose score matrix autoreg_38 forms in single precision.
QV_FUNCTION(cross_stock_autoreg_38, "各股票用前一期自回归模型解释其他股票当期数据的样本外 R²，汇总为 38 个统计量 (38, N)。",
            "data_prev", "data_today", "n_lags")
{
    auto a = args.array<double>(0, 2), b = args.array<double>(1, 2);
    const uint64_t L = args.get<uint64_t>(2);
    return stats_array(cs::autoreg_38(a.view2(), b.view2(), L), a.shape(1));
}

QV_FUNCTION(cross_stock_crossvar_38, "y 对自身滞后与 x 滞后回归的跨股票样本外 R² 的 38 个统计量 (38, N)。",
            "y_prev", "x_prev", "y_today", "x_today", "n_lags")
{
    auto yp = args.array<double>(0, 2), xp = args.array<double>(1, 2), yt = args.array<double>(2, 2),
         xt = args.array<double>(3, 2);
    const uint64_t L = args.get<uint64_t>(4);
    return stats_array(cs::crossvar_38(yp.view2(), xp.view2(), yt.view2(), xt.view2(), L), yp.shape(1));
}

// Same statistics from precomputed regression sums in double precision, unweighted because the
// weights pointer is null.
QV_FUNCTION(cross_stock_autoreg_38_fast, "cross_stock_autoreg_38 的快速版本（预计算回归和，全程双精度）。",
            "data_prev", "data_today", "n_lags")
{
    auto a = args.array<double>(0, 2), b = args.array<double>(1, 2);
    const uint64_t L = args.get<uint64_t>(2);
    return stats_array(cs::autoreg_38_fast(a.view2(), b.view2(), L, nullptr), a.shape(1));
}

QV_FUNCTION(cross_stock_crossvar_38_fast, "cross_stock_crossvar_38 的快速版本（预计算回归和，全程双精度）。",
            "y_prev", "x_prev", "y_today", "x_today", "n_lags")
{
    auto yp = args.array<double>(0, 2), xp = args.array<double>(1, 2), yt = args.array<double>(2, 2),
         xt = args.array<double>(3, 2);
    const uint64_t L = args.get<uint64_t>(4);
    return stats_array(cs::crossvar_38_fast(yp.view2(), xp.view2(), yt.view2(), xt.view2(), L, nullptr), yp.shape(1));
}

// Runs the fast path with weights; a weights length other than the stock count comes back as a
// ValueError.
QV_FUNCTION(cross_stock_autoreg_38_weighted, "加权版本：统计量中每只其他股票按 weights 加权。",
            "data_fit", "data_pred", "n_lags", "weights")
{
    auto a = args.array<double>(0, 2), b = args.array<double>(1, 2);
    const uint64_t L = args.get<uint64_t>(2);
    auto w = args.array<double>(3, 1);
    auto wv = w.view1();
    return stats_array(cs::autoreg_38_fast(a.view2(), b.view2(), L, &wv), a.shape(1));
}

// As the autoregressive weighted version with x lags added; all four matrices must share one
// shape.
QV_FUNCTION(cross_stock_crossvar_38_weighted, "加权版本：统计量中每只其他股票按 weights 加权。",
            "y_fit", "x_fit", "y_pred", "x_pred", "n_lags", "weights")
{
    auto yp = args.array<double>(0, 2), xp = args.array<double>(1, 2), yt = args.array<double>(2, 2),
         xt = args.array<double>(3, 2);
    const uint64_t L = args.get<uint64_t>(4);
    auto w = args.array<double>(5, 1);
    auto wv = w.view1();
    return stats_array(cs::crossvar_38_fast(yp.view2(), xp.view2(), yt.view2(), xt.view2(), L, &wv), yp.shape(1));
}

// window defaults to 60 and min_len to 10 when not given; the result is a tuple of two int64
// arrays of length N.
QV_FUNCTION(find_density_peaks, "按主动卖出/买入量的截尾均值寻找每只股票的密集窗口，返回 (fit_ends, pred_starts)。",
            "sell_vol", "buy_vol", py::dflt("window"), py::dflt("min_len"))
{
    auto s = args.array<double>(0, 2), b = args.array<double>(1, 2);
    const uint64_t W = args.given(2) ? args.get<uint64_t>(2) : 60;
    const uint64_t L = args.given(3) ? args.get<uint64_t>(3) : 10;
    auto r = py::check(cs::find_density_peaks(s.view2(), b.view2(), W, L));
    return py::tuple(py::array(std::move(r.fit_ends)), py::array(std::move(r.pred_starts)));
}

// fit_ends and pred_starts need at least N entries; out-of-range values are clamped rather than
// rejected.
QV_FUNCTION(cross_stock_autoreg_peak_38_fast, "按每只股票的拟合截止与预测起点窗口计算的快速自回归 38 统计量。",
            "data_fit", "data_pred", "fit_ends", "pred_starts", "n_lags")
{
    auto a = args.array<double>(0, 2), b = args.array<double>(1, 2);
    auto fe = args.array<int64_t>(2, 1), ps = args.array<int64_t>(3, 1);
    const uint64_t L = args.get<uint64_t>(4);
    return stats_array(cs::autoreg_peak_38_fast(a.view2(), b.view2(), fe.view1(), ps.view1(), L), a.shape(1));
}

QV_FUNCTION(cross_stock_crossvar_peak_38_fast, "按每只股票的拟合截止与预测起点窗口计算的快速交叉变量 38 统计量。",
            "y_fit", "x_fit", "y_pred", "x_pred", "fit_ends", "pred_starts", "n_lags")
{
    auto yp = args.array<double>(0, 2), xp = args.array<double>(1, 2), yt = args.array<double>(2, 2),
         xt = args.array<double>(3, 2);
    auto fe = args.array<int64_t>(4, 1), ps = args.array<int64_t>(5, 1);
    const uint64_t L = args.get<uint64_t>(6);
    return stats_array(cs::crossvar_peak_38_fast(yp.view2(), xp.view2(), yt.view2(), xt.view2(), fe.view1(),
                                                 ps.view1(), L),
                       yp.shape(1));
}
