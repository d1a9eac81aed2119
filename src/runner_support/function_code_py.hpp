// The user's function as code text a child interpreter can execute, and the task-list conversions the
// runners share. Include only from *_py.cpp files.
#pragma once

#include <string>

#include "binding/binding.hpp"

namespace qv::runner_py {

// The function's source, dedented so that functions defined inside other blocks run as they are; or,
// when it has no source, the loader text that rebuilds it from a pickled, base64-encoded copy under
// the name `user_function`. ValueError when neither works.
std::string extract_python_function_code(PyObject* fn);

// Only the loader text; `pickle_error_prefix` + the Python error ("Type: text") when pickling fails.
std::string pickled_function_code(PyObject* fn, const std::string& pickle_error_prefix);

// TypeError "argument '<name>': '<type>' object cannot be converted to 'list'" unless `obj` is a list.
void require_list_arg(qv::py::Args& args, size_t i);

// TypeError "'<type>' object cannot be converted to 'list'" unless `item` is a list.
void require_list_item(PyObject* item);

}  // namespace qv::runner_py
