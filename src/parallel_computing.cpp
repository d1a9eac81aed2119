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

// A task whose child died this many times is stored as a failed (NaN) row instead of being queued again.
constexpr std::uint32_t kMaxTaskAttempts = 3;
// Consecutive failures to write the script or start the child before the run gives up.
constexpr int kMaxStartFailures = 3;
// Consecutive children of one worker that died before their script started before the run gives up.
constexpr int kMaxDeadStarts = 3;
// The queue script's first line on standard error.
constexpr const char* kStartMarker = "🚀 Enhanced worker started";

std::string ts() { return local_timestamp(); }

struct QueueRun {
    explicit QueueRun(const QueueOptions& o)
        : opt(o), monitor(o.task_timeout, o.health_check_interval, o.debug_monitor), roster(o.n_jobs) {}

    QueueOptions opt;
    std::string python_code;
    std::string interpreter;
    std::vector<std::string> env;
    std::string script_text;

    Sender<TaskParam> task_tx;  // the shared handle through which workers put a task back
    Receiver<TaskParam> task_rx;
    runner::StopSignal stop;
    std::atomic<bool> restart{false};
    runner::WorkerMonitorManager monitor;
    runner::WorkerRoster roster;
    std::shared_ptr<runner::DebugLogger> log;
    runner::FatalError fatal;

    std::mutex handles_mu;
    std::vector<runner::GuardedThread> handles;

    runner::FailureLog failures;
    std::atomic<std::uint64_t> activity{0};  // children started, tasks begun, heartbeats: work goes on
    std::atomic<bool> interrupted{false};
    std::atomic<std::uint64_t> unanswered{0};
    std::uint32_t reply_cap = runner::kMaxReplyFrame;

    void give_up(Error e) {
        fatal.set(std::move(e));
        stop.set();
    }
};

TaskResult nan_row(std::int64_t date, const std::string& code, std::uint64_t n) {
    TaskResult r;
    r.date = date;
    r.code = code;
    r.timestamp = runner::unix_millis_now();
    r.facs.assign(static_cast<std::size_t>(n), std::numeric_limits<float>::quiet_NaN());
    return r;
}

// ---------------------------------------------------------------- worker

class Worker {
public:
    Worker(QueueRun& run, std::uint64_t id, Receiver<TaskParam> rx, Sender<TaskResult> tx)
        : run_(run), log_(*run.log), id_(id), rx_(std::move(rx)), tx_(std::move(tx)) {}

    void run() {
        generation_ = run_.monitor.add_worker(id_);
        bool restarting = false;
        for (;;) {
            bool expected = true;
            if (run_.restart.compare_exchange_strong(expected, false))
                log_.log("INFO", id_, "RESTART", "Worker检测到重启信号，正在重启");
            if (restarting) run_.monitor.count_restart();
            if (run_.stop.is_set()) break;
            if (!start_child()) {
                if (run_.stop.is_set()) break;
                continue;
            }
            restarting = serve_child();
            if (!restarting) break;
        }
        if (carried_) requeue_or_abandon(*carried_, false);
        // A decommissioned worker already gave its number back; a new worker may hold it by now.
        if (!decommissioned_) run_.roster.leave(id_);
        run_.monitor.remove_worker(id_, generation_);
    }

private:
    // Writes the script and starts the child; repeated failures end the run with IOError.
    bool start_child() {
        auto script = runner::ScriptFile::create("persistent_worker_" + std::to_string(id_) + "_", run_.script_text);
        if (!script) {
            log_.log("ERROR", id_, "SCRIPT_CREATE", "创建脚本失败: " + script.error().message);
            start_failed(io_error("创建脚本失败: " + script.error().message));
            return false;
        }
        auto child = runner::ChildProcess::spawn(run_.interpreter, {script->path(), std::to_string(::getpid())}, run_.env);
        if (!child) {
            log_.log("ERROR", id_, "PROCESS_START", "启动Python进程失败: " + child.error().message);
            start_failed(io_error("启动Python进程失败: " + child.error().message));
            return false;
        }
        start_failures_ = 0;
        script_ = std::move(script).value();
        child_ = std::move(child).value();
        run_.monitor.set_process(id_, child_);
        run_.monitor.update_heartbeat(id_);
        run_.activity.fetch_add(1, std::memory_order_relaxed);
        log_.log("INFO", id_, "PROCESS_START", "Python进程启动成功, PID: " + std::to_string(child_->pid()));
        return true;
    }

    void start_failed(Error e) {
        if (++start_failures_ >= kMaxStartFailures) {
            run_.give_up(std::move(e));
            return;
        }
        runner::backoff_sleep(std::chrono::milliseconds(200 * start_failures_), [&] { return run_.stop.is_set(); });
    }

    // One child cycle after the start; true when the worker goes on with a new child.
    bool serve_child() {
        runner::StderrForwarder forwarder(child_, runner::debug_log_sink(log_, id_), kStartMarker);
        int handled = 0;  // tasks received by this child
        std::optional<TaskParam> in_flight;
        bool restart = false;
        bool child_failed = false;  // the exchange failed: the child died, was killed or broke the protocol

        for (;;) {
            if (run_.stop.is_set()) break;
            if (run_.roster.leave_if_decommissioned(id_)) {
                log_.log("INFO", id_, "DECOMMISSION", "n_jobs下调，Worker #" + std::to_string(id_) + " 退出");
                decommissioned_ = true;
                break;
            }
            TaskParam task;
            if (carried_) {
                task = std::move(*carried_);
                carried_.reset();
            } else {
                auto st = rx_.recv_for(task, std::chrono::seconds(1));
                if (st == RecvStatus::Timeout) continue;
                if (st == RecvStatus::Closed) break;
            }
            if (run_.restart.load(std::memory_order_acquire)) {
                in_flight = std::move(task);
                restart = true;
                break;
            }
            // A child that ended by itself (idle limit, Python-level timeout) is replaced before the task
            // is sent, without counting against the task.
            if (child_->has_exited()) {
                carried_ = std::move(task);
                restart = true;
                break;
            }
            in_flight = task;
            ++handled;
            run_.monitor.start_task(id_, task.date, task.code);
            run_.monitor.update_heartbeat(id_);
            run_.activity.fetch_add(1, std::memory_order_relaxed);

            auto body = runner::encode_queue_task(run_.python_code, task.date, task.code,
                                                  run_.opt.expected_result_length);
            if (!body) {
                const std::string why = "任务序列化失败: " + body.error().message;
                log_.log("ERROR", id_, "SERIALIZE",
                         "任务(date=" + std::to_string(task.date) + ", code=" + task.code + ")序列化失败: " +
                             body.error().message);
                store_failed(task, why);
                run_.monitor.finish_task(id_);
                in_flight.reset();
                continue;
            }
            std::string refusal;
            auto outcome = runner::exchange_with_child(
                *child_, *body, reply_, run_.reply_cap,
                [this] {
                    run_.monitor.update_heartbeat(id_);
                    run_.activity.fetch_add(1, std::memory_order_relaxed);
                },
                log_, id_, refusal);
            if (outcome == runner::ExchangeResult::Refused) {
                store_failed(task, refusal);
                run_.monitor.finish_task(id_);
                in_flight.reset();
                restart = true;
                break;
            }
            if (outcome != runner::ExchangeResult::Replied) {
                child_failed = true;
                restart = true;
                break;
            }
            deliver(task, handled);
            run_.monitor.finish_task(id_);
            run_.monitor.update_heartbeat(id_);
            in_flight.reset();
        }

        runner::stop_child(*child_, true);
        forwarder.finish();
        run_.monitor.clear_process(id_, child_.get());
        child_.reset();
        script_.remove();

        // A child that died before its script even started is no fault of the task it was given; several
        // in a row mean the children cannot run at all.
        const bool never_started = child_failed && !forwarder.watch().marker_seen;
        if (in_flight) {
            run_.monitor.finish_task(id_);
            if (never_started)
                carried_ = std::move(in_flight);
            else
                requeue_or_abandon(std::move(*in_flight), child_failed);
        }
        log_.log("INFO", id_, "PROCESS_END", "Worker结束，共处理" + std::to_string(handled) + "个任务");
        if (never_started) {
            if (++dead_starts_ >= kMaxDeadStarts) {
                std::string why = forwarder.watch().last_line;
                run_.give_up(io_error("Python子进程启动失败: " + (why.empty() ? std::string("子进程启动后立即退出") : why)));
            }
        } else {
            dead_starts_ = 0;
        }
        return restart && !decommissioned_;
    }

    void deliver(const TaskParam& task, int handled) {
        auto decoded = runner::decode_queue_result(reply_.data(), reply_.size());
        if (decoded) {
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
            if (d.error) run_.failures.record(*d.error);
            if (!tx_.send(std::move(row)))
                log_.log("ERROR", id_, "RESULT_SEND",
                         "任务#" + std::to_string(handled) + " 结果发送失败: sending on a closed channel");
            return;
        }
        log_.log("ERROR", id_, "DESERIALIZE",
                 "任务(date=" + std::to_string(task.date) + ", code=" + task.code + ") 结果解析失败: " +
                     decoded.error().message);
        store_failed(task, "结果解析失败: " + decoded.error().message);
    }

    // A task that failed for good: a NaN row (so a rerun does not compute it again) and its reason.
    void store_failed(const TaskParam& task, const std::string& why) {
        run_.failures.record(why);
        if (!tx_.send(nan_row(task.date, task.code, run_.opt.expected_result_length)))
            log_.log("ERROR", id_, "RESULT_SEND", "错误结果发送失败: sending on a closed channel");
    }

    void requeue_or_abandon(TaskParam task, bool charge) {
        // An interrupted run leaves the task unstored: the rerun computes it.
        if (run_.interrupted.load()) return;
        if (charge) ++task.attempts;
        if (task.attempts >= kMaxTaskAttempts) {
            log_.log("ERROR", id_, "TASK_ABANDONED",
                     "任务连续" + std::to_string(task.attempts) + "次导致子进程退出，记为失败: date=" +
                         std::to_string(task.date) + ", code=" + task.code);
            store_failed(task, "子进程在任务中连续" + std::to_string(task.attempts) + "次退出");
            return;
        }
        log_.log("WARN", id_, "INCOMPLETE_TASK",
                 "任务重回队列: date=" + std::to_string(task.date) + ", code=" + task.code);
        (void)run_.task_tx.send(std::move(task));
    }

    QueueRun& run_;
    runner::DebugLogger& log_;
    std::uint64_t id_;
    Receiver<TaskParam> rx_;
    Sender<TaskResult> tx_;
    runner::ScriptFile script_;
    std::shared_ptr<runner::ChildProcess> child_;
    std::vector<std::uint8_t> reply_;
    std::optional<TaskParam> carried_;
    int start_failures_ = 0;
    int dead_starts_ = 0;
    std::uint64_t generation_ = 0;
    bool decommissioned_ = false;
};

Status start_worker(QueueRun& run, std::uint64_t id, Sender<TaskResult> tx) {
    auto t = runner::start_guarded([&run, id, rx = run.task_rx, tx = std::move(tx)]() mutable {
        Worker(run, id, std::move(rx), std::move(tx)).run();
    });
    if (!t) return std::move(t).error();
    std::lock_guard<std::mutex> lk(run.handles_mu);
    run.handles.push_back(std::move(t).value());
    return ok();
}

// ---------------------------------------------------------------- control thread

void control_loop(QueueRun& run, Sender<TaskResult> tx) {
    const std::string path = runner::control_file_path(run.opt.backup_file);
    std::uint64_t current = run.opt.n_jobs;
    while (!run.stop.is_set()) {
        auto n = runner::read_control_file(path);
        if (n && *n != 0 && *n != current && *n <= runner::kMaxWorkers) {
            run.log->log("INFO", std::nullopt, "CONTROL",
                         "n_jobs调整: " + std::to_string(current) + " -> " + std::to_string(*n));
            for (std::uint64_t id : run.roster.retarget(current, *n)) {
                if (auto st = start_worker(run, id, tx); !st) {
                    run.roster.leave(id);
                    return;
                }
            }
            current = *n;
        }
        if (run.stop.wait_for(std::chrono::seconds(2))) break;
    }
}

// ---------------------------------------------------------------- collector

std::string json_line(const nlohmann::json& j) { return j.dump(); }

void collector_loop(QueueRun& run, Receiver<TaskResult> rx, Clock::time_point run_start, std::uint64_t total_tasks) {
    const auto& opt = run.opt;
    const std::string run_id = local_time_format("%Y%m%d_%H%M%S");
    runner::ProgressLog progress(runner::progress_log_path(opt.backup_file), opt.progress_log);
    // A batch size of 0 could form no batch: every row is then its own batch.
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
    const std::uint64_t timeout_secs = runner::collector_timeout_secs(opt.task_timeout);

    std::vector<TaskResult> buffer;
    std::uint64_t collected = 0;
    std::int32_t batch_no = 0;
    std::uint64_t since_restart = 0;
    backup_writer::AppendCursor cursor;
    bool failed = false;

    auto write = [&](bool final_flush) {
        const bool ok = runner::write_collector_batch(buffer, opt.backup_file, opt.expected_result_length, cursor,
                                                      static_cast<std::uint64_t>(batch_no), final_flush,
                                                      [&](Error e) { run.give_up(std::move(e)); });
        if (!ok) failed = true;
        return ok;
    };

    TaskResult row;
    std::uint64_t seen_activity = run.activity.load();
    for (;;) {
        auto st = rx.recv_for(row, runner::wait_seconds(timeout_secs));
        if (st == RecvStatus::Closed) break;
        if (st == RecvStatus::Timeout) {
            // Children that start, take tasks or send heartbeats are still at work: keep waiting.
            if (std::uint64_t now_activity = run.activity.load(); now_activity != seen_activity) {
                seen_activity = now_activity;
                continue;
            }
            print_out(ts() + " ⏰ 收集器: " + std::to_string(timeout_secs) + "秒未收到新结果，自动退出 (已收集 " +
                      std::to_string(collected) + "/" + std::to_string(total_tasks) + ")\n");
            run.stop.set();
            break;
        }
        ++collected;
        if (collected >= total_tasks) run.stop.set();
        buffer.push_back(std::move(row));
        if (buffer.size() < batch_size) continue;

        ++batch_no;
        auto now = Clock::now();
        auto elapsed = now > run_start ? now - run_start : Clock::duration::zero();
        double e = std::chrono::duration<double>(elapsed).count();
        double p = total_batches == 0 ? 1.0 : static_cast<double>(batch_no) / static_cast<double>(total_batches);
        if (!(p > 0.0 && p <= 1.0)) p = 1.0;
        double rem = e / p - e;
        std::uint64_t remaining = rem > 0.0 ? (rem >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(rem))
                                            : 0;
        auto el = runner::split_hms(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
        auto re = runner::split_hms(remaining);
        runner::print_progress(ts() + " 💾 第 " + std::to_string(batch_no) + "/" + std::to_string(total_batches) +
                  " 次备份。已用" + std::to_string(el.h) + "小时" + std::to_string(el.m) + "分钟" + std::to_string(el.s) +
                  "秒，预余" + std::to_string(re.h) + "小时" + std::to_string(re.m) + "分钟" + std::to_string(re.s) + "秒");
        bool written = write(false);
        buffer.clear();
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
        last_batch = Clock::now();
        if (!written) break;
        if (++since_restart >= opt.restart_interval) {
            since_restart = 0;
            run.restart.store(true, std::memory_order_release);
        }
    }

    if (!buffer.empty() && !failed) {
        ++batch_no;
        print_out(ts() + " 💾 保存最终剩余结果: " + std::to_string(buffer.size()) + " 个\n");
        if (write(true)) print_out(ts() + " ✅ 最终备份成功！\n");
    }
    print_out(ts() + " 📊 收集器统计: 总收集" + std::to_string(collected) + "个结果，进行了" + std::to_string(batch_no) +
              "次备份\n");
    run.unanswered.store(collected >= total_tasks ? 0 : total_tasks - collected);
    if (progress.enabled()) {
        progress.line(json_line({{"run_id", run_id},
                                 {"status", "completed"},
                                 {"total_batches_done", batch_no},
                                 {"total_collected", collected},
                                 {"ts", runner::ProgressLog::timestamp()}}));
    }
}

void sync_backup(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------- entry steps

Result<std::shared_ptr<runner::DebugLogger>> begin_queue_run(const QueueOptions& opt) {
    auto log = runner::DebugLogger::open(runner::debug_log_path(opt.backup_file), opt.debug_log);
    if (!log) return io_error("创建日志文件失败: " + log.error().message);
    if (opt.debug_log)
        log.value()->log("INFO", std::nullopt, "INIT",
                         "启动run_pools_queue, n_jobs=" + std::to_string(opt.n_jobs) + ", debug_log=true");
    if (opt.restart_interval == 0) return value_error(kRestartIntervalZero);
    if (opt.health_check_interval == 0) return value_error(kHealthCheckZero);
    if (opt.n_jobs > runner::kMaxWorkers) return value_error(runner::too_many_workers_message());
    if (auto st = runner::check_expected_result_length(opt.expected_result_length); !st) return st.error();
    runner::ensure_fd_limit(runner::fd_limit_target(opt.n_jobs));
    if (opt.debug_monitor)
        print_out("🔍 监控配置: 任务超时=" + std::to_string(opt.task_timeout) +
                  "s, 健康检查间隔=" + std::to_string(opt.health_check_interval) + "s\n");
    return log;
}

Result<PendingTasks> find_pending_tasks(const QueueOptions& opt, const std::vector<TaskParam>& tasks) {
    backup_reader::DateSet dates;
    if (opt.update_mode)
        for (const auto& t : tasks) dates.insert(t.date);
    auto stored = backup_reader::read_existing_backup_with_filter(opt.backup_file, opt.update_mode ? &dates : nullptr);
    if (!stored) return io_error("Failed to read backup: " + stored.error().message);
    PendingTasks out;
    out.stored = stored->size();
    for (const auto& t : tasks)
        if (!stored->count(backup_reader::DateCode{t.date, t.code})) out.pending.push_back(t);
    return out;
}

void print_task_counts(const QueueOptions& opt, std::size_t task_count, const PendingTasks& p) {
    if (opt.update_mode)
        print_out(ts() + " 📋 传入任务数: " + std::to_string(task_count) + ", 待处理: " + std::to_string(p.pending.size()) +
                  ", 已完成: " + std::to_string(p.stored) + "\n");
    else
        print_out(ts() + " 📋 总任务数: " + std::to_string(p.stored + p.pending.size()) +
                  ", 待处理: " + std::to_string(p.pending.size()) + ", 已完成: " + std::to_string(p.stored) + "\n");
}

// Workers, monitor, optional control thread and collector, then the shutdown in its fixed order.
static void orchestrate(QueueRun& run_ref, Clock::time_point run_start, std::uint64_t total_tasks) {
    QueueRun* run = &run_ref;
    const QueueOptions& opt = run->opt;
    auto [result_tx, result_rx] = make_channel<TaskResult>();

    if (auto st = runner::start_workers(run->monitor, run->roster, opt.n_jobs,
                                        [&](std::uint64_t id) { return start_worker(*run, id, result_tx); });
        !st)
        run->give_up(st.error());
    std::optional<runner::GuardedThread> monitor_thread, control_thread, collector_thread;
    if (auto t = runner::start_guarded([r = run] { r->monitor.run_monitor(r->restart, *r->log); }))
        monitor_thread = std::move(t).value();
    else
        run->give_up(t.error());
    if (opt.dynamic_njobs) {
        if (auto t = runner::start_guarded([r = run, tx = result_tx]() mutable { control_loop(*r, std::move(tx)); }))
            control_thread = std::move(t).value();
        else
            run->give_up(t.error());
    }
    if (auto t = runner::start_guarded([r = run, rx = std::move(result_rx), run_start, total_tasks]() mutable {
            collector_loop(*r, std::move(rx), run_start, total_tasks);
        }))
        collector_thread = std::move(t).value();
    else
        run->give_up(t.error());

    // ---- shutdown
    print_out(ts() + " ⏳ 等待所有worker完成...\n");
    std::vector<runner::GuardedThread> workers;
    {
        std::lock_guard<std::mutex> lk(run->handles_mu);
        workers.swap(run->handles);
    }
    for (std::size_t i = 0; i < workers.size(); ++i)
        if (workers[i].join())
            print_err("❌ Worker " + std::to_string(i) + " 异常: " + runner::kThreadFaultText + "\n");
    if (opt.debug_monitor) print_out("🔍 监控器: 所有worker已完成，立即停止监控\n");
    run->monitor.stop();
    print_out(ts() + " ⏳ 等待监控线程结束...\n");
    if (monitor_thread) {
        if (monitor_thread->join())
            print_err(std::string("❌ 监控线程异常: ") + runner::kThreadFaultText + "\n");
        else if (opt.debug_monitor)
            print_out("✅ 监控线程已安全退出\n");
    }
    if (control_thread) control_thread->join();
    // Workers the control thread started late end with the run too; none outlives the call.
    {
        std::vector<runner::GuardedThread> late;
        {
            std::lock_guard<std::mutex> lk(run->handles_mu);
            late.swap(run->handles);
        }
        for (auto& t : late) t.join();
    }
    result_tx.release();
    print_out(ts() + " ⏳ 等待结果收集器完成...\n");
    bool collector_ok = true;
    if (collector_thread && collector_thread->join()) {
        print_err(std::string("❌ 结果收集器异常: ") + runner::kThreadFaultText + "\n");
        collector_ok = false;
    } else {
        print_out(ts() + " ✅ 结果收集器已完成\n");
    }
    if (collector_ok) {
        print_out(ts() + " 🔄 同步备份文件到磁盘...\n");
        sync_backup(opt.backup_file);
    }
    run->monitor.print_final_report();
    run->monitor.terminate_recorded_children();
    print_out(ts() + " 🧹 清理监控器资源...\n");
    run->monitor.cleanup();
    // Every child has been reaped and every thread joined by now: nothing is left to wait for.
    print_out(ts() + " ⏳ 等待资源完全释放...\n");

}

Status run_queue(const QueueOptions& opt, std::vector<TaskParam> pending, const std::string& python_code,
                 std::shared_ptr<runner::DebugLogger> log, const std::function<bool()>& interrupted,
                 bool& was_interrupted) {
    was_interrupted = false;
    if (auto st = runner::check_backup_writable(opt.backup_file); !st) return st;
    const auto run_start = Clock::now();
    const std::uint64_t total_tasks = pending.size();

    auto run = std::make_unique<QueueRun>(opt);
    run->python_code = python_code;
    run->log = std::move(log);
    run->interpreter = runner::detect_python_interpreter(opt.caller_interpreter);
    run->env = runner::child_environment(true);
    run->script_text = runner::queue_worker_script(opt.task_timeout);
    run->reply_cap = runner::reply_cap(1, opt.expected_result_length);

    auto [task_tx, task_rx] = make_channel<TaskParam>();
    run->task_tx = task_tx;
    run->task_rx = task_rx;
    task_tx.release();
    task_rx.release();
    for (auto& t : pending)
        if (!run->task_tx.send(std::move(t))) return runtime_error("Failed to send task to queue: sending on a closed channel");
    // Once the run is over, idle workers wake at once and nothing more is handed out.
    run->stop.on_set([r = run.get()] { r->task_tx.close(); });

    print_out(ts() + " 🚀 启动 " + std::to_string(opt.n_jobs) + " 个worker处理 " + std::to_string(total_tasks) +
              " 个任务\n");

    was_interrupted = runner::run_watching_interrupts(
        [&] { orchestrate(*run, run_start, total_tasks); }, interrupted,
        [r = run.get()] {
            r->interrupted.store(true);
            r->stop.set();
            r->monitor.kill_children();
        });

    if (was_interrupted) {
        print_err(ts() + " ⛔ 运行被中断：已收到的结果已写入备份文件，再次运行同样的调用即可续算\n");
        return ok();
    }
    run->failures.print_summary("任务", "（已记为 NaN 行，再次运行不会重算）");
    runner::print_unanswered(run->unanswered.load(), "任务");
    if (auto e = run->fatal.get()) return *e;
    return ok();
}

}  // namespace qv::parallel_computing
