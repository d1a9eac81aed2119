/*
 * Keeps name-keyed tables of function specs and class type getters, which registrar objects fill
 * during static initialisation, and turns those entries into module attributes. Adding a function
 * builds a PyMethodDef kept at a stable address, creates a builtin bound to the module, appends
 * its __name__ to the module's __all__ list and then sets the attribute. Classes follow the same
 * route through their getter. Because both tables are std::map, all_functions and all_classes
 * return entries sorted by name, not in registration order.
 */
#include "binding/registry.hpp"

#include <deque>
#include <map>
#include <string>

namespace qv::py {

namespace {
// Function-local statics: QV_FUNCTION registrars run during static initialisation in any order.
std::map<std::string_view, const FunctionSpec*>& function_map() {
    // Keys are views of spec->name, so each name must live as long as the table; registering a
    // name again replaces the earlier spec.
    static std::map<std::string_view, const FunctionSpec*> m;
    return m;
}
std::map<std::string_view, TypeGetter>& class_map() {
    static std::map<std::string_view, TypeGetter> m;
    return m;
}
// Method definitions and docstrings must outlive the function objects that point at them.
std::deque<PyMethodDef>& method_defs() {
    // A deque keeps existing elements in place on push_back, so the PyMethodDef pointers handed to
    // PyCFunction_NewEx stay valid as later functions are added.
    static std::deque<PyMethodDef> d;
    return d;
}
const char* keep_docstring(const FunctionSpec& spec) {
    static std::deque<std::string> docs;
    docs.push_back(make_docstring(spec));
    return docs.back().c_str();
}

int append_to_all(PyObject* module, PyObject* name) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        // Only a missing attribute is recovered from by creating an empty list; any other lookup
        // error is passed on with its exception still set.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return -1;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    // A non-list __all__ gives -1, and the TypeError is set only if PyList_Append did not already
    // set an exception.
    int rc = PyList_Check(all) ? PyList_Append(all, name) : -1;
    if (rc < 0 && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    Py_DECREF(all);
    return rc;
}
}  // namespace

Registrar::Registrar(const FunctionSpec* spec) { function_map()[spec->name] = spec; }

ClassRegistrar::ClassRegistrar(const char* name, TypeGetter getter) { class_map()[name] = getter; }

const FunctionSpec* find_function(std::string_view name) {
    auto it = function_map().find(name);
    return it == function_map().end() ? nullptr : it->second;
}

TypeGetter find_class(std::string_view name) {
    auto it = class_map().find(name);
    return it == class_map().end() ? nullptr : it->second;
}

std::vector<const FunctionSpec*> all_functions() {
    std::vector<const FunctionSpec*> out;
    for (const auto& [name, spec] : function_map()) out.push_back(spec);
    return out;
}

std::vector<std::string_view> all_classes() {
    std::vector<std::string_view> out;
    for (const auto& [name, getter] : class_map()) out.push_back(name);
    return out;
}

PyMethodDef method_def(const FunctionSpec& spec) {
    PyMethodDef def{};
    def.ml_name = spec.name;
    def.ml_meth = spec.entry;
    // The flags must match the entry's C signature: METH_NOARGS for a plain two-argument entry,
    // otherwise the vectorcall-style entry that the QV macros emit.
    def.ml_flags = spec.noargs ? METH_NOARGS : (METH_FASTCALL | METH_KEYWORDS);
    def.ml_doc = keep_docstring(spec);
    return def;
}

AddOutcome add_function(PyObject* module, const FunctionSpec& spec) {
    method_defs().push_back(method_def(spec));
    PyObject* modname = PyModule_GetNameObject(module);
    if (modname == nullptr) return AddOutcome::CreateFailed;
    PyObject* fn = PyCFunction_NewEx(&method_defs().back(), module, modname);
    Py_DECREF(modname);
    if (fn == nullptr) return AddOutcome::CreateFailed;

    PyObject* name = PyObject_GetAttrString(fn, "__name__");
    int rc = -1;
    if (name != nullptr) {
        rc = append_to_all(module, name);
        if (rc == 0) rc = PyObject_SetAttr(module, name, fn);
        Py_DECREF(name);
    }
    Py_DECREF(fn);
    // CreateFailed means the builtin was never made; AddFailed means it existed but could not be
    // listed in __all__ or set on the module.
    return rc == 0 ? AddOutcome::Added : AddOutcome::AddFailed;
}

int add_class(PyObject* module, const char* name, TypeGetter getter) {
    PyTypeObject* type = getter();
    if (type == nullptr) return -1;
    PyObject* n = PyUnicode_FromString(name);
    if (n == nullptr) return -1;
    int rc = append_to_all(module, n);
    if (rc == 0) rc = PyObject_SetAttr(module, n, reinterpret_cast<PyObject*>(type));
    Py_DECREF(n);
    return rc;
}

int add_functions_in_order(PyObject* module, const std::vector<const char*>& names) {
    for (const char* name : names) {
        const FunctionSpec* spec = find_function(name);
        if (spec == nullptr) continue;  // not built into this module
        // Functions added before a failure stay on the module.
        if (add_function(module, *spec) != AddOutcome::Added) return -1;
    }
    return 0;
}

}  // namespace qv::py
