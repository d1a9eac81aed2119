// Module initialisation: creates `quelvan` once per process and adds every built function and class in
// the registration table's order.
#include "binding/binding.hpp"
#include "binding/registry.hpp"
#include "module_frame/registration_table.hpp"

#include <atomic>
#include <set>
#include <string>

namespace qv::agent_trading_features::py_bindings {
// Each agent group supplies a registration function, which register_all calls, and the list of
// names it adds, which the listing check reads.
int register_functions(PyObject* module);
const std::vector<const char*>& function_names();
}  // namespace qv::agent_trading_features::py_bindings
namespace qv::agent_simulator::py_bindings {
int register_functions(PyObject* module);
const std::vector<const char*>& function_names();
}  // namespace qv::agent_simulator::py_bindings
namespace qv::agent_validation::py_bindings {
int register_functions(PyObject* module);
const std::vector<const char*>& function_names();
}  // namespace qv::agent_validation::py_bindings

namespace qv::module_frame {

namespace {

// Process-wide flag. The atomic exchange in init_module lets only one initialisation through, even
// when imports race.
std::atomic<bool> g_initialised{false};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "quelvan",
    "Fast analytics, level-2 market data features, parallel task running and factor pipelines for A-share research.",
    0,  // no per-module state; a re-import calls PyInit again (and is refused there)
    nullptr,
};

// A definition whose name is in no registration list would silently never reach Python: refuse it loudly.
int check_every_definition_is_listed() {
    // The transparent comparator lets the lookups below use the registry's name types without
    // building a std::string.
    std::set<std::string, std::less<>> listed;
    for (const auto& e : registration_table()) listed.insert(e.name);
    for (const auto* names : {&agent_trading_features::py_bindings::function_names(),
                              &agent_simulator::py_bindings::function_names(),
                              &agent_validation::py_bindings::function_names()})
        for (const char* n : *names) listed.insert(n);
    // Any function or class known to the binding registry must appear in the table or in an agent
    // list; the first one that does not raises ImportError and stops the import.
    for (const auto* spec : py::all_functions()) {
        if (listed.count(spec->name) == 0) {
            PyErr_Format(PyExc_ImportError, "quelvan: function '%s' is defined but not in the registration table",
                         spec->name);
            return -1;
        }
    }
    for (auto name : py::all_classes()) {
        if (listed.count(name) == 0) {
            PyErr_Format(PyExc_ImportError, "quelvan: class '%s' is defined but not in the registration table",
                         std::string(name).c_str());
            return -1;
        }
    }
    return 0;
}

int run_agent_registrations(PyObject* module) {
    if (agent_trading_features::py_bindings::register_functions(module) < 0) return -1;
    if (agent_simulator::py_bindings::register_functions(module) < 0) return -1;
    return agent_validation::py_bindings::register_functions(module);
}

int register_all(PyObject* module) {
    if (check_every_definition_is_listed() < 0) return -1;
    // Entries are added in table order. Any -1 return leaves a Python exception set, which
    // init_module relies on.
    for (const TableEntry& e : registration_table()) {
        switch (e.convention) {
            case Convention::Class: {
                py::TypeGetter getter = py::find_class(e.name);
                // A class with no getter is skipped without error, like a function that is not
                // built.
                if (getter != nullptr && py::add_class(module, e.name, getter) < 0) return -1;
                break;
            }
            case Convention::AgentRegistrations:
                if (run_agent_registrations(module) < 0) return -1;
                break;
            case Convention::FastCall:
            case Convention::NoArgs: {
                const py::FunctionSpec* spec = py::find_function(e.name);
                if (spec == nullptr) break;  // not built into this module
                // The table's convention must agree with the spec: a NoArgs entry needs a noargs
                // definition, and a FastCall entry must not have one.
                if (spec->noargs != (e.convention == Convention::NoArgs)) {
                    PyErr_Format(PyExc_ImportError, "quelvan: '%s' is defined with the wrong calling convention",
                                 e.name);
                    return -1;
                }
                switch (py::add_function(module, *spec)) {
                    case py::AddOutcome::Added: break;
                    case py::AddOutcome::CreateFailed: return -1;
                    // With Ignore, the pending exception is cleared so the import continues.
                    // CreateFailed always aborts.
                    case py::AddOutcome::AddFailed:
                        if (e.on_add_failure == OnAddFailure::Abort) return -1;
                        PyErr_Clear();
                        break;
                }
                break;
            }
        }
    }
    return 0;
}

PyObject* init_module() {
    PyObject* module = PyModule_Create2(&g_module_def, 1013);
    if (module == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module creation failed without an exception");
        return nullptr;
    }
    // The flag is set only after module creation succeeds, so a failed creation still allows a
    // later import. A registration failure below leaves the flag set, and later imports are
    // refused.
    if (g_initialised.exchange(true, std::memory_order_acq_rel)) {
        Py_DECREF(module);
        PyErr_SetString(PyExc_ImportError,
                        "quelvan may only be initialised once per interpreter process");
        return nullptr;
    }
    if (register_all(module) < 0) {
        Py_DECREF(module);
        // Returning NULL from module init requires a set exception, so a generic one is supplied
        // if none is pending.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "quelvan: registration failed");
        return nullptr;
    }
    return module;
}

}  // namespace

}  // namespace qv::module_frame

// C++ exceptions must not propagate into the interpreter; each one becomes a Python error through
// set_fault, and NULL is returned.
PyMODINIT_FUNC PyInit_quelvan() {
    try {
        return qv::module_frame::init_module();
    } catch (const std::exception& e) {
        qv::py::set_fault(e.what());
    } catch (...) {
        qv::py::set_fault("unknown internal fault during import");
    }
    return nullptr;
}
