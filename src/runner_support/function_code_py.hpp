// The user's function as code text a child interpreter can execute, and the task-list conversions the
// runners share. Include only from *_py.cpp files.
#pragma once

#include <string>

#include "binding/binding.hpp"

namespace qv::runner_py {

// The loader text that rebuilds the function under the name `user_function` from a cloudpickled,
// base64-encoded copy after putting the caller's sys.path first, so the function runs as it does in a
// process pool (module imports, helpers, constants, closures, partials, bound methods). When
// cloudpickle cannot serialise it: the function's source, dedented; else the loader text of plain
// pickle. ValueError when none works.
std::string extract_python_function_code(PyObject* fn);

// The loader text of cloudpickle, else of plain pickle; `pickle_error_prefix` + the Python error
// ("Type: text") when neither can pickle it.
std::string pickled_function_code(PyObject* fn, const std::string& pickle_error_prefix);

// The caller's sys.executable ("" when it has none).
std::string caller_executable();

// Polls for signals on the caller's thread (it holds the interpreter lock): true once a handler has
// raised, whose exception then stays set for the caller to propagate.
bool signal_raised();

// TypeError "argument '<name>': '<type>' object cannot be converted to 'list'" unless `obj` is a list.
void require_list_arg(qv::py::Args& args, size_t i);

// TypeError "'<type>' object cannot be converted to 'list'" unless `item` is a list.
void require_list_item(PyObject* item);

}  // namespace qv::runner_py
