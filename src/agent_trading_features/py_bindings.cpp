// The agent trading-feature functions and their column-name lists, and the registration that adds them in order.
#include <optional>
#include <string>
#include <vector>

#include "agent_simulator/types.hpp"
#include "agent_trading_features/core.hpp"
#include "binding/array_list.hpp"
#include "binding/registry.hpp"

namespace py = qv::py;
using namespace qv::agent_trading_features;

namespace {

// Error text passed to py::raise_value_error by check_market when the timestamp array has no rows.
const char* const kMsgEmptyMarket = "市场数据为空";
// Raised when any of the other six market arrays differs in length from market_timestamps.
const char* const kMsgMarketLengths =
    "市场数组长度不一致：timestamps/prices/volumes/turnovers/flags/bid_order_ids/ask_order_ids 必须等长";
// Raised by the multi-agent entry point when the per-agent index list is empty.
const char* const kMsgNoAgents = "没有Agent数据";
// Raised when the direction or volume list holds a different number of per-agent arrays than the
// index list.
const char* const kMsgAgentListLengths = "all_agent_market_indices/all_agent_directions/all_agent_volumes 列表长度必须一致";

// The seven market arrays (parameters 0-6), converted in order.
struct MarketArgs {
    // Each array is read as one-dimensional (second argument 1). Members are initialised in
    // declaration order, so the order of the fields decides which parameter's conversion error is
    // reported first.
    explicit MarketArgs(py::Args& args)
        : ts(args.array<int64_t>(0, 1)), prices(args.array<double>(1, 1)), volumes(args.array<double>(2, 1)),
          turnovers(args.array<double>(3, 1)), flags(args.array<int32_t>(4, 1)), bid(args.array<int64_t>(5, 1)),
          ask(args.array<int64_t>(6, 1)) {}
    py::Array<int64_t> ts;
    py::Array<double> prices, volumes, turnovers;
    py::Array<int32_t> flags;
    py::Array<int64_t> bid, ask;
};

// Non-owning views into the arrays of a MarketArgs; they are only valid while that MarketArgs is
// alive.
struct MarketSpans {
    std::span<const int64_t> ts, bid, ask;
    std::span<const double> prices, volumes, turnovers;
    std::span<const int32_t> flags;
};

// Contiguity in parameter order, then the market's own checks.
MarketSpans check_market(const MarketArgs& m) {
    MarketSpans s;
    s.ts = py::contiguous_span(m.ts);
    s.prices = py::contiguous_span(m.prices);
    s.volumes = py::contiguous_span(m.volumes);
    s.turnovers = py::contiguous_span(m.turnovers);
    s.flags = py::contiguous_span(m.flags);
    s.bid = py::contiguous_span(m.bid);
    s.ask = py::contiguous_span(m.ask);
    // The timestamp length is the reference length. The empty check runs before the length
    // comparison, so an empty tape reports the empty-market message even when other arrays differ
    // in length.
    const size_t n = s.ts.size();
    if (n == 0) py::raise_value_error(kMsgEmptyMarket);
    if (s.prices.size() != n || s.volumes.size() != n || s.turnovers.size() != n || s.flags.size() != n ||
        s.bid.size() != n || s.ask.size() != n)
        py::raise_value_error(kMsgMarketLengths);
    return s;
}

// Converts with ms_to_ns and rejects any result that is zero or negative, naming the parameter in
// the message.
int64_t positive_ns(int64_t ms, const char* name) {
    const int64_t ns = qv::agent_simulator::ms_to_ns(ms);
    if (ns <= 0) py::raise_value_error(std::string(name) + " 必须为正数");
    return ns;
}

// Timestamps are normalised to nanoseconds first; a failed normalisation goes through py::check.
// The result is then combined with the other six columns into one record per trade.
std::vector<MarketTradeWithOrders> market_of(const MarketSpans& s) {
    const auto ns = py::check(qv::agent_simulator::normalize_timestamps_to_ns(s.ts));
    return build_market_trades(ns, s.prices, s.volumes, s.turnovers, s.flags, s.bid, s.ask);
}

// Views the three fill arrays contiguously and hands them, the built market and the label to
// build_agent_trades, whose failure is passed to py::check.
std::vector<AgentTrade> fills_of(const py::Array<uint64_t>& idx, const py::Array<int32_t>& dirs,
                                 const py::Array<double>& vols, const std::vector<MarketTradeWithOrders>& market,
                                 const std::string& label) {
    auto i = py::contiguous_span(idx);
    auto d = py::contiguous_span(dirs);
    auto v = py::contiguous_span(vols);
    return py::check(build_agent_trades(i, d, v, market, label));
}

// The caller supplies the column count (32, 11 or 13), and it must agree with the builder's
// output. Only the values are moved out, so the caller must copy the names before or independently
// of this call.
py::Object matrix(FeatureMatrix&& m, size_t cols) {
    const auto rows = static_cast<std::ptrdiff_t>(m.rows);
    return py::array(std::move(m.values), {rows, static_cast<std::ptrdiff_t>(cols)});
}

}  // namespace

QV_FUNCTION(compute_agent_trading_features,
            "计算单个 Agent 的交易特征：逐笔事件特征（32 列）、时间网格特征（11 列）与空的参数轴矩阵。",
            "market_timestamps", "market_prices", "market_volumes", "market_turnovers", "market_flags",
            "bid_order_ids", "ask_order_ids", "agent_market_indices", "agent_directions", "agent_volumes",
            py::dflt("window_ms"), py::dflt("grid_ms"))
{
    // All arguments are read before any validation. window_ms defaults to 10000 and grid_ms to
    // 1000.
    const MarketArgs m(args);
    auto idx = args.array<uint64_t>(7, 1);
    auto dirs = args.array<int32_t>(8, 1);
    auto vols = args.array<double>(9, 1);
    const int64_t window_ms = args.get_or<int64_t>(10, 10000);
    const int64_t grid_ms = args.get_or<int64_t>(11, 1000);
    // The market is validated before the two durations are converted, so a bad market is reported
    // ahead of a bad window or grid.
    const auto spans = check_market(m);
    const int64_t window_ns = positive_ns(window_ms, "window_ms");
    const int64_t grid_ns = positive_ns(grid_ms, "grid_ms");
    const auto market = market_of(spans);
    const auto fills = fills_of(idx, dirs, vols, market, "Agent");
    // No other-agent fill lists are passed here, whereas the multi-agent variant passes the
    // non-target agents.
    const auto rows = compute_agent_features(market, fills, window_ns, nullptr);
    auto ev = build_event_feature_array(rows, fills, market);
    auto grid = py::check(build_time_grid_feature_array(fills, rows, ev, grid_ns));
    // The names are copied before the tuple is built, so the result does not depend on the
    // unspecified order in which the tuple arguments are evaluated relative to the moves.
    auto ev_names = ev.matrix.names;
    auto grid_names = grid.names;
    // The third matrix has one row per fill and zero columns, and its name list is empty. This
    // keeps the six-element shape of the multi-agent result.
    return py::tuple(matrix(std::move(ev.matrix), 32), ev_names, matrix(std::move(grid), 11), grid_names,
                     py::array(std::vector<double>{}, {static_cast<std::ptrdiff_t>(fills.size()), 0}),
                     std::vector<std::string>{});
}

QV_FUNCTION(compute_agent_trading_features_multi,
            "计算多 Agent 中目标 Agent 的交易特征：逐笔事件特征、时间网格特征与参数轴特征（13 列）。",
            "market_timestamps", "market_prices", "market_volumes", "market_turnovers", "market_flags",
            "bid_order_ids", "ask_order_ids", "all_agent_market_indices", "all_agent_directions",
            "all_agent_volumes", "target_agent_idx", py::dflt("window_ms"), py::dflt("grid_ms"),
            py::dflt("param_window_ms"), py::opt("all_agent_params"))
{
    const MarketArgs m(args);
    auto all_idx = py::array_list<uint64_t>(args, 7);
    auto all_dirs = py::array_list<int32_t>(args, 8);
    auto all_vols = py::array_list<double>(args, 9);
    const uint64_t target = args.get<uint64_t>(10);
    const int64_t window_ms = args.get_or<int64_t>(11, 10000);
    const int64_t grid_ms = args.get_or<int64_t>(12, 1000);
    // param_window_ms defaults to 2000, and all_agent_params may be absent.
    const int64_t param_window_ms = args.get_or<int64_t>(13, 2000);
    const auto params = args.get_opt<std::vector<double>>(14);
    const auto spans = check_market(m);
    const int64_t window_ns = positive_ns(window_ms, "window_ms");
    const int64_t grid_ns = positive_ns(grid_ms, "grid_ms");
    const int64_t param_window_ns = positive_ns(param_window_ms, "param_window_ms");
    const auto market = market_of(spans);
    // The agent-list checks run after the market has been built, so market errors take precedence.
    // The target index is checked before any fills are built.
    if (all_idx.empty()) py::raise_value_error(kMsgNoAgents);
    if (all_dirs.size() != all_idx.size() || all_vols.size() != all_idx.size())
        py::raise_value_error(kMsgAgentListLengths);
    if (target >= all_idx.size())
        py::raise_value_error("目标Agent索引 " + std::to_string(target) + " 超出范围");
    std::vector<std::vector<AgentTrade>> agents;
    agents.reserve(all_idx.size());
    // Fills are built for every agent, including the target, and each is labelled with its list
    // position, e.g. "Agent 2".
    for (size_t a = 0; a < all_idx.size(); ++a)
        agents.push_back(fills_of(all_idx[a], all_dirs[a], all_vols[a], market, "Agent " + std::to_string(a)));
    std::vector<std::vector<AgentTrade>> others;
    // others holds copies of the non-target fill lists. agents keeps all of them, because the
    // parameter-axis builder receives the full list together with the target index.
    for (size_t a = 0; a < agents.size(); ++a)
        if (a != target) others.push_back(agents[a]);
    // This reference into agents stays valid because agents is not modified afterwards.
    const auto& fills = agents[static_cast<size_t>(target)];
    const auto rows = compute_agent_features(market, fills, window_ns, &others);
    auto ev = build_event_feature_array(rows, fills, market);
    auto grid = py::check(build_time_grid_feature_array(fills, rows, ev, grid_ns));
    auto axis = py::check(
        build_param_axis_feature_array(fills, static_cast<size_t>(target), agents, param_window_ns, params));
    auto ev_names = ev.matrix.names;
    auto grid_names = grid.names;
    auto axis_names = axis.names;
    return py::tuple(matrix(std::move(ev.matrix), 32), ev_names, matrix(std::move(grid), 11), grid_names,
                     matrix(std::move(axis), 13), axis_names);
}

QV_FUNCTION_NOARGS(get_agent_feature_names, "逐笔事件特征的 32 个列名（基础 23 列 + 快速扩展 9 列）。")
{
    return py::from(get_event_feature_names_internal());
}

QV_FUNCTION_NOARGS(get_agent_time_grid_feature_names, "时间网格特征的 11 个列名。")
{
    return py::from(get_time_grid_feature_names_internal());
}

QV_FUNCTION_NOARGS(get_agent_param_axis_feature_names, "参数轴特征的 13 个列名。")
{
    return py::from(get_param_axis_feature_names_internal());
}

namespace qv::agent_trading_features::py_bindings {

// A function-local static, built once. Registration follows this order, and each name must match a
// QV_FUNCTION defined above.
const std::vector<const char*>& function_names() {
    static const std::vector<const char*> names = {
        "compute_agent_trading_features",    "compute_agent_trading_features_multi",
        "get_agent_feature_names",           "get_agent_time_grid_feature_names",
        "get_agent_param_axis_feature_names",
    };
    return names;
}

// Returns whatever add_functions_in_order returns for the module.
int register_functions(PyObject* module) { return qv::py::add_functions_in_order(module, function_names()); }

}  // namespace qv::agent_trading_features::py_bindings
