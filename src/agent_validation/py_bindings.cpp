// The agent validation function, and the registration that adds it.
#include <vector>

#include "agent_validation/agent_validation.hpp"
#include "binding/array_list.hpp"
#include "binding/registry.hpp"

namespace py = qv::py;

// Gathers the sixteen positional arguments into one ValidationInputs and returns what
// compute_validation_factors yields, passed through py::check and then converted by py::from; the
// argument positions must match the sixteen names listed just above.
QV_FUNCTION(compute_agent_validation_factors_py,
            "计算多 Agent 交互验证因子：前瞻收益、市场确认、盘口、成交后、跨 Agent 与基础因子，以及附加因子块；"
            "时间戳为纳秒。",
            "market_timestamps", "market_prices", "market_volumes", "market_flags", "ob_timestamps", "ob_bid_prc1",
            "ob_ask_prc1", "ob_bid_vol1", "ob_ask_vol1", "bid_order_ids", "ask_order_ids", "per_agent_market_indices",
            "per_agent_directions", "per_agent_volumes", "fwd_horizons_sec", "pt_horizons_sec")
{
    auto ts = args.array<int64_t>(0, 1);
    auto prices = args.array<double>(1, 1);
    auto volumes = args.array<double>(2, 1);
    auto flags = args.array<int32_t>(3, 1);
    auto ob_ts = args.array<int64_t>(4, 1);
    auto bid_prc = args.array<double>(5, 1);
    auto ask_prc = args.array<double>(6, 1);
    auto bid_vol = args.array<double>(7, 1);
    auto ask_vol = args.array<double>(8, 1);
    auto bid_ids = args.array<int64_t>(9, 1);
    auto ask_ids = args.array<int64_t>(10, 1);
    // Arguments 11 to 13 are lists holding one array per agent, so agent k is read from entry k of
    // each list.
    auto idx = py::array_list<int64_t>(args, 11);
    auto dirs = py::array_list<int32_t>(args, 12);
    auto vols = py::array_list<double>(args, 13);
    qv::agent_validation::ValidationInputs in;
    // Both horizon lists are read as plain vectors of seconds, before any array is attached.
    in.fwd_horizons_sec = args.get<std::vector<double>>(14);
    in.pt_horizons_sec = args.get<std::vector<double>>(15);
    in.market_timestamps = py::contiguous_span(ts);
    in.market_prices = py::contiguous_span(prices);
    in.market_volumes = py::contiguous_span(volumes);
    in.market_flags = py::contiguous_span(flags);
    in.ob_timestamps = py::contiguous_span(ob_ts);
    in.ob_bid_prc1 = py::contiguous_span(bid_prc);
    in.ob_ask_prc1 = py::contiguous_span(ask_prc);
    in.ob_bid_vol1 = py::contiguous_span(bid_vol);
    in.ob_ask_vol1 = py::contiguous_span(ask_vol);
    in.bid_order_ids = py::contiguous_span(bid_ids);
    in.ask_order_ids = py::contiguous_span(ask_ids);
    // Each list is appended in its own order, so agent k keeps position k in all three vectors;
    // this body does not compare the three list lengths.
    for (const auto& a : idx) in.agent_market_indices.push_back(py::contiguous_span(a));
    for (const auto& a : dirs) in.agent_directions.push_back(py::contiguous_span(a));
    for (const auto& a : vols) in.agent_volumes.push_back(py::contiguous_span(a));
    return py::from(py::check(qv::agent_validation::compute_validation_factors(in)));
}

namespace qv::agent_validation::py_bindings {

const std::vector<const char*>& function_names() {
    // The static list is built on the first call and reused, so every later call returns the same
    // names in the same order.
    static const std::vector<const char*> names = {"compute_agent_validation_factors_py"};
    return names;
}

// Hands the name list to add_functions_in_order and returns its status unchanged.
int register_functions(PyObject* module) { return qv::py::add_functions_in_order(module, function_names()); }

}  // namespace qv::agent_validation::py_bindings
