// Python functions of the order-book shape features.
#include "abnormal_asks_analyzer.hpp"
#include "binding/binding.hpp"
#include "ghost_market_maker.hpp"
#include "integer_small_peak_features.hpp"
#include "orderbook_volume_cov_factors.hpp"
#include "price_cycle_b_segments_enhanced.hpp"

namespace py = qv::py;

// The first four arguments are required one-dimensional arrays, and levels come as int32. The
// result's shape is set by the analyzer, not by the input length.
QV_FUNCTION(analyze_asks,
            "异常卖单分析：在 3-9 档中寻找成交量超过分位阈值的异常挂单，按价格跟踪为异常段并计算每段特征。\n\n"
            "参数:\n  exchtime: 时间戳（纳秒）\n  number: 档位编号 1-10\n  price: 价格\n  volume: 挂单量\n"
            "  volume_percentile: 阈值分位数，默认 0.9\n  min_duration: 最少持续行数，默认 1\n"
            "  ratio_mode: 是否输出相对变化特征\n\n返回: (N×24 特征矩阵, 列名列表)",
            "exchtime", "number", "price", "volume", py::dflt("volume_percentile"), py::dflt("min_duration"),
            py::dflt("ratio_mode"))
{
    // The second argument of array is the expected number of dimensions, matching the view1 and
    // view2 calls made on the results.
    auto t = args.array<double>(0, 1);
    auto num = args.array<int32_t>(1, 1);
    auto p = args.array<double>(2, 1);
    auto v = args.array<double>(3, 1);
    // Defaults are applied here when an optional argument is not given: 0.9 for the percentile, 1
    // row for the duration, and false for ratio mode.
    const double pct = args.given(4) ? args.get<double>(4) : 0.9;
    const uint64_t min_dur = args.given(5) ? args.get<uint64_t>(5) : 1;
    const bool ratio = args.given(6) ? args.get<bool>(6) : false;
    // The core takes min_dur and ratio before pct, which differs from the Python argument order.
    auto r = py::check(qv::abnormal_asks::analyze_asks(t.view1(), num.view1(), p.view1(), v.view1(), min_dur, ratio, pct));
    return py::tuple(py::array(std::move(r.matrix), {static_cast<std::ptrdiff_t>(r.rows), static_cast<std::ptrdiff_t>(r.cols)}),
                     py::from(r.names));
}

// Trade and market times come as int64 and the flag as int32. The four book arrays are
// two-dimensional, with one row per market snapshot.
QV_FUNCTION(compute_integer_small_peak_features, "", "trade_exchtime", "trade_price", "trade_volume", "trade_turnover",
            "trade_flag", "market_exchtime", "market_last_prc", "ask_prc", "ask_vol", "bid_prc", "bid_vol")
{
    namespace ip = qv::integer_small_peak;
    auto tt = args.array<int64_t>(0, 1);
    auto tp = args.array<double>(1, 1), tv = args.array<double>(2, 1), to = args.array<double>(3, 1);
    auto tf = args.array<int32_t>(4, 1);
    auto mt = args.array<int64_t>(5, 1);
    auto ml = args.array<double>(6, 1);
    auto ap = args.array<double>(7, 2), av = args.array<double>(8, 2), bp = args.array<double>(9, 2),
         bv = args.array<double>(10, 2);
    ip::Inputs in{tt.view1(), tp.view1(), tv.view1(), to.view1(), tf.view1(), mt.view1(), ml.view1(),
                  ap.view2(), av.view2(), bp.view2(), bv.view2()};
    auto m = py::check(ip::compute(in));
    // The row count is derived from the flat result, so the core must return a whole number of
    // kColumns-wide rows.
    const auto rows = static_cast<std::ptrdiff_t>(m.size() / ip::kColumns);
    return py::tuple(py::array(std::move(m), {rows, static_cast<std::ptrdiff_t>(ip::kColumns)}), py::from(ip::column_names()));
}

// This function returns (names, matrix), the reverse of the other functions in this file.
QV_FUNCTION(orderbook_volume_cov_factors,
            "盘口量变化的滑动窗口协方差结构因子（23 个）。返回 (列名列表, 矩阵)。",
            "bid_volumes", "ask_volumes", "window_size")
{
    auto b = args.array<double>(0, 2), a = args.array<double>(1, 2);
    // The window size is passed unchanged; the core checks the 10-column width and the row counts.
    const uint64_t w = args.get<uint64_t>(2);
    auto r = py::check(qv::orderbook_cov::orderbook_volume_cov_factors(b.view2(), a.view2(), w));
    // 23 is the width the core writes for each window row.
    return py::tuple(py::from(r.names), py::array(std::move(r.matrix), {static_cast<std::ptrdiff_t>(r.rows), 23}));
}

// Every input array must be contiguous. The optional grid and side start empty and are filled
// below only when given.
QV_FUNCTION(compute_price_cycle_features_b_segments_enhanced,
            "价格网格每一档的买入/卖出循环段特征（每侧 138 个聚合特征），返回 dict。",
            "exchtime_trade", "price_trade", "volume_trade", "flag_trade", "ask_exchtime", "bid_exchtime", "bid_price",
            "bid_volume", "bid_number", "ask_price", "ask_volume", "ask_number", "tick", "drop_threshold",
            "rise_threshold", "use_trade_prices_as_grid", py::opt("price_grid_opt"), py::opt("side"))
{
    namespace pc = qv::price_cycle;
    using C = py::Contig;
    auto et = args.array<int64_t>(0, 1, C::Required);
    auto pt = args.array<double>(1, 1, C::Required), vt = args.array<double>(2, 1, C::Required);
    auto ft = args.array<int32_t>(3, 1, C::Required);
    auto ae = args.array<int64_t>(4, 1, C::Required), be = args.array<int64_t>(5, 1, C::Required);
    auto bp = args.array<double>(6, 1, C::Required), bv = args.array<double>(7, 1, C::Required);
    auto bn = args.array<int32_t>(8, 1, C::Required);
    auto ap = args.array<double>(9, 1, C::Required), av = args.array<double>(10, 1, C::Required);
    auto an = args.array<int32_t>(11, 1, C::Required);
    pc::Inputs in{et.view1(), pt.view1(), vt.view1(), ft.view1(), ae.view1(), be.view1(), bp.view1(), bv.view1(),
                  bn.view1(), ap.view1(), av.view1(), an.view1(), args.get<double>(12), args.get<double>(13),
                  args.get<double>(14), args.get<bool>(15), std::nullopt, std::nullopt};
    auto grid = args.array_opt<double>(16, 1, C::Required);
    if (grid) in.price_grid = grid->view1();
    in.side = args.get_opt<std::string>(17);
    auto r = py::check(pc::compute(in));
    // L is the number of grid prices the core returned; both feature matrices are shaped (L,
    // kFeatures).
    const auto L = static_cast<std::ptrdiff_t>(r.prices.size()), F = static_cast<std::ptrdiff_t>(pc::kFeatures);
    py::Dict d;
    d.set("prices", py::array(std::move(r.prices)));
    d.set("buy_feature_names", py::from(pc::generate_enhanced_feature_names(true)));
    d.set("sell_feature_names", py::from(pc::generate_enhanced_feature_names(false)));
    d.set("buy_features", py::array(std::move(r.buy_features), {L, F}));
    d.set("sell_features", py::array(std::move(r.sell_features), {L, F}));
    d.set("buy_segment_counts", py::array(std::move(r.buy_counts)));
    d.set("sell_segment_counts", py::array(std::move(r.sell_counts)));
    // Returns a dict holding the grid prices, the names, features and segment counts for each
    // side.
    return std::move(d).obj();
}

// The window is passed unchanged, and the core's result is converted directly, with no reshaping
// here.
QV_FUNCTION(calculate_ghost_market_maker_factor_varnel,
            "幽灵做市商因子：10 档买卖量对数变化的协方差中，去掉买卖交叉项后的对数行列式与完整对数行列式之差。",
            "bid_ask_volumes", "window")
{
    auto v = args.array<double>(0, 2);
    const uint64_t w = args.get<uint64_t>(1);
    return py::from(py::check(qv::ghost_market_maker::calculate_ghost_market_maker_factor(v.view2(), w)));
}
