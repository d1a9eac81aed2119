// Where QV_FUNCTION / QV_CLASS definitions are recorded and how the module frame adds them.
#pragma once

#include "binding/binding.hpp"

#include <string_view>
#include <vector>

namespace qv::py {

using TypeGetter = PyTypeObject* (*)();  // returns the (cached, borrowed) type object or NULL with an error set

struct ClassRegistrar {
    ClassRegistrar(const char* name, TypeGetter getter);
};

const FunctionSpec* find_function(std::string_view name);
TypeGetter find_class(std::string_view name);
std::vector<const FunctionSpec*> all_functions();
std::vector<std::string_view> all_classes();

enum class AddOutcome { Added, CreateFailed, AddFailed };

// Creates the builtin function bound to `module` and adds it (appending its __name__ to __all__).
AddOutcome add_function(PyObject* module, const FunctionSpec& spec);
// Adds a class by name; -1 with an exception set on failure.
int add_class(PyObject* module, const char* name, TypeGetter getter);

// Adds, in order, those of `names` that are defined. Stops at the first failure (-1, exception set).
int add_functions_in_order(PyObject* module, const std::vector<const char*>& names);

// A method of one of the module's classes, bound through the same argument rules.
PyMethodDef method_def(const FunctionSpec& spec);

}  // namespace qv::py

#define QV_CLASS(NAME, GETTER) static const ::qv::py::ClassRegistrar qv_class_registrar_##NAME{#NAME, GETTER}

// A method spec for a class's tp_methods: QV_METHOD(id, "name", "description", params...) { body };
// then ::qv::py::method_def(qv_spec_id) in the method table. `args.self()` is the instance.
#define QV_METHOD(ID, PYNAME, DESCRIPTION, ...)                                                               \
    static ::qv::py::Object qv_body_##ID(::qv::py::Args& args);                                              \
    static PyObject* qv_entry_##ID(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);                      \
    static const ::qv::py::FunctionSpec qv_spec_##ID{                                                        \
        PYNAME, DESCRIPTION, {__VA_ARGS__}, &qv_body_##ID, nullptr,                                          \
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&qv_entry_##ID)), false};                 \
    static PyObject* qv_entry_##ID(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {         \
        return ::qv::py::invoke(qv_spec_##ID, self, a, n, kw);                                               \
    }                                                                                                        \
    static ::qv::py::Object qv_body_##ID([[maybe_unused]] ::qv::py::Args& args)
