// Adds the agent simulation functions, in their fixed order, to the module being initialised.
#include "binding/registry.hpp"

namespace qv::agent_simulator::py_bindings {

const std::vector<const char*>& function_names() {
    static const std::vector<const char*> names = {
        "simulate_momentum_agents_py",       "simulate_buy_ratio_agents_py",
        "simulate_thematic_agents_py",       "simulate_bottom_fishing_agents_py",
        "simulate_follow_flow_agents_py",    "simulate_acceleration_follow_agents_py",
        "simulate_exhaustion_reversal_agents_py",
    };
    return names;
}

int register_functions(PyObject* module) { return qv::py::add_functions_in_order(module, function_names()); }

}  // namespace qv::agent_simulator::py_bindings
