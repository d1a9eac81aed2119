/*
 * Runs a user's Python code once per date in long-lived child interpreters, where each reply holds
 * every row of its date, and stores those rows in the backup file. begin_date_only_run checks the
 * options, find_pending_dates drops each date that already has any stored row, and run_date_only
 * wraps the remaining dates as DateTask and passes orchestrate to finish_run. Workers send one
 * Item per date over a channel to collector_loop, which counts answered dates, buffers their rows
 * and writes them in batches. orchestrate waits for the collector first, then sets the stop signal
 * and joins the workers, the monitor and the control thread.
 */
#include "parallel_computing_date_only.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <optional>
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

namespace qv::parallel_computing_date_only {

using backup_reader::TaskResult;
using runner::Clock;
using runner::print_err;
using runner::print_out;

namespace {

std::string ts() { return local_timestamp(); }

struct DateTask {
    std::int64_t date = 0;
    std::uint32_t attempts = 0;  // times a child died while computing it
};

// What workers hand the collector: one answered date with all its rows (none when it failed). A date
// travels whole, so the collector never splits it between two backup writes and a stored date is
// always a complete one.
struct Item {
    std::int64_t date = 0;
    std::vector<TaskResult> rows;
};

// Rows one date-only reply may hold when sizing the reply cap: every code of the A-share market, twice.
constexpr std::uint64_t kRowsPerDateReply = 12000;

using DateOnlyRun = runner::PersistentRun<DateOnlyOptions, DateTask, Item>;

// All three flags are false: no start log line, no restart count, and workers do not leave between
// tasks.
const runner::WorkerStyle kDateOnlyStyle{
    "🚀 Date-only worker started", "date_only_worker_", "Worker检测到重启信号", "启动失败: ", "共处理",
    /*log_started=*/false, /*count_restarts=*/false, /*leave_between_tasks=*/false};

class Worker : public runner::PersistentWorker<DateOnlyRun, DateTask, Worker> {
public:
    Worker(DateOnlyRun& run, std::uint64_t id, Sender<Item> tx)
        : PersistentWorker(run, kDateOnlyStyle, id), tx_(std::move(tx)) {}

    // The request carries only the date, the code text and the row length, with no code of a
    // security.
    Result<std::vector<std::uint8_t>> encode(const DateTask& task) {
        return runner::encode_date_only_task(run_.python_code, task.date, run_.opt.expected_result_length);
    }

    // A date task has no code, so the monitor gets an empty string.
    void monitor_start(const DateTask& task) { run_.monitor.start_task(id_, task.date, std::string()); }

    std::string task_text(const DateTask& task) { return "date=" + std::to_string(task.date); }

    // Each record becomes a row stamped with the reply's date and timestamp, while Item.date is
    // the task's date, so the collector counts the requested date as answered even if the reply
    // names another.
    void deliver(const DateTask& task, const std::vector<std::uint8_t>& reply, int) {
        auto decoded = runner::decode_date_only_result(reply.data(), reply.size());
        if (!decoded) {
            log_.log("ERROR", id_, "DESERIALIZE", task_text(task) + " 反序列化失败: " + decoded.error().message);
            fail(task, "结果解析失败: " + decoded.error().message);
            return;
        }
        auto& d = decoded.value();
        // An error reply still delivers whatever records it holds; the error is recorded with the
        // date in front of it.
        if (d.error) run_.failures.record(task_text(task) + ": " + *d.error);
        Item item;
        item.date = task.date;
        item.rows.reserve(d.records.size());
        for (auto& rec : d.records) {
            TaskResult row;
            row.date = d.date;
            row.code = std::move(rec.code);
            row.timestamp = d.timestamp;
            row.facs = std::move(rec.facs);
            item.rows.push_back(std::move(row));
        }
        // A failed send loses the whole date; the collector never counts it as answered.
        if (!tx_.send(std::move(item))) log_.log("ERROR", id_, "RESULT_SEND", "发送失败: sending on a closed channel");
    }

    // The date is answered without rows: nothing is stored, so a rerun computes it again.
    void fail(const DateTask& task, const std::string& why) {
        // The empty Item still counts as an answer in the collector's take, so a failed date does
        // not hold up the run; the send result is ignored.
        run_.failures.record(task_text(task) + ": " + why);
        Item done;
        done.date = task.date;
        (void)tx_.send(std::move(done));
    }

    void log_leave() {
        // The log line names the roster's new target, which is why this worker is leaving.
        log_.log("INFO", id_, "CONTROL", "n_jobs下调至" + std::to_string(run_.roster.target()) + "，Worker退出");
    }
    void log_abandon(const DateTask& task) {
        log_.log("ERROR", id_, "TASK_ABANDONED",
                 task_text(task) + " 连续" + std::to_string(task.attempts) + "次导致子进程退出，已放弃");
    }
    // Nothing is logged when a date goes back to the queue.
    void log_give_back(const DateTask&) {}

private:
    Sender<Item> tx_;
};

// Collects Items until total_dates have been answered or the collector times out, buffering rows
// for collect_batches, and stores the number of unanswered dates in run.unanswered.
void collector_loop(DateOnlyRun& run, Receiver<Item> rx, Clock::time_point run_start, std::uint64_t total_dates) {
    const auto& opt = run.opt;
    const std::string run_id = local_time_format("%Y%m%d_%H%M%S");
    runner::ProgressLog progress(runner::progress_log_path(opt.backup_file), opt.progress_log);
    auto last_batch = Clock::now();
    if (progress.enabled()) {
        progress.start(nlohmann::json({{"backup_batch_size", opt.backup_batch_size},
                                       {"run_id", run_id},
                                       {"status", "started"},
                                       {"total_dates", total_dates},
                                       {"ts", runner::ProgressLog::timestamp()}})
                           .dump());
    }
    print_out(ts() + " 🔄 结果收集器启动...\n");
    const std::uint64_t timeout_secs = runner::collector_timeout_secs(opt.task_timeout);

    // A set, so a date answered twice counts once in the progress figures, while answered counts
    // every Item.
    std::unordered_set<std::int64_t> dates_with_rows;
    std::vector<TaskResult> buffer;
    std::uint64_t collected = 0, answered = 0;
    // Every queued date answered, with rows or without: the run is complete.
    auto take = [&](Item& item) {
        if (!item.rows.empty()) {
            dates_with_rows.insert(item.date);
            collected += item.rows.size();
            for (auto& r : item.rows) buffer.push_back(std::move(r));
        }
        // Completion counts Items, not rows: with 10 dates of which 2 fail, it ends after 10 Items
        // with 8 dates holding rows.
        return ++answered >= total_dates;
    };
    auto idle_end = [&] {
        print_out(ts() + " ⏰ 收集器: " + std::to_string(timeout_secs) + "秒未收到新结果，自动退出 (已收集 " +
                  std::to_string(collected) + "/" + std::to_string(total_dates) + ")\n");
    };
    auto report = [&](std::uint64_t batch_no, const std::function<bool()>& write) {
        auto now = Clock::now();
        auto elapsed = now > run_start ? now - run_start : Clock::duration::zero();
        auto whole = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        auto el = runner::split_hms(whole);
        // Progress counts only dates that have rows, so failed dates keep the percentage below
        // 100.
        std::uint64_t c = dates_with_rows.size(), d = total_dates;
        double percent = d == 0 ? 0.0 : static_cast<double>(c) / static_cast<double>(d) * 100.0;
        std::uint64_t remaining = 0;
        // Remaining time is elapsed / c * (d - c): 300 s for 3 of 10 dates gives 700 s; it stays 0
        // when no date is done or all are.
        if (c > 0 && c < d) {
            double r = std::chrono::duration<double>(elapsed).count() / static_cast<double>(c) * static_cast<double>(d - c);
            // Estimates at or above 1.8e19 saturate at the uint64 maximum instead of overflowing
            // the cast.
            remaining = r >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
        }
        auto re = runner::split_hms(remaining);
        char pct[32];
        std::snprintf(pct, sizeof pct, "%.1f", percent);
        runner::print_progress(ts() + " 💾 第 " + std::to_string(batch_no) + " 次备份，已完成 " + std::to_string(c) + "/" +
                               std::to_string(d) + " 日期 (" + pct + "%), 已收集 " + std::to_string(collected) +
                               " 条记录, 已用" + std::to_string(el.h) + "h" + std::to_string(el.m) + "m" +
                               std::to_string(el.s) + "s, 预计剩余" + std::to_string(re.h) + "h" + std::to_string(re.m) +
                               "m" + std::to_string(re.s) + "s");
        write();
        if (progress.enabled()) {
            auto after = Clock::now();
            double interval = after > last_batch ? std::chrono::duration<double>(after - last_batch).count() : 0.0;
            progress.line(nlohmann::json({{"batch", batch_no},
                                          {"collected", collected},
                                          {"completed_dates", c},
                                          {"elapsed", std::chrono::duration<double>(elapsed).count()},
                                          {"interval", interval},
                                          {"run_id", run_id},
                                          {"total_dates", total_dates},
                                          {"ts", runner::ProgressLog::timestamp()}})
                              .dump());
        }
        last_batch = Clock::now();
    };
    const std::uint64_t batch_no = runner::collect_batches(
        run, rx, buffer, timeout_secs, take, idle_end, report,
        [](std::uint64_t rows) { print_out(ts() + " 💾 保存最终剩余结果: " + std::to_string(rows) + " 条\n"); });
    print_out(ts() + " 📊 收集器: 总收集 " + std::to_string(collected) + " 条记录，" + std::to_string(batch_no) + " 次备份\n");
    // The shortfall is in answered dates, not in rows.
    run.unanswered.store(answered >= total_dates ? 0 : total_dates - answered);
    if (progress.enabled()) {
        progress.line(nlohmann::json({{"run_id", run_id},
                                      {"status", "completed"},
                                      {"total_batches_done", batch_no},
                                      {"total_collected", collected},
                                      {"ts", runner::ProgressLog::timestamp()}})
                          .dump());
    }
}

// Workers, monitor, optional control thread and collector, then the shutdown: the collector first,
// then the workers, the monitor and the control thread.
void orchestrate(DateOnlyRun& run, Sender<Item> result_tx, Receiver<Item> result_rx, Clock::time_point run_start,
                 std::uint64_t total_dates) {
    // The collector lambda takes ownership of the receiver; the local sender is released right
    // after the threads start, not after the workers are joined.
    auto threads = runner::start_run_threads<Worker>(
        run, result_tx, [r = &run, rx = std::move(result_rx), run_start, total_dates]() mutable {
            collector_loop(*r, std::move(rx), run_start, total_dates);
        });
    result_tx.release();
    bool collector_ok = true;
    // The collector is joined before any other thread, since its end marks the end of the run.
    if (threads.collector && threads.collector->join()) {
        print_err(std::string("❌ 结果收集器异常: ") + runner::kThreadFaultText + "\n");
        collector_ok = false;
    } else {
        print_out(ts() + " ✅ 结果收集器已完成\n");
    }
    // Once the collector is gone the run is over, whoever ended it.
    run.stop.set();
    if (collector_ok) {
        // Syncs the backup in place, only after a normal collector exit, ignoring the open and
        // fsync failures.
        int fd = ::open(run.opt.backup_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
    }
    // Workers are joined only after the stop signal has been set, so they have been told to end.
    runner::join_workers(run.take_handles());
    run.monitor.stop();
    if (threads.monitor && threads.monitor->join())
        print_err(std::string("❌ 监控线程异常: ") + runner::kThreadFaultText + "\n");
    if (threads.control && threads.control->join())
        print_err(std::string("❌ 控制线程异常: ") + runner::kThreadFaultText + "\n");
    runner::join_workers(run.take_handles());  // any the control thread started late
    // Recorded children are terminated before the monitor's records are cleared.
    run.monitor.terminate_recorded_children();
    run.monitor.clear();
    print_out("✅ 任务完成\n");
}

}  // namespace

// Checks the options in the same order as the queue runner, without an INIT log line or a monitor
// configuration print.
Result<std::shared_ptr<runner::DebugLogger>> begin_date_only_run(const DateOnlyOptions& opt) {
    auto log = runner::DebugLogger::open(runner::debug_log_path(opt.backup_file), opt.debug_log);
    if (!log) return io_error("创建日志文件失败: " + log.error().message);
    if (opt.restart_interval == 0) return value_error("restart_interval must be greater than 0");
    if (opt.health_check_interval == 0) return value_error("health_check_interval must be greater than 0");
    if (opt.n_jobs > runner::kMaxWorkers) return value_error(runner::too_many_workers_message());
    if (auto st = runner::check_expected_result_length(opt.expected_result_length); !st) return st.error();
    runner::ensure_fd_limit(runner::fd_limit_target(opt.n_jobs));
    return log;
}

// A date counts as done if any stored pair carries it; with update_mode only the requested dates
// are read, and a duplicate pending date stays once for each copy.
Result<PendingDates> find_pending_dates(const DateOnlyOptions& opt, const std::vector<std::int64_t>& dates) {
    backup_reader::DateSet requested(dates.begin(), dates.end());
    auto stored = backup_reader::read_existing_backup_with_filter(opt.backup_file, opt.update_mode ? &requested : nullptr);
    if (!stored) return io_error("读取备份失败: " + stored.error().message);
    std::unordered_set<std::int64_t> done;
    for (const auto& pair : *stored) done.insert(pair.first);
    PendingDates out;
    // Counts distinct stored dates, which without update_mode may include dates that were not
    // requested.
    out.done = done.size();
    for (auto d : dates)
        if (!done.count(d)) out.pending.push_back(d);
    return out;
}

void print_date_counts(std::size_t requested, const PendingDates& p) {
    print_out(ts() + " 📋 总日期数: " + std::to_string(requested) + ", 待处理: " + std::to_string(p.pending.size()) +
              ", 已完成: " + std::to_string(p.done) + "\n");
}

// was_interrupted is cleared first; every task starts with zero attempts, and the reply cap is
// sized by kRowsPerDateReply rather than by one row.
Status run_date_only(const DateOnlyOptions& opt, std::vector<std::int64_t> pending, const std::string& python_code,
                     std::shared_ptr<runner::DebugLogger> log, const std::function<bool()>& interrupted,
                     bool& was_interrupted) {
    was_interrupted = false;
    const auto run_start = Clock::now();
    const std::uint64_t total_dates = pending.size();
    auto run = std::make_unique<DateOnlyRun>(opt, runner::MonitorFlavor::DateOnly);
    std::vector<DateTask> tasks;
    tasks.reserve(pending.size());
    for (auto d : pending) tasks.push_back(DateTask{d, 0});
    // Date-only children inherit the environment unchanged (their thread counts are the user's).
    QV_ASSIGN_OR_RETURN(auto results, run->prepare(python_code, std::move(log), runner::date_only_worker_script(),
                                                   /*single_threaded=*/false, std::move(tasks), kRowsPerDateReply));

    print_out(ts() + " 🚀 启动 " + std::to_string(opt.n_jobs) + " 个worker处理 " + std::to_string(total_dates) +
              " 个日期任务\n");
    // The trailing text tells the user that failed dates were not written and will be computed
    // again.
    return runner::finish_run(
        *run,
        [&] { orchestrate(*run, std::move(results.first), std::move(results.second), run_start, total_dates); },
        interrupted, was_interrupted, "日期", "（未写入备份，再次运行时会重新计算）");
}

}  // namespace qv::parallel_computing_date_only
