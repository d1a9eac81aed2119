/*
 * Python binding of run_factor_pipeline: it converts the positional and optional arguments into a
 * PipelineCall, flushes Python's own streams and runs the pipeline with the GIL released.
 * Interrupt checks briefly retake the GIL to ask whether a signal was raised, and an interrupted
 * run raises the pending Python exception instead of returning None.
 */
#include "binding/binding.hpp"
#include "factor_pipeline/pipeline.hpp"
#include "runner_support/function_code_py.hpp"

namespace py = qv::py;
namespace fp = qv::factor_pipeline;

namespace {

// Reads key `key` of the params dict when present and not None; the value is held while it converts.
template <class T>
void read_param(py::Args& args, PyObject* dict, const char* key, T& field) {
    // PyDict_GetItemString gives a borrowed reference; holding it keeps the value alive while the
    // conversion may run Python code.
    PyObject* v = PyDict_GetItemString(dict, key);
    if (v == nullptr || v == Py_None) return;
    py::Object held = py::Object::borrow(v);
    // Conversion errors are reported through with_prefix under argument 6, the params slot.
    field = args.with_prefix(6, [&] { return py::Converter<T>::convert(held.get()); });
}

// The pipeline prints straight to the process's streams: what Python buffered goes out first.
void flush_python_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (stream == nullptr || stream == Py_None) continue;
        // A flush that raises is cleared so the call goes on without an exception set.
        PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
        if (r == nullptr) PyErr_Clear();
        Py_XDECREF(r);
    }
}

}  // namespace

QV_FUNCTION(run_factor_pipeline,
            "按 (date, code) 任务计算内置因子流水线（工作进程或线程），结果写入备份文件和/或列式因子存储，可选导出 "
            "Parquet。",
            "pipeline", "tasks", "n_jobs", "backup_file", "expected_result_length", "trading_days", py::opt("params"),
            py::opt("update_mode"), py::dflt("bind_cores"), py::opt("backup_batch_size"), py::opt("progress_log"),
            py::opt("mode"), py::opt("export_names"), py::opt("export_dir"), py::dflt("export_n_jobs"),
            py::opt("store_dir"), py::opt("store_factor_names"))
{
    fp::PipelineCall c;
    c.pipeline = args.get<std::string>(0);
    // The name is checked before any task is converted, so an unknown pipeline is reported first.
    py::check(fp::check_pipeline_name(c.pipeline));

    qv::runner_py::require_list_arg(args, 1);
    py::for_each_item(args.obj(1), [&](PyObject* item) {
        args.with_prefix(1, [&] {
            qv::runner_py::require_list_item(item);
            return 0;
        });
        // Each task must be a list of exactly two items, converted to an int64 date and a string
        // code; other item types fail in require_list_item.
        if (PyList_GET_SIZE(item) != 2) py::check(qv::Status(qv::value_error("每个任务应为 [date, code]")));
        py::Object date = py::Object::borrow(PyList_GET_ITEM(item, 0));
        py::Object code = py::Object::borrow(PyList_GET_ITEM(item, 1));
        const int64_t d = args.with_prefix(1, [&] { return py::Converter<int64_t>::convert(date.get()); });
        std::string s = args.with_prefix(1, [&] { return py::Converter<std::string>::convert(code.get()); });
        c.tasks.emplace_back(d, std::move(s));
    });
    c.n_jobs = args.get<uint64_t>(2);
    c.backup_file = args.get<py::Path>(3).text;
    c.expected_result_length = args.get<uint64_t>(4);
    c.trading_days = args.get<std::vector<int64_t>>(5);

    // A params that is absent or not a dict leaves the defaults; only the keys of the chosen
    // pipeline are read, and any other key is ignored.
    if (args.has(6) && PyDict_Check(args.obj(6))) {
        PyObject* d = args.obj(6);
        auto& p = c.params;
        if (c.pipeline == fp::kOrderPairHm90) {
            read_param(args, d, "tolerance_v1", p.tolerance_v1);
            read_param(args, d, "tolerance_v2", p.tolerance_v2);
        } else {
            read_param(args, d, "q", p.q);
            read_param(args, d, "drop_min", p.drop_min);
            read_param(args, d, "forward_sec", p.forward_sec);
            read_param(args, d, "pre_minutes", p.pre_minutes);
            read_param(args, d, "rolling_n", p.rolling_n);
            read_param(args, d, "autocorr_lag", p.autocorr_lag);
        }
    }
    c.update_mode = args.get_or<bool>(7, false);
    c.bind_cores = args.get_or<bool>(8, true);
    c.backup_batch_size = args.get_or<uint64_t>(9, 500);
    (void)args.get_opt<bool>(10);  // accepted for compatibility; progress lines are always printed
    c.mode = args.get_or<std::string>(11, "multiprocess");
    c.export_names = args.get_opt<std::vector<std::string>>(12);
    // An absent export_dir lets run_factor_pipeline fall back to default_export_dir.
    if (args.has(13)) c.export_dir = args.get<py::Path>(13).text;
    c.export_n_jobs = args.get_or<uint64_t>(14, 80);
    if (args.has(15)) c.store_dir = args.get<py::Path>(15).text;
    c.store_factor_names = args.get_opt<std::vector<std::string>>(16);

    // Done before the GIL is released, since the pipeline writes to the same streams directly.
    flush_python_streams();
    qv::Status st = qv::ok();
    bool interrupted = false;
    {
        py::ReleaseGil nogil;
        // Ctrl-C: the lock is taken only for the moment of each check, so a handler that raises
        // leaves its exception set for this thread to propagate.
        auto signal_raised = [&nogil] { return nogil.with_gil(qv::runner_py::signal_raised); };
        // `c` is moved into the call and not used afterwards.
        st = fp::run_factor_pipeline(std::move(c), signal_raised, &interrupted);
    }
    // Checked before the status, so an interruption raises even when st holds an error.
    if (interrupted) py::throw_error_set();  // the KeyboardInterrupt (or the handler's exception)
    py::check(std::move(st));
    return py::none();
}
