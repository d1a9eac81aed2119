// The seven agent simulation functions, and the registration that adds them in their fixed order.
#include <string>
#include <string_view>
#include <vector>

#include "agent_simulator/acceleration_follow_agent.hpp"
#include "agent_simulator/bottom_fishing_agent.hpp"
#include "agent_simulator/buy_ratio_agent.hpp"
#include "agent_simulator/exhaustion_reversal_agent.hpp"
#include "agent_simulator/follow_flow_agent.hpp"
#include "agent_simulator/momentum_agent.hpp"
#include "agent_simulator/simulator.hpp"
#include "agent_simulator/thematic.hpp"
#include "binding/array_list.hpp"
#include "binding/registry.hpp"

namespace py = qv::py;
using namespace qv::agent_simulator;

namespace {

// Shared error messages raised by the list checks below.
const char* const kMsgNoAgents = "agent_names 不能为空";
const char* const kMsgListLengths = "所有配置参数列表的长度必须相同";

// The four leading array parameters, converted first (signature order); `build` checks contiguity, then the market.
struct MarketArgs {
    // Arrays are converted in parameter order; contiguity is checked later in build.
    explicit MarketArgs(py::Args& args)
        : ts(args.array<int64_t>(0, 1)), prices(args.array<double>(1, 1)), volumes(args.array<double>(2, 1)),
          flags(args.array<int32_t>(3, 1)) {}
    // Raises when an array is not contiguous or when build_market_trades reports an error.
    std::vector<MarketTrade> build() const {
        auto t = py::contiguous_span(ts);
        auto p = py::contiguous_span(prices);
        auto v = py::contiguous_span(volumes);
        auto f = py::contiguous_span(flags);
        return py::check(build_market_trades(t, p, v, f));
    }
    py::Array<int64_t> ts;
    py::Array<double> prices, volumes;
    py::Array<int32_t> flags;
};

// At least one agent, and every configuration list holds one entry per agent.
template <class... Lists>
void require_agent_lists(const std::vector<std::string>& names, const Lists&... lists) {
    // An empty name list is reported before any length mismatch.
    if (names.empty()) py::raise_value_error(kMsgNoAgents);
    // Raises if any configuration list differs in length from the name list.
    if (((lists.size() != names.size()) || ...)) py::raise_value_error(kMsgListLengths);
}
void require_non_negative(const std::vector<int64_t>& v, const char* name) {
    for (auto x : v)
        if (x < 0) py::raise_value_error(std::string(name) + " 不能为负数");
}
// The lookback kinds' integer settings (momentum, buy ratio), checked in this order.
void require_lookback_settings(const std::vector<int64_t>& lookback, const std::vector<int64_t>& cooldown,
                               const std::vector<int64_t>& sizes) {
    // The order of these checks decides which message a caller sees when several lists are bad.
    require_non_negative(lookback, "lookback_ms_list");
    require_non_negative(cooldown, "cooldown_ms_list");
    require_non_negative(sizes, "fixed_trade_sizes");
}
// The flow kinds' windows, checked in this order.
void require_flow_windows(const std::vector<int64_t>& short_w, const std::vector<int64_t>& trend_w,
                          const std::vector<int64_t>& cooldown) {
    require_non_negative(short_w, "short_window_ms_list");
    require_non_negative(trend_w, "trend_window_ms_list");
    require_non_negative(cooldown, "cooldown_ms_list");
}
void require_non_negative_amounts(const std::vector<double>& v) {
    for (auto x : v)
        if (x < 0) py::raise_value_error("amount_thresholds 不能为负数");
}
void require_acceleration_factors(const std::vector<double>& v) {
    for (auto x : v)
        if (x < 1.0) py::raise_value_error("acceleration_factors 的每个值都必须 >= 1");
}
void require_decay_factors(const std::vector<double>& v) {
    for (auto x : v)
        if (x < 0.0 || x > 1.0) py::raise_value_error("decay_factors 的每个值都必须在 [0, 1] 区间内");
}

// One dict per result, in result order, with each result's trades split into four parallel arrays.
py::Object to_python(std::vector<AgentSimulationResult>&& results) {
    std::vector<py::Object> out;
    out.reserve(results.size());
    for (auto& r : results) {
        std::vector<uint64_t> idx;
        std::vector<int32_t> dirs;
        std::vector<double> vols, prices;
        idx.reserve(r.trades.size());
        dirs.reserve(r.trades.size());
        vols.reserve(r.trades.size());
        prices.reserve(r.trades.size());
        for (const auto& t : r.trades) {
            idx.push_back(t.market_index);
            dirs.push_back(t.direction);
            vols.push_back(t.volume);
            prices.push_back(t.price);
        }
        py::Dict d;
        // The count and position are cast to fixed integer widths for the dict setters.
        d.set("name", r.name)
            .set("n_trades", static_cast<unsigned long long>(r.n_trades))
            .set("total_buy_volume", r.total_buy_volume)
            .set("total_sell_volume", r.total_sell_volume)
            .set("final_position", static_cast<long long>(r.final_position))
            .set("market_indices", py::array(std::move(idx)))
            .set("directions", py::array(std::move(dirs)))
            .set("volumes", py::array(std::move(vols)))
            .set("prices", py::array(std::move(prices)));
        out.push_back(std::move(d).obj());
    }
    return py::list_of(std::move(out));
}

// Runs agents of a single kind over the same market and converts their results.
template <class Kind>
py::Object run_kind(const std::vector<MarketTrade>& market, std::vector<Kind>& agents) {
    return to_python(run_simulation(Market(market), agents));
}

}  // namespace

QV_FUNCTION(simulate_momentum_agents_py, "运行动量型 Agent（MomentumAgent）的逐笔模拟。", "timestamps", "prices",
            "volumes", "flags", "agent_names", "lookback_ms_list", "thresholds", "is_percentages", "fixed_trade_sizes",
            "cooldown_ms_list", "allow_shorts")
{
    const MarketArgs arrays(args);
    auto names = args.get<std::vector<std::string>>(4);
    auto lookback = args.get<std::vector<int64_t>>(5);
    auto thresholds = args.get<std::vector<double>>(6);
    auto pct = args.get<std::vector<bool>>(7);
    auto sizes = args.get<std::vector<int64_t>>(8);
    auto cooldown = args.get<std::vector<int64_t>>(9);
    auto shorts = args.get<std::vector<bool>>(10);
    // The market is built before the list checks, so a bad market array is reported before any
    // list-length error.
    const auto market = arrays.build();
    require_agent_lists(names, lookback, thresholds, pct, sizes, cooldown, shorts);
    require_lookback_settings(lookback, cooldown, sizes);
    std::vector<MomentumAgent> agents;
    agents.reserve(names.size());
    // Settings are converted from milliseconds per agent; the constructor takes the threshold
    // last, unlike the Python parameter order.
    for (size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(lookback[i]), pct[i], sizes[i], ms_to_ns(cooldown[i]), shorts[i],
                            thresholds[i]);
    return run_kind(market, agents);
}

QV_FUNCTION(simulate_buy_ratio_agents_py, "运行主买占比型 Agent（BuyRatioAgent）的逐笔模拟。", "timestamps", "prices",
            "volumes", "flags", "agent_names", "lookback_ms_list", "thresholds", "fixed_trade_sizes",
            "cooldown_ms_list", "allow_shorts")
{
    const MarketArgs arrays(args);
    auto names = args.get<std::vector<std::string>>(4);
    auto lookback = args.get<std::vector<int64_t>>(5);
    auto thresholds = args.get<std::vector<double>>(6);
    auto sizes = args.get<std::vector<int64_t>>(7);
    auto cooldown = args.get<std::vector<int64_t>>(8);
    auto shorts = args.get<std::vector<bool>>(9);
    const auto market = arrays.build();
    require_agent_lists(names, lookback, thresholds, sizes, cooldown, shorts);
    require_lookback_settings(lookback, cooldown, sizes);
    std::vector<BuyRatioAgent> agents;
    agents.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(lookback[i]), sizes[i], ms_to_ns(cooldown[i]), shorts[i],
                            thresholds[i]);
    return run_kind(market, agents);
}

QV_FUNCTION(simulate_thematic_agents_py,
            "运行混合主题 Agent（抄底/跟随/加速跟随/衰竭反转，按 agent_types 逐个选择）的逐笔模拟。", "timestamps",
            "prices", "volumes", "flags", "agent_names", "agent_types", "short_window_ms_list", "trend_window_ms_list",
            "amount_thresholds", "acceleration_factors", "decay_factors", "cooldown_ms_list")
{
    const MarketArgs arrays(args);
    auto names = args.get<std::vector<std::string>>(4);
    auto types = args.get<std::vector<std::string>>(5);
    auto short_w = args.get<std::vector<int64_t>>(6);
    auto trend_w = args.get<std::vector<int64_t>>(7);
    auto amounts = args.get<std::vector<double>>(8);
    auto accel = args.get<std::vector<double>>(9);
    auto decay = args.get<std::vector<double>>(10);
    auto cooldown = args.get<std::vector<int64_t>>(11);
    const auto market = arrays.build();
    // The factor lists must match the name count even for kinds that ignore them.
    require_agent_lists(names, types, short_w, trend_w, amounts, accel, decay, cooldown);
    require_flow_windows(short_w, trend_w, cooldown);
    require_non_negative_amounts(amounts);
    std::vector<std::unique_ptr<TradingAgent>> agents;
    agents.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const auto kind = parse_thematic_agent_type(types[i]);
        // An unknown type string raises with its index, before later agents are built.
        if (!kind) py::raise_value_error(invalid_thematic_type_message(i, types[i]));
        const int64_t sw = ms_to_ns(short_w[i]), tw = ms_to_ns(trend_w[i]), cd = ms_to_ns(cooldown[i]);
        switch (*kind) {
            case ThematicAgentType::BottomFishing:
                agents.push_back(make_agent(BottomFishingAgent(names[i], sw, tw, cd)));
                break;
            case ThematicAgentType::FollowFlow:
                agents.push_back(make_agent(FollowFlowAgent(names[i], sw, tw, cd, amounts[i])));
                break;
            case ThematicAgentType::AccelerationFollow:
                // Factors are checked per agent and only for the kind that uses them, so
                // bottom-fishing or follow-flow entries may hold any factor value.
                if (accel[i] < 1.0)
                    py::raise_value_error("acceleration_factors[" + std::to_string(i) + "] 必须 >= 1.0");
                agents.push_back(make_agent(AccelerationFollowAgent(names[i], sw, tw, cd, amounts[i], accel[i])));
                break;
            case ThematicAgentType::ExhaustionReversal:
                if (!(decay[i] >= 0.0 && decay[i] <= 1.0))
                    py::raise_value_error("decay_factors[" + std::to_string(i) + "] 必须在 [0, 1] 区间内");
                agents.push_back(make_agent(ExhaustionReversalAgent(names[i], sw, tw, cd, amounts[i], decay[i])));
                break;
        }
    }
    // Mixed kinds run through a list of owned TradingAgent pointers instead of a vector of one
    // kind.
    return to_python(run_simulation_mixed(Market(market), agents));
}

QV_FUNCTION(simulate_bottom_fishing_agents_py, "运行抄底型 Agent（BottomFishingAgent）的逐笔模拟。", "timestamps",
            "prices", "volumes", "flags", "agent_names", "short_window_ms_list", "trend_window_ms_list",
            "cooldown_ms_list")
{
    const MarketArgs arrays(args);
    auto names = args.get<std::vector<std::string>>(4);
    auto short_w = args.get<std::vector<int64_t>>(5);
    auto trend_w = args.get<std::vector<int64_t>>(6);
    auto cooldown = args.get<std::vector<int64_t>>(7);
    const auto market = arrays.build();
    require_agent_lists(names, short_w, trend_w, cooldown);
    require_flow_windows(short_w, trend_w, cooldown);
    std::vector<BottomFishingAgent> agents;
    agents.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(short_w[i]), ms_to_ns(trend_w[i]), ms_to_ns(cooldown[i]));
    return run_kind(market, agents);
}

QV_FUNCTION(simulate_follow_flow_agents_py, "运行跟随资金流型 Agent（FollowFlowAgent）的逐笔模拟。", "timestamps",
            "prices", "volumes", "flags", "agent_names", "short_window_ms_list", "trend_window_ms_list",
            "amount_thresholds", "cooldown_ms_list")
{
    const MarketArgs arrays(args);
    auto names = args.get<std::vector<std::string>>(4);
    auto short_w = args.get<std::vector<int64_t>>(5);
    auto trend_w = args.get<std::vector<int64_t>>(6);
    auto amounts = args.get<std::vector<double>>(7);
    auto cooldown = args.get<std::vector<int64_t>>(8);
    const auto market = arrays.build();
    require_agent_lists(names, short_w, trend_w, amounts, cooldown);
    require_flow_windows(short_w, trend_w, cooldown);
    require_non_negative_amounts(amounts);
    std::vector<FollowFlowAgent> agents;
    agents.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(short_w[i]), ms_to_ns(trend_w[i]), ms_to_ns(cooldown[i]), amounts[i]);
    return run_kind(market, agents);
}

namespace {
// The two-window kinds share their argument layout: the factor list sits before the cooldowns.
template <class Kind, void (*CheckFactors)(const std::vector<double>&)>
py::Object run_two_window_kind(py::Args& args) {
    // Arguments 4 to 9 are names, short windows, trend windows, amounts, factors and cooldowns;
    // both two-window kinds share this layout.
    const MarketArgs arrays(args);
    auto names = args.get<std::vector<std::string>>(4);
    auto short_w = args.get<std::vector<int64_t>>(5);
    auto trend_w = args.get<std::vector<int64_t>>(6);
    auto amounts = args.get<std::vector<double>>(7);
    auto factors = args.get<std::vector<double>>(8);
    auto cooldown = args.get<std::vector<int64_t>>(9);
    const auto market = arrays.build();
    require_agent_lists(names, short_w, trend_w, amounts, factors, cooldown);
    require_flow_windows(short_w, trend_w, cooldown);
    require_non_negative_amounts(amounts);
    // Checks every factor entry with the kind's own rule before any agent is built.
    CheckFactors(factors);
    std::vector<Kind> agents;
    agents.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        agents.emplace_back(names[i], ms_to_ns(short_w[i]), ms_to_ns(trend_w[i]), ms_to_ns(cooldown[i]), amounts[i],
                            factors[i]);
    return run_kind(market, agents);
}
}  // namespace

QV_FUNCTION(simulate_acceleration_follow_agents_py, "运行加速跟随型 Agent（AccelerationFollowAgent）的逐笔模拟。",
            "timestamps", "prices", "volumes", "flags", "agent_names", "short_window_ms_list", "trend_window_ms_list",
            "amount_thresholds", "acceleration_factors", "cooldown_ms_list")
{
    // Every acceleration factor must be at least 1.
    return run_two_window_kind<AccelerationFollowAgent, require_acceleration_factors>(args);
}

QV_FUNCTION(simulate_exhaustion_reversal_agents_py, "运行衰竭反转型 Agent（ExhaustionReversalAgent）的逐笔模拟。",
            "timestamps", "prices", "volumes", "flags", "agent_names", "short_window_ms_list", "trend_window_ms_list",
            "amount_thresholds", "decay_factors", "cooldown_ms_list")
{
    // Every decay factor must lie in [0, 1].
    return run_two_window_kind<ExhaustionReversalAgent, require_decay_factors>(args);
}

namespace qv::agent_simulator::py_bindings {

// The names repeat the QV_FUNCTION names above, in the order registration adds them.
const std::vector<const char*>& function_names() {
    static const std::vector<const char*> names = {
        "simulate_momentum_agents_py",       "simulate_buy_ratio_agents_py",
        "simulate_thematic_agents_py",       "simulate_bottom_fishing_agents_py",
        "simulate_follow_flow_agents_py",    "simulate_acceleration_follow_agents_py",
        "simulate_exhaustion_reversal_agents_py",
    };
    return names;
}

// Returns whatever add_functions_in_order returns for this module.
int register_functions(PyObject* module) { return qv::py::add_functions_in_order(module, function_names()); }

}  // namespace qv::agent_simulator::py_bindings
