/*
 * Python entry point for run_pools_queue_date_only. It reads the positional and optional arguments
 * into DateOnlyOptions, filling in the same defaults as the struct, and opens the run before it
 * converts the date list. It then drops the dates that already have a stored row and starts the
 * worker run only if any remain. The calling thread polls signal_raised during the run, and an
 * interrupt comes back to Python as the pending exception; otherwise the call returns None.
 */
#include "binding/binding.hpp"
#include "parallel_computing_date_only.hpp"
#include "runner_support/function_code_py.hpp"
#include "runner_support/services.hpp"
#include "runner_support/text_format.hpp"
#include "common/timestamp.hpp"

namespace py = qv::py;
namespace pd = qv::parallel_computing_date_only;

QV_FUNCTION(run_pools_queue_date_only,
            "按日期并行计算：函数对每个日期运行一次（返回 pandas Series 列表，每个因子一个，以股票代码为索引），"
            "所有 (date, code) 结果行写入备份文件；已有任意结果行的日期在再次运行时跳过。",
            "python_function", "dates", "n_jobs", "backup_file", "expected_result_length", py::opt("restart_interval"),
            py::opt("update_mode"), py::opt("task_timeout"), py::opt("health_check_interval"),
            py::opt("debug_monitor"), py::opt("backup_batch_size"), py::opt("debug_log"), py::opt("progress_log"),
            py::opt("dynamic_njobs"))
{
    PyObject* fn = args.obj(0);
    qv::runner_py::require_list_arg(args, 1);
    PyObject* date_list = args.obj(1);
    pd::DateOnlyOptions opt;
    opt.n_jobs = args.get<uint64_t>(2);
    opt.backup_file = args.get<py::Path>(3).text;
    opt.expected_result_length = args.get<uint64_t>(4);
    opt.restart_interval = args.get_or<uint64_t>(5, 200);
    opt.update_mode = args.get_or<bool>(6, false);
    opt.task_timeout = args.get_or<uint64_t>(7, 120);
    opt.health_check_interval = args.get_or<uint64_t>(8, 300);
    opt.debug_monitor = args.get_or<bool>(9, false);
    opt.backup_batch_size = args.get_or<uint64_t>(10, 5000);
    opt.debug_log = args.get_or<bool>(11, false);
    opt.progress_log = args.get_or<bool>(12, false);
    opt.dynamic_njobs = args.get_or<bool>(13, false);
    // The user's timeout (or 120) is replaced by whatever effective_task_timeout makes of it
    // before any other step uses it.
    opt.task_timeout = qv::runner::effective_task_timeout(opt.task_timeout);
    opt.caller_interpreter = qv::runner_py::caller_executable();

    // This runs before the list is walked, so a zero restart_interval or health_check_interval
    // fails the call before any date is converted.
    auto log = py::check(pd::begin_date_only_run(opt));
    std::vector<int64_t> dates;
    // Each item must convert to int64; duplicates are kept and passed on unchanged.
    py::for_each_item(date_list, [&](PyObject* item) { dates.push_back(py::Converter<int64_t>::convert(item)); });
    auto pending = py::check(pd::find_pending_dates(opt, dates));
    // With nothing pending, no child starts and the function's source is never extracted.
    if (pending.pending.empty()) {
        qv::runner::print_out(qv::local_timestamp() + " ✅ 所有日期任务都已完成\n");
        return py::none();
    }
    pd::print_date_counts(dates.size(), pending);
    const std::string code = qv::runner_py::extract_python_function_code(fn);
    bool interrupted = false;
    // run_date_only sets interrupted when signal_raised reports true; the logger is handed over,
    // so it is not used here afterwards.
    py::check(pd::run_date_only(opt, std::move(pending.pending), code, std::move(log), qv::runner_py::signal_raised,
                                interrupted));
    if (interrupted) py::throw_error_set();  // the KeyboardInterrupt (or the handler's exception)
    return py::none();
}
