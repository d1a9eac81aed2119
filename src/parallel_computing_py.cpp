/*
 * Python entry point for run_pools_queue. It turns the [date, code] task lists into TaskParam
 * values, keeps the tasks that have no stored row yet and runs those in the persistent worker
 * queue. Afterwards, or straight away when every task is already stored, it reads the backup file
 * back and converts it to a Python result. In update mode that read is narrowed to the dates and
 * codes of all tasks. With return_results false no read happens and None is returned.
 */
#include <chrono>
#include <set>

#include "backup_reader.hpp"
#include "backup_reader_py.hpp"
#include "binding/binding.hpp"
#include "common/timestamp.hpp"
#include "parallel_computing.hpp"
#include "runner_support/function_code_py.hpp"
#include "runner_support/services.hpp"
#include "runner_support/text_format.hpp"

namespace py = qv::py;
namespace pc = qv::parallel_computing;
using qv::runner::print_out;

namespace {

// Each task must be a list [date, code]: the date through the index protocol, the code a str.
std::vector<pc::TaskParam> convert_tasks(PyObject* list) {
    std::vector<pc::TaskParam> out;
    py::for_each_item(list, [&](PyObject* item) {
        qv::runner_py::require_list_item(item);
        // A list of any other length raises ValueError with the kTaskShape text, so every accepted
        // task has exactly a date and a code.
        if (PyList_GET_SIZE(item) != 2) py::raise_value_error(pc::kTaskShape);
        py::Object date = py::Object::borrow(PyList_GET_ITEM(item, 0));
        py::Object code = py::Object::borrow(PyList_GET_ITEM(item, 1));
        pc::TaskParam t;
        t.date = py::Converter<int64_t>::convert(date.get());
        t.code = py::Converter<std::string>::convert(code.get());
        // Input order is kept and duplicate tasks are not merged.
        out.push_back(std::move(t));
    });
    return out;
}

// Reads the stored rows back: with update_mode only the dates and codes of all tasks.
qv::Result<qv::backup_reader::BackupResults> read_back(const pc::QueueOptions& opt,
                                                      const std::vector<pc::TaskParam>& tasks) {
    // The clock starts before the first message, so the reported duration covers the whole read
    // including the filter setup.
    auto t0 = std::chrono::steady_clock::now();
    print_out(qv::local_timestamp() + " 🔍 开始读取备份文件: " + opt.backup_file + "\n");
    qv::Result<qv::backup_reader::BackupResults> r = qv::backup_reader::BackupResults{};
    if (opt.update_mode) {
        qv::backup_reader::DateSet dates;
        qv::backup_reader::CodeSet codes;
        // The sets gather each distinct date and each distinct code over all tasks, not only the
        // pending ones. For example, tasks [20240102, "A"], [20240102, "B"] and [20240103, "A"]
        // give 2 dates and 2 codes.
        for (const auto& t : tasks) {
            dates.insert(t.date);
            codes.insert(t.code);
        }
        print_out(qv::local_timestamp() + " 🔍 使用过滤模式读取 " + std::to_string(dates.size()) + " 个日期和 " +
                  std::to_string(codes.size()) + " 个代码\n");
        r = qv::backup_reader::read_backup_results_with_filter(opt.backup_file, &dates, &codes);
    } else {
        print_out(qv::local_timestamp() + " 🔍 读取完整备份文件\n");
        // Without filter arguments the whole file is read.
        r = qv::backup_reader::read_backup_results_with_filter(opt.backup_file);
    }
    // The completion line is printed only on success; a read error goes back to the caller
    // untouched.
    if (r)
        print_out(qv::local_timestamp() + " ✅ 备份文件读取完成，耗时: " +
                  qv::runner::format_duration(std::chrono::steady_clock::now() - t0) + "\n");
    return r;
}

}  // namespace

QV_FUNCTION(run_pools_queue,
            "持久化worker队列并行计算：在 n_jobs 个常驻 Python 子进程中对每个 [date, code] 任务运行函数，"
            "结果行写入备份文件（断点续跑时跳过已存储的任务），结束后返回备份中的结果矩阵"
            "（列：date, code, timestamp, 因子值）。",
            "python_function", "args", "n_jobs", "backup_file", "expected_result_length", py::opt("restart_interval"),
            py::opt("update_mode"), py::opt("return_results"), py::opt("task_timeout"),
            py::opt("health_check_interval"), py::opt("debug_monitor"), py::opt("backup_batch_size"),
            py::opt("debug_log"), py::opt("progress_log"), py::opt("dynamic_njobs"))
{
    PyObject* fn = args.obj(0);
    qv::runner_py::require_list_arg(args, 1);
    PyObject* task_list = args.obj(1);
    pc::QueueOptions opt;
    opt.n_jobs = args.get<uint64_t>(2);
    opt.backup_file = args.get<py::Path>(3).text;
    opt.expected_result_length = args.get<uint64_t>(4);
    opt.restart_interval = args.get_or<uint64_t>(5, 200);
    opt.update_mode = args.get_or<bool>(6, false);
    // Results are returned unless the caller passes return_results false.
    opt.return_results = args.get_or<bool>(7, true);
    opt.task_timeout = args.get_or<uint64_t>(8, 120);
    opt.health_check_interval = args.get_or<uint64_t>(9, 300);
    opt.debug_monitor = args.get_or<bool>(10, false);
    opt.backup_batch_size = args.get_or<uint64_t>(11, 5000);
    opt.debug_log = args.get_or<bool>(12, false);
    opt.progress_log = args.get_or<bool>(13, false);
    opt.dynamic_njobs = args.get_or<bool>(14, false);
    opt.task_timeout = qv::runner::effective_task_timeout(opt.task_timeout);
    opt.caller_interpreter = qv::runner_py::caller_executable();

    // The run is opened before the tasks are converted, so option errors surface first.
    auto log = py::check(pc::begin_queue_run(opt));
    // A malformed task raises here, before the backup file is consulted.
    const auto tasks = convert_tasks(task_list);
    auto pending = py::check(pc::find_pending_tasks(opt, tasks));

    if (pending.pending.empty()) {
        print_out(qv::local_timestamp() + " ✅ 所有任务都已完成，从备份文件读取结果\n");
        if (!opt.return_results) {
            print_out("✅ 所有任务都已完成，不返回结果\n");
            return py::none();
        }
        auto r = read_back(opt, tasks);
        // Here a read failure becomes an IOError with its own prefix; the read after a run at the
        // end reports failures through py::check instead.
        if (!r) py::raise_io_error("读取备份文件失败: " + r.error().message);
        return qv::backup_py::backup_results_to_python(std::move(r).value());
    }

    pc::print_task_counts(opt, tasks.size(), pending);
    const std::string code = qv::runner_py::extract_python_function_code(fn);
    bool interrupted = false;
    // run_queue gets only the pending tasks, but the final read_back still uses every task, so
    // rows stored by earlier runs are returned too.
    py::check(pc::run_queue(opt, std::move(pending.pending), code, std::move(log), qv::runner_py::signal_raised,
                            interrupted));
    if (interrupted) py::throw_error_set();  // the KeyboardInterrupt (or the handler's exception)

    if (!opt.return_results) {
        print_out("✅ 任务完成，不返回结果\n");
        return py::none();
    }
    print_out(qv::local_timestamp() + " 📖 读取最终备份结果...\n");
    // This read happens only after a run that was not interrupted, since an interrupt has already
    // raised above.
    return qv::backup_py::backup_results_to_python(py::check(read_back(opt, tasks)));
}
