// Adds the agent trading-feature functions, in their fixed order, to the module being initialised.
#include "binding/registry.hpp"

namespace qv::agent_trading_features::py_bindings {

const std::vector<const char*>& function_names() {
    static const std::vector<const char*> names = {
        "compute_agent_trading_features",    "compute_agent_trading_features_multi",
        "get_agent_feature_names",           "get_agent_time_grid_feature_names",
        "get_agent_param_axis_feature_names",
    };
    return names;
}

int register_functions(PyObject* module) { return qv::py::add_functions_in_order(module, function_names()); }

}  // namespace qv::agent_trading_features::py_bindings
