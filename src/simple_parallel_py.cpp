/*
 * Python entry for run_pools_simple. It checks that args is a list of two-item lists and turns
 * both items of each into text with str(). It then prints the total, pickles the function into
 * code text and hands everything to run_simple. signal_raised is polled during the run, and a
 * KeyboardInterrupt caught there is raised again on return.
 */
#include "binding/binding.hpp"
#include "runner_support/function_code_py.hpp"
#include "simple_parallel.hpp"

namespace py = qv::py;
namespace sp = qv::simple_parallel;

namespace {

// Converts an object with Python's str() and returns its UTF-8 bytes. A failed encoding raises the
// pending Python error.
std::string str_of(PyObject* o) {
    py::Object s = py::Object::steal(PyObject_Str(o));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) py::throw_error_set();
    return std::string(p, static_cast<size_t>(n));
}

}  // namespace

QV_FUNCTION(run_pools_simple, "极简版并行计算函数 - 只执行不返回", "python_function", "args", "n_jobs",
            py::dflt("log_path"))
{
    PyObject* fn = args.obj(0);
    qv::runner_py::require_list_arg(args, 1);
    PyObject* task_list = args.obj(1);
    const uint64_t n_jobs = args.get<uint64_t>(2);
    // When log_path is not given, the log goes to run_pools_simple.log in the working directory.
    const std::string log_path = args.get_or<py::Path>(3, {"run_pools_simple.log"}).text;

    std::vector<sp::SimpleTask> tasks;
    py::for_each_item(task_list, [&](PyObject* item) {
        qv::runner_py::require_list_item(item);
        if (PyList_GET_SIZE(item) != 2) py::raise_value_error(sp::kTaskShape);
        py::Object date = py::Object::borrow(PyList_GET_ITEM(item, 0));
        py::Object code = py::Object::borrow(PyList_GET_ITEM(item, 1));
        sp::SimpleTask t;
        t.date = str_of(date.get());
        t.code = str_of(code.get());
        tasks.push_back(std::move(t));
    });
    // The total line is printed before pickling, so it appears even when the function cannot be
    // pickled.
    auto start = sp::announce(tasks.size());
    const std::string code = qv::runner_py::pickled_function_code(fn, sp::kPickleError);
    bool interrupted = false;
    py::check(sp::run_simple(std::move(tasks), n_jobs, code, log_path, start, qv::runner_py::caller_executable(),
                             qv::runner_py::signal_raised, interrupted));
    if (interrupted) py::throw_error_set();  // the KeyboardInterrupt (or the handler's exception)
    return py::none();
}
