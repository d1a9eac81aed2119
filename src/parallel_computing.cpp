/*
 * Runs a user's Python code over (date, code) tasks in long-lived child interpreters and stores
 * one result row per task through a single collector thread. begin_queue_run checks the options
 * and opens the debug log, find_pending_tasks keeps only the tasks whose pair is not yet in the
 * backup, and run_queue prepares a QueueRun and passes orchestrate to finish_run. Worker threads
 * send each row, whether the reply's or a NaN row, over a channel to collector_loop, which buffers
 * rows and writes them in batches with progress lines. orchestrate joins the workers, the monitor
 * and the control thread before it releases its own sender, then waits for the collector, syncs
 * the backup and cleans up the monitor.
 */
#include "parallel_computing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup_reader.hpp"
#include "backup_writer.hpp"
#include "common/channel.hpp"
#include "common/timestamp.hpp"
#include "runner_support/child_process.hpp"
#include "runner_support/persistent_run.hpp"
#include "runner_support/control_file.hpp"
#include "runner_support/progress_log.hpp"
#include "runner_support/protocol.hpp"
#include "runner_support/run_common.hpp"
#include "runner_support/script_file.hpp"
#include "runner_support/services.hpp"
#include "runner_support/stop_signal.hpp"
#include "runner_support/text_format.hpp"
#include "runner_support/worker_monitor.hpp"
#include "runner_support/worker_scripts.hpp"

namespace qv::parallel_computing {

using backup_reader::TaskResult;
using runner::Clock;
using runner::print_err;
using runner::print_out;

namespace {

std::string ts() { return local_timestamp(); }

using QueueRun = runner::PersistentRun<QueueOptions, TaskParam, TaskResult>;

// Gives a failed task a row of the normal width, expected_result_length quiet NaNs (n = 3 gives
// three), stamped with the time it was made rather than with a reply's timestamp.
TaskResult nan_row(std::int64_t date, const std::string& code, std::uint64_t n) {
    TaskResult r;
    r.date = date;
    r.code = code;
    r.timestamp = runner::unix_millis_now();
    r.facs.assign(static_cast<std::size_t>(n), std::numeric_limits<float>::quiet_NaN());
    return r;
}

// ---------------------------------------------------------------- worker

const runner::WorkerStyle kQueueStyle{
    "🚀 Enhanced worker started", "persistent_worker_", "Worker检测到重启信号，正在重启", "启动Python进程失败: ",
    "Worker结束，共处理", /*log_started=*/true, /*count_restarts=*/true, /*leave_between_tasks=*/true};

// One row per task: the reply's row, or a NaN row for a task that failed for good.
class Worker : public runner::PersistentWorker<QueueRun, TaskParam, Worker> {
public:
    Worker(QueueRun& run, std::uint64_t id, Sender<TaskResult> tx)
        : PersistentWorker(run, kQueueStyle, id), tx_(std::move(tx)) {}

    // Each request carries the whole python_code text together with the task's date, code and
    // expected_result_length; an encoding error comes back in the Result.
    Result<std::vector<std::uint8_t>> encode(const TaskParam& task) {
        return runner::encode_queue_task(run_.python_code, task.date, task.code, run_.opt.expected_result_length);
    }

    void monitor_start(const TaskParam& task) { run_.monitor.start_task(id_, task.date, task.code); }

    std::string task_text(const TaskParam& task) {
        return "任务(date=" + std::to_string(task.date) + ", code=" + task.code + ")";
    }

    // The handled count is used only to label the send-failure log line; a reply that cannot be
    // decoded goes through fail, so the task still yields a NaN row.
    void deliver(const TaskParam& task, const std::vector<std::uint8_t>& reply, int handled) {
        auto decoded = runner::decode_queue_result(reply.data(), reply.size());
        if (!decoded) {
            log_.log("ERROR", id_, "DESERIALIZE", task_text(task) + " 结果解析失败: " + decoded.error().message);
            fail(task, "结果解析失败: " + decoded.error().message);
            return;
        }
        auto& d = decoded.value();
        TaskResult row;
        // An error reply that could not name its request is stored under the task it answered.
        if (d.date == 0 && d.code.empty()) {
            row.date = task.date;
            row.code = task.code;
        } else {
            row.date = d.date;
            row.code = std::move(d.code);
        }
        row.timestamp = d.timestamp;
        row.facs = std::move(d.facs);
        // A reply carrying an error still sends its row; the error text goes only to the failure
        // summary.
        if (d.error) run_.failures.record(*d.error);
        // When the send fails the row is dropped and only the log records it; the collector never
        // counts that task.
        if (!tx_.send(std::move(row)))
            log_.log("ERROR", id_, "RESULT_SEND", "任务#" + std::to_string(handled) + " 结果发送失败: sending on a closed channel");
    }

    // A NaN row, so that a rerun does not compute the task again, and its reason in the summary.
    void fail(const TaskParam& task, const std::string& why) {
        // The reason is recorded before the NaN row is sent, so it reaches the summary even when
        // the send fails.
        run_.failures.record(why);
        if (!tx_.send(nan_row(task.date, task.code, run_.opt.expected_result_length)))
            log_.log("ERROR", id_, "RESULT_SEND", "错误结果发送失败: sending on a closed channel");
    }

    void log_leave() {
        log_.log("INFO", id_, "DECOMMISSION", "n_jobs下调，Worker #" + std::to_string(id_) + " 退出");
    }
    void log_abandon(const TaskParam& task) {
        log_.log("ERROR", id_, "TASK_ABANDONED",
                 "任务连续" + std::to_string(task.attempts) + "次导致子进程退出，记为失败: date=" + std::to_string(task.date) +
                     ", code=" + task.code);
    }
    void log_give_back(const TaskParam& task) {
        log_.log("WARN", id_, "INCOMPLETE_TASK", "任务重回队列: date=" + std::to_string(task.date) + ", code=" + task.code);
    }

private:
    Sender<TaskResult> tx_;
};

// ---------------------------------------------------------------- collector

std::string json_line(const nlohmann::json& j) { return j.dump(); }

// Buffers rows until total_tasks have arrived or the collector times out, with the batching done
// by collect_batches through the take, idle_end and report callbacks; at the end it stores the
// shortfall in run.unanswered.
void collector_loop(QueueRun& run, Receiver<TaskResult> rx, Clock::time_point run_start, std::uint64_t total_tasks) {
    const auto& opt = run.opt;
    const std::string run_id = local_time_format("%Y%m%d_%H%M%S");
    runner::ProgressLog progress(runner::progress_log_path(opt.backup_file), opt.progress_log);
    // A batch size of 0 is treated as 1, so the division below is defined: 12001 tasks with
    // batches of 5000 give 2 full batches plus 1 partial, 3 in all.
    const std::uint64_t batch_size = opt.backup_batch_size == 0 ? 1 : opt.backup_batch_size;
    const std::uint64_t total_batches = total_tasks / batch_size + (total_tasks % batch_size != 0 ? 1 : 0);
    auto last_batch = Clock::now();
    if (progress.enabled()) {
        progress.start(json_line({{"backup_batch_size", opt.backup_batch_size},
                                  {"run_id", run_id},
                                  {"status", "started"},
                                  {"total_batches", total_batches},
                                  {"total_tasks", total_tasks},
                                  {"ts", runner::ProgressLog::timestamp()}}));
    }
    print_out(ts() + " 🔄 结果收集器启动，等待worker结果...\n");
    // The idle limit is derived from task_timeout, so longer tasks allow longer gaps between rows.
    const std::uint64_t timeout_secs = runner::collector_timeout_secs(opt.task_timeout);

    std::vector<TaskResult> buffer;
    std::uint64_t collected = 0;
    // Returns true once the count reaches total_tasks, which signals completion; a duplicate row
    // counts toward the total like any other.
    auto take = [&](TaskResult& row) {
        buffer.push_back(std::move(row));
        return ++collected >= total_tasks;
    };
    auto idle_end = [&] {
        // Recomputes the timeout from the same option, so it prints the same value as
        // timeout_secs.
        print_out(ts() + " ⏰ 收集器: " + std::to_string(runner::collector_timeout_secs(opt.task_timeout)) +
                  "秒未收到新结果，自动退出 (已收集 " + std::to_string(collected) + "/" + std::to_string(total_tasks) + ")\n");
    };
    // Estimates the time left from the share of batches done: after 600 s at batch 2 of 8, p =
    // 0.25 and 600 / 0.25 - 600 = 1800 s.
    auto report = [&](std::uint64_t batch_no, const std::function<bool()>& write) {
        auto now = Clock::now();
        // Elapsed time is clamped to zero, so it is never negative.
        auto elapsed = now > run_start ? now - run_start : Clock::duration::zero();
        double e = std::chrono::duration<double>(elapsed).count();
        double p = total_batches == 0 ? 1.0 : static_cast<double>(batch_no) / static_cast<double>(total_batches);
        // A share that is zero, above one or NaN falls back to 1, which makes the estimate 0.
        if (!(p > 0.0 && p <= 1.0)) p = 1.0;
        double rem = e / p - e;
        // Estimates at or above 1.8e19 saturate at the uint64 maximum, since casting a larger
        // double is undefined.
        std::uint64_t remaining = rem > 0.0 ? (rem >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(rem))
                                            : 0;
        auto el = runner::split_hms(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
        auto re = runner::split_hms(remaining);
        runner::print_progress(ts() + " 💾 第 " + std::to_string(batch_no) + "/" + std::to_string(total_batches) +
                               " 次备份。已用" + std::to_string(el.h) + "小时" + std::to_string(el.m) + "分钟" +
                               std::to_string(el.s) + "秒，预余" + std::to_string(re.h) + "小时" + std::to_string(re.m) +
                               "分钟" + std::to_string(re.s) + "秒");
        // The batch is written after its console line, so the interval in the JSON line includes
        // the write itself.
        write();
        if (progress.enabled()) {
            auto after = Clock::now();
            double interval = after > last_batch ? std::chrono::duration<double>(after - last_batch).count() : 0.0;
            progress.line(json_line({{"batch", batch_no},
                                     {"collected", collected},
                                     {"elapsed", e},
                                     {"interval", interval},
                                     {"run_id", run_id},
                                     {"total_batches", total_batches},
                                     {"total_tasks", total_tasks},
                                     {"ts", runner::ProgressLog::timestamp()}}));
        }
        // Reset after the write, so the next interval is measured from the end of this batch.
        last_batch = Clock::now();
    };
    const std::uint64_t batch_no = runner::collect_batches(
        run, rx, buffer, timeout_secs, take, idle_end, report,
        [](std::uint64_t rows) { print_out(ts() + " 💾 保存最终剩余结果: " + std::to_string(rows) + " 个\n"); });
    print_out(ts() + " 📊 收集器统计: 总收集" + std::to_string(collected) + "个结果，进行了" + std::to_string(batch_no) +
              "次备份\n");
    // More rows than tasks still store 0 rather than wrapping around.
    run.unanswered.store(collected >= total_tasks ? 0 : total_tasks - collected);
    if (progress.enabled()) {
        progress.line(json_line({{"run_id", run_id},
                                 {"status", "completed"},
                                 {"total_batches_done", batch_no},
                                 {"total_collected", collected},
                                 {"ts", runner::ProgressLog::timestamp()}}));
    }
}

// Opens the file read-only only so that it can fsync it; an open failure is skipped silently and
// the fsync result is ignored.
void sync_backup(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Workers, monitor, optional control thread and collector, then the shutdown in its fixed order.
void orchestrate(QueueRun& run, Sender<TaskResult> result_tx, Receiver<TaskResult> result_rx,
                 Clock::time_point run_start, std::uint64_t total_tasks) {
    const QueueOptions& opt = run.opt;
    // The collector lambda holds a pointer to the run and takes ownership of the receiver, so only
    // the collector thread reads results.
    auto threads = runner::start_run_threads<Worker>(
        run, result_tx, [r = &run, rx = std::move(result_rx), run_start, total_tasks]() mutable {
            collector_loop(*r, std::move(rx), run_start, total_tasks);
        });

    print_out(ts() + " ⏳ 等待所有worker完成...\n");
    // Workers are joined before the monitor is stopped, so tasks are watched until the last worker
    // ends.
    runner::join_workers(run.take_handles());
    if (opt.debug_monitor) print_out("🔍 监控器: 所有worker已完成，立即停止监控\n");
    run.monitor.stop();
    print_out(ts() + " ⏳ 等待监控线程结束...\n");
    if (threads.monitor) {
        // A true return from join reports a fault in that thread.
        if (threads.monitor->join())
            print_err(std::string("❌ 监控线程异常: ") + runner::kThreadFaultText + "\n");
        else if (opt.debug_monitor)
            print_out("✅ 监控线程已安全退出\n");
    }
    // The control thread is joined before the second worker join, so every worker it started is
    // already among the handles.
    if (threads.control) threads.control->join();
    // Workers the control thread started late end with the run too; none outlives the call.
    runner::join_workers(run.take_handles());
    // The local sender is released only after the control thread, which may start workers, and
    // every worker have been joined.
    result_tx.release();
    print_out(ts() + " ⏳ 等待结果收集器完成...\n");
    bool collector_ok = true;
    if (threads.collector && threads.collector->join()) {
        print_err(std::string("❌ 结果收集器异常: ") + runner::kThreadFaultText + "\n");
        collector_ok = false;
    } else {
        print_out(ts() + " ✅ 结果收集器已完成\n");
    }
    // The backup is synced only when the collector ended normally.
    if (collector_ok) {
        print_out(ts() + " 🔄 同步备份文件到磁盘...\n");
        sync_backup(opt.backup_file);
    }
    run.monitor.print_final_report();
    // Recorded children are terminated after the final report has been printed.
    run.monitor.terminate_recorded_children();
    print_out(ts() + " 🧹 清理监控器资源...\n");
    run.monitor.cleanup();
    // Every child has been reaped and every thread joined by now: nothing is left to wait for.
    print_out(ts() + " ⏳ 等待资源完全释放...\n");
}

}  // namespace

// ---------------------------------------------------------------- entry steps

Result<std::shared_ptr<runner::DebugLogger>> begin_queue_run(const QueueOptions& opt) {
    // The log is opened before the checks, so an INIT line is written even when the options are
    // then refused; a log that cannot be opened becomes an IOError.
    auto log = runner::DebugLogger::open(runner::debug_log_path(opt.backup_file), opt.debug_log);
    if (!log) return io_error("创建日志文件失败: " + log.error().message);
    if (opt.debug_log)
        log.value()->log("INFO", std::nullopt, "INIT",
                         "启动run_pools_queue, n_jobs=" + std::to_string(opt.n_jobs) + ", debug_log=true");
    if (opt.restart_interval == 0) return value_error(kRestartIntervalZero);
    if (opt.health_check_interval == 0) return value_error(kHealthCheckZero);
    // The limits are checked in a fixed order (zero intervals, worker count, row length), and the
    // open-file limit is raised only once all of them have passed.
    if (opt.n_jobs > runner::kMaxWorkers) return value_error(runner::too_many_workers_message());
    if (auto st = runner::check_expected_result_length(opt.expected_result_length); !st) return st.error();
    runner::ensure_fd_limit(runner::fd_limit_target(opt.n_jobs));
    if (opt.debug_monitor)
        print_out("🔍 监控配置: 任务超时=" + std::to_string(opt.task_timeout) +
                  "s, 健康检查间隔=" + std::to_string(opt.health_check_interval) + "s\n");
    return log;
}

// With update_mode only the rows of the tasks' dates are read; a duplicate task whose pair is not
// stored stays pending once for each copy.
Result<PendingTasks> find_pending_tasks(const QueueOptions& opt, const std::vector<TaskParam>& tasks) {
    backup_reader::DateSet dates;
    if (opt.update_mode)
        for (const auto& t : tasks) dates.insert(t.date);
    auto stored = backup_reader::read_existing_backup_with_filter(opt.backup_file, opt.update_mode ? &dates : nullptr);
    if (!stored) return io_error("Failed to read backup: " + stored.error().message);
    PendingTasks out;
    // Counts the stored pairs that were read, which without update_mode includes pairs of dates no
    // task names.
    out.stored = stored->size();
    for (const auto& t : tasks)
        if (!stored->count(backup_reader::DateCode{t.date, t.code})) out.pending.push_back(t);
    return out;
}

// With update_mode it prints the tasks passed in; otherwise the total is stored plus pending,
// which can differ from task_count.
void print_task_counts(const QueueOptions& opt, std::size_t task_count, const PendingTasks& p) {
    if (opt.update_mode)
        print_out(ts() + " 📋 传入任务数: " + std::to_string(task_count) + ", 待处理: " + std::to_string(p.pending.size()) +
                  ", 已完成: " + std::to_string(p.stored) + "\n");
    else
        print_out(ts() + " 📋 总任务数: " + std::to_string(p.stored + p.pending.size()) +
                  ", 待处理: " + std::to_string(p.pending.size()) + ", 已完成: " + std::to_string(p.stored) + "\n");
}

// was_interrupted is cleared first, so a return from prepare's error path leaves it false;
// total_tasks is taken before pending is moved.
Status run_queue(const QueueOptions& opt, std::vector<TaskParam> pending, const std::string& python_code,
                 std::shared_ptr<runner::DebugLogger> log, const std::function<bool()>& interrupted,
                 bool& was_interrupted) {
    was_interrupted = false;
    const auto run_start = Clock::now();
    const std::uint64_t total_tasks = pending.size();
    auto run = std::make_unique<QueueRun>(opt, runner::MonitorFlavor::Queue);
    // Children run single-threaded, and the final argument is 1, since a queue reply holds one
    // row.
    QV_ASSIGN_OR_RETURN(auto results, run->prepare(python_code, std::move(log), runner::queue_worker_script(opt.task_timeout),
                                                   /*single_threaded=*/true, std::move(pending), 1));

    print_out(ts() + " 🚀 启动 " + std::to_string(opt.n_jobs) + " 个worker处理 " + std::to_string(total_tasks) +
              " 个任务\n");
    // The trailing text tells the user that failed tasks were written as NaN rows and will not be
    // recomputed.
    return runner::finish_run(
        *run,
        [&] { orchestrate(*run, std::move(results.first), std::move(results.second), run_start, total_tasks); },
        interrupted, was_interrupted, "任务", "（已记为 NaN 行，再次运行不会重算）");
}

}  // namespace qv::parallel_computing
