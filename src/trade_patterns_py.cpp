// Python functions of the trade-sequence pattern features.
#include "binding/binding.hpp"
#include "illusion_liquidity_distance.hpp"
#include "microstructure_pattern_features.hpp"
#include "price_breakthrough_stats.hpp"
#include "trade_peak_analysis.hpp"

namespace py = qv::py;
namespace ms = qv::microstructure;

namespace {

// Holds the six converted arrays so that the `TradeArrays` views built by `views()` stay valid.
// The TradeViews must outlive every use of those views. Fields follow argument positions 0–5:
// times, prices, volumes, flags, bid orders, ask orders.
struct TradeViews {
    py::Array<int64_t> t;
    py::Array<double> p, v;
    py::Array<int32_t> f;
    py::Array<int64_t> b, a;
    ms::TradeArrays views() const { return {t.view1(), p.view1(), v.view1(), f.view1(), b.view1(), a.view1()}; }
};

// Each array must be one-dimensional with the listed element type; positions match the functions'
// first six parameters.
TradeViews trade_views(py::Args& args)
{
    return {args.array<int64_t>(0, 1), args.array<double>(1, 1), args.array<double>(2, 1),
            args.array<int32_t>(3, 1), args.array<int64_t>(4, 1), args.array<int64_t>(5, 1)};
}

// Builds (matrix of rows×len(names), names, summary, summary_names). With `empty_is_0x0`, a result
// with no rows becomes a 0×0 array instead of 0×C; only the v2 function sets it.
py::Object pattern_tuple(ms::PatternResult&& r, bool empty_is_0x0)
{
    const auto C = static_cast<std::ptrdiff_t>(r.names.size());
    const auto R = static_cast<std::ptrdiff_t>(r.rows);
    py::Object m = empty_is_0x0 && R == 0 ? py::array(std::vector<double>(), {0, 0})
                                          : py::array(std::move(r.matrix), {R, C});
    return py::tuple(std::move(m), py::from(r.names), py::from(r.summary), py::from(r.summary_names));
}

// Returns `dflt` when argument i was not passed, otherwise its value converted to an unsigned
// 64-bit integer.
uint64_t opt_u64(py::Args& args, size_t i, uint64_t dflt) { return args.given(i) ? args.get<uint64_t>(i) : dflt; }

}  // namespace

QV_FUNCTION(calculate_microstructure_pattern_features, "主函数：计算微观结构模式差异特征序列", "trade_times",
            "trade_prices", "trade_volumes", "trade_flags", "trade_bid_orders", "trade_ask_orders",
            py::dflt("window_size"), py::dflt("histogram_bins"), py::dflt("marginal_window"))
{
    auto in = trade_views(args);
    // Defaults are window_size 100, histogram_bins 10 and marginal_window 50.
    const uint64_t W = opt_u64(args, 6, 100), K = opt_u64(args, 7, 10), M = opt_u64(args, 8, 50);
    return pattern_tuple(py::check(ms::features_v1(in.views(), W, K, M)), false);
}

QV_FUNCTION(calculate_microstructure_pattern_features_optimized,
            "微观结构模式差异特征（有界窗口与前缀和的快速版本）", "trade_times", "trade_prices", "trade_volumes",
            "trade_flags", "trade_bid_orders", "trade_ask_orders", py::dflt("window_size"), py::dflt("histogram_bins"),
            py::dflt("marginal_window"), py::dflt("dtw_band_width"))
{
    auto in = trade_views(args);
    const uint64_t W = opt_u64(args, 6, 100), K = opt_u64(args, 7, 10), M = opt_u64(args, 8, 50);
    (void)opt_u64(args, 9, 10);  // accepted and converted; no measure reads it
    return pattern_tuple(py::check(ms::features_optimized(in.views(), W, K, M)), false);
}

QV_FUNCTION(calculate_microstructure_pattern_features_v2, "微观结构模式特征第二版：订单流序列的比较规则",
            "trade_times", "trade_prices", "trade_volumes", "trade_flags", "trade_bid_orders", "trade_ask_orders",
            py::dflt("window_size"), py::dflt("histogram_bins"), py::dflt("marginal_window"))
{
    auto in = trade_views(args);
    const uint64_t W = opt_u64(args, 6, 100), M = opt_u64(args, 8, 50);
    (void)opt_u64(args, 7, 10);
    return pattern_tuple(py::check(ms::features_v2(in.views(), W, M)), true);
}

QV_FUNCTION(trade_peak_analysis, "成交量峰值分析：每个大单峰及其附近小峰的 17 个统计量。", "exchtime", "volume", "flag",
            "top_tier1", "top_tier2", "time_window", "flag_different", "with_forth")
{
    auto t = args.array<int64_t>(0, 1);
    auto v = args.array<double>(1, 1);
    auto f = args.array<int32_t>(2, 1);
    // top_tier1 and top_tier2 are fractions used to pick volume thresholds, and time_window is in
    // seconds.
    const double t1 = args.get<double>(3), t2 = args.get<double>(4), w = args.get<double>(5);
    const bool fd = args.get<bool>(6), wf = args.get<bool>(7);
    auto m = py::check(qv::trade_peak::trade_peak_analysis(t.view1(), v.view1(), f.view1(), t1, t2, w, fd, wf));
    // The core returns 17 values per peak, so rows = size/17; no peaks gives a 0×17 array.
    const auto rows = static_cast<std::ptrdiff_t>(m.size() / 17);
    return py::tuple(py::array(std::move(m), {rows, 17}), py::from(qv::trade_peak::get_feature_names()));
}

QV_FUNCTION(compute_non_breakthrough_stats, "按分钟统计未突破上一分钟成交价格的成交：24 个统计量与分钟时间标记。",
            "exchtime", "volume", "price", "flag")
{
    namespace bt = qv::breakthrough;
    auto t = args.array<int64_t>(0, 1);
    auto v = args.array<double>(1, 1), p = args.array<double>(2, 1);
    auto f = args.array<int64_t>(3, 1);
    auto m = py::check(bt::compute_non_breakthrough_stats(t.view1(), v.view1(), p.view1(), f.view1()));
    // Each minute contributes `kColumns` values, so the row count is the flat size divided by it.
    const auto rows = static_cast<std::ptrdiff_t>(m.size() / bt::kColumns);
    return py::tuple(py::array(std::move(m), {rows, static_cast<std::ptrdiff_t>(bt::kColumns)}), py::from(bt::column_names()));
}

QV_FUNCTION(illusion_liquidity_distance_factors, "虚假流动性距离因子：每笔成交相对近期窗口的马氏距离（32 列）。",
            "price", "volume", "turnover", "timestamps_ns", "window")
{
    namespace il = qv::illusion;
    auto p = args.array<double>(0, 1), v = args.array<double>(1, 1), to = args.array<double>(2, 1);
    auto ts = args.array<int64_t>(3, 1);
    const uint64_t w = args.get<uint64_t>(4);
    auto m = py::check(il::illusion_liquidity_distance_factors(p.view1(), v.view1(), to.view1(), ts.view1(), w));
    const auto rows = static_cast<std::ptrdiff_t>(m.size() / il::kColumns);
    // Unlike the other functions here, this tuple puts the column names first and the matrix
    // second.
    return py::tuple(py::from(il::column_names()), py::array(std::move(m), {rows, static_cast<std::ptrdiff_t>(il::kColumns)}));
}
