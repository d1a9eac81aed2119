// Adds the agent validation function to the module being initialised.
#include "binding/registry.hpp"

namespace qv::agent_validation::py_bindings {

const std::vector<const char*>& function_names() {
    static const std::vector<const char*> names = {"compute_agent_validation_factors_py"};
    return names;
}

int register_functions(PyObject* module) { return qv::py::add_functions_in_order(module, function_names()); }

}  // namespace qv::agent_validation::py_bindings
