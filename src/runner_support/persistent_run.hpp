// The run and the worker that the queue runner and the date-only runner share: one long-lived child
// per worker, the framed exchange with heartbeats, restarts, give-backs of a task whose child died,
// failures stored at once, Ctrl-C, the control thread and the start of the run's threads. The two
// runners plug in only what their tasks are, how a reply becomes rows and the texts of their logs.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/timestamp.hpp"
#include "common/result.hpp"
#include "runner_support/child_process.hpp"
#include "runner_support/control_file.hpp"
#include "runner_support/debug_logger.hpp"
#include "runner_support/protocol.hpp"
#include "runner_support/run_common.hpp"
#include "runner_support/script_file.hpp"
#include "runner_support/services.hpp"
#include "runner_support/stop_signal.hpp"
#include "runner_support/text_format.hpp"
#include "runner_support/worker_monitor.hpp"

namespace qv::runner {

// A task whose child died this many times is failed for good.
inline constexpr std::uint32_t kMaxTaskAttempts = 3;
// Consecutive failures to write the script or start the child before the run gives up.
inline constexpr int kMaxStartFailures = 3;
// Consecutive children of one worker that died before their script started before the run gives up.
inline constexpr int kMaxDeadStarts = 3;
// How long a child may take to start its script and announce itself.
inline constexpr std::chrono::seconds kStartLimit{120};
// Requests are queued in a child's input only while its tasks take less than this...
inline constexpr double kPipelineBelowSeconds = 0.02;
// ...and then enough of them to cover this much of its work, at most kMaxInFlight.
inline constexpr double kPipelineWindowSeconds = 0.05;
inline constexpr std::size_t kMaxInFlight = 64;

// The state of one run, shared by its threads. `Options` is the runner's option struct, `Task` what the
// task queue carries (with an `attempts` count), `Item` what workers hand the collector.
template <class Options, class Task, class Item>
struct PersistentRun {
    PersistentRun(const Options& o, MonitorFlavor flavor)
        : opt(o), monitor(o.task_timeout, o.health_check_interval, o.debug_monitor, flavor), roster(o.n_jobs) {}

    Options opt;
    std::string python_code;
    std::string interpreter;
    std::vector<std::string> env;
    std::string script_text;
    std::uint32_t reply_cap = kMaxReplyFrame;

    Sender<Task> task_tx;  // the shared handle through which workers give a task back
    Receiver<Task> task_rx;
    WeakSender<Item> result_source;  // lets the control thread add workers without holding the results open
    StopSignal stop;
    std::atomic<bool> restart{false};
    WorkerMonitorManager monitor;
    WorkerRoster roster;
    std::shared_ptr<DebugLogger> log;
    FatalError fatal;
    FailureLog failures;
    std::atomic<std::uint64_t> activity{0};  // children started, tasks begun, heartbeats: work goes on
    std::atomic<bool> interrupted{false};
    std::atomic<std::uint64_t> unanswered{0};

    std::mutex handles_mu;
    std::vector<GuardedThread> handles;

    void give_up(Error e) {
        fatal.set(std::move(e));
        stop.set();
    }
    void note_activity() { activity.fetch_add(1, std::memory_order_relaxed); }
    // Ctrl-C: no new task is handed out and every child dies now; the workers then end, and the
    // collector stores what it has received.
    void interrupt() {
        interrupted.store(true);
        stop.set();
        monitor.kill_children();
    }
    std::vector<GuardedThread> take_handles() {
        std::lock_guard<std::mutex> lk(handles_mu);
        std::vector<GuardedThread> out;
        out.swap(handles);
        return out;
    }

    // The common preparation of the run path: refuses a backup file that cannot be written or appended
    // to with this run's factor count (before any child starts), chooses the interpreter, queues the tasks (closing the queue once the run
    // stops), opens the result channel and sizes the reply cap. Returns the run's own sender and the
    // collector's receiving end.
    Result<std::pair<Sender<Item>, Receiver<Item>>> prepare(std::string code, std::shared_ptr<DebugLogger> logger,
                                                            std::string script, bool single_threaded,
                                                            std::vector<Task> tasks, std::uint64_t rows_per_reply) {
        if (auto st = check_backup_writable(opt.backup_file); !st) return st.error();
        if (auto st = check_backup_appendable(opt.backup_file, opt.expected_result_length); !st) return st.error();
        python_code = std::move(code);
        log = std::move(logger);
        script_text = std::move(script);
        env = child_environment(single_threaded);
        interpreter = detect_python_interpreter(opt.caller_interpreter);
        reply_cap = runner::reply_cap(rows_per_reply, opt.expected_result_length);
        auto [ttx, trx] = make_channel<Task>();
        task_tx = ttx;
        task_rx = trx;
        ttx.release();
        trx.release();
        for (auto& t : tasks)
            if (!task_tx.send(std::move(t))) return runtime_error("Failed to send task to queue: sending on a closed channel");
        // Once the run is over, idle workers wake at once and nothing more is handed out.
        stop.on_set([this] { task_tx.close(); });
        auto [rtx, rrx] = make_channel<Item>();
        result_source = rtx.downgrade();
        return std::make_pair(std::move(rtx), std::move(rrx));
    }
};

// Texts and habits in which the two runners' workers differ.
struct WorkerStyle {
    const char* start_marker;     // the script's first line on standard error
    const char* script_prefix;    // of the script file name, before the worker number
    const char* restart_seen;     // logged when the worker consumes the restart signal
    const char* start_failed;     // logged before the system's text when the child cannot start
    const char* served_prefix;    // PROCESS_END: prefix, number of tasks, "个任务"
    bool log_started;             // log the child's process id once it runs
    bool count_restarts;          // count every new child after the first in the monitor's statistics
    bool leave_between_tasks;     // a lowered worker count takes effect between tasks (else between children)
};

// One worker thread. `Derived` supplies:
//   Result<std::vector<std::uint8_t>> encode(const Task&);
//   void deliver(const Task&, const std::vector<std::uint8_t>& reply, int handled);
//   void fail(const Task&, const std::string& why);       // failed for good, stored as its runner stores failures
//   void log_leave();  void log_abandon(const Task&);  void log_give_back(const Task&);
//   std::string task_text(const Task&);                   // for SERIALIZE lines
//   void monitor_start(const Task&);
template <class Run, class Task, class Derived>
class PersistentWorker {
public:
    PersistentWorker(Run& run, const WorkerStyle& style, std::uint64_t id)
        : run_(run), log_(*run.log), style_(style), id_(id), rx_(run.task_rx) {}

    void run() {
        generation_ = run_.monitor.add_worker(id_);
        bool restarting = false;
        for (;;) {
            bool expected = true;
            if (run_.restart.compare_exchange_strong(expected, false)) log_.log("INFO", id_, "RESTART", style_.restart_seen);
            if (restarting && style_.count_restarts) run_.monitor.count_restart();
            if (!style_.leave_between_tasks && leave_if_decommissioned()) break;
            if (run_.stop.is_set()) break;
            if (!start_child()) continue;
            restarting = serve_child();
            if (!restarting || decommissioned_) break;
        }
        for (auto& task : carried_) give_back_or_abandon(std::move(task), false);
        carried_.clear();
        // A decommissioned worker already gave its number back; a new worker may hold it by now.
        if (!decommissioned_) run_.roster.leave(id_);
        run_.monitor.remove_worker(id_, generation_);
    }

protected:
    Run& run_;
    DebugLogger& log_;
    const WorkerStyle& style_;
    std::uint64_t id_;

    Derived& self() { return static_cast<Derived&>(*this); }

private:
    bool leave_if_decommissioned() {
        if (!run_.roster.leave_if_decommissioned(id_)) return false;
        self().log_leave();
        decommissioned_ = true;
        return true;
    }

    // Writes the script and starts the child; repeated failures end the run with IOError.
    bool start_child() {
        auto script = ScriptFile::create(style_.script_prefix + std::to_string(id_) + "_", run_.script_text);
        if (!script) {
            log_.log("ERROR", id_, "SCRIPT_CREATE", "创建脚本失败: " + script.error().message);
            start_failed(io_error("创建脚本失败: " + script.error().message));
            return false;
        }
        // The host's process id lets a child started after the host died end at once.
        auto child = ChildProcess::spawn(run_.interpreter, {script->path(), std::to_string(::getpid())}, run_.env);
        if (!child) {
            log_.log("ERROR", id_, "PROCESS_START", style_.start_failed + child.error().message);
            start_failed(io_error("启动Python进程失败: " + child.error().message));
            return false;
        }
        start_failures_ = 0;
        script_ = std::move(script).value();
        child_ = std::move(child).value();
        run_.monitor.set_process(id_, child_);
        run_.monitor.update_heartbeat(id_);
        run_.note_activity();
        if (style_.log_started)
            log_.log("INFO", id_, "PROCESS_START", "Python进程启动成功, PID: " + std::to_string(child_->pid()));
        return true;
    }

    void start_failed(Error e) {
        if (++start_failures_ >= kMaxStartFailures) {
            run_.give_up(std::move(e));
            return;
        }
        backoff_sleep(std::chrono::milliseconds(200 * start_failures_), [&] { return run_.stop.is_set(); });
    }

    // How the child came up: its first heartbeat says the script runs and reads requests.
    enum class Readiness { Ready, Failed, Stopped };

    // Waits for the child's announcement, so that neither the monitor's task clock nor the heartbeat
    // limit counts the interpreter's start-up (imports on a loaded machine can take seconds). The child
    // is alive meanwhile, so its worker's heartbeat is kept fresh; a start that outlasts kStartLimit is
    // given up.
    Readiness wait_until_ready(FrameReader& reader) {
        const auto deadline = Clock::now() + kStartLimit;
        for (;;) {
            if (run_.stop.is_set()) return Readiness::Stopped;
            pollfd p{child_->stdout_fd().get(), POLLIN, 0};
            int n = ::poll(&p, 1, 200);
            if (n > 0) {
                auto r = reader.heartbeat();
                if (r.status == FrameIo::Ok) return Readiness::Ready;
                if (run_.stop.is_set()) return Readiness::Stopped;
                log_.log("ERROR", id_, "PROCESS_START", style_.start_failed + r.error);
                return Readiness::Failed;
            }
            if (n < 0 && errno != EINTR) return Readiness::Failed;
            if (Clock::now() >= deadline) {
                log_.log("ERROR", id_, "PROCESS_START",
                         style_.start_failed + std::string("子进程在") + std::to_string(kStartLimit.count()) + "秒内未就绪");
                child_->send_signal(SIGKILL);
                return Readiness::Failed;
            }
            run_.monitor.update_heartbeat(id_);
            run_.note_activity();
        }
    }

    // How many requests may wait in the child's input: one while tasks take long (a queued task would
    // wait behind a long one while another worker idles), more for short tasks, enough to cover 50 ms
    // of work, so the child does not wait for a host thread that a loaded machine left without a core
    // for a few scheduler slices (the standard pools hand out far larger batches). The requests in flight
    // never fill half the pipe, so the host's writes never block while the child writes a reply. As the
    // queue runs dry a child holds no more than its share of what is left: one child with a long line of
    // requests while the others have nothing would end the run alone.
    std::size_t pipeline_depth(std::size_t frame_bytes) const {
        if (!measured_ || service_seconds_ >= kPipelineBelowSeconds) return 1;
        const double per_window = kPipelineWindowSeconds / std::max(service_seconds_, 1e-6);
        std::size_t depth = 1 + static_cast<std::size_t>(std::min(per_window, double(kMaxInFlight)));
        const std::size_t by_bytes = std::max<std::size_t>(1, (pipe_bytes_ / 2) / (frame_bytes + 4));
        const std::uint64_t workers = std::max<std::uint64_t>(1, run_.roster.target());
        const std::size_t share = 1 + static_cast<std::size_t>(rx_.pending() / workers);
        return std::min({depth, kMaxInFlight, by_bytes, share});
    }

    void observe_service(Clock::duration d) {
        const double s = std::chrono::duration<double>(d).count();
        service_seconds_ = measured_ ? 0.8 * service_seconds_ + 0.2 * s : s;
        measured_ = true;
    }

    struct Sent {
        Task task;
        Clock::time_point at;
    };

    // One child cycle after the start; true when the worker goes on with a new child. Requests are
    // answered in order; the task at the head of `sent` is the one the child works on.
    bool serve_child() {
        StderrForwarder forwarder(child_, debug_log_sink(log_, id_), style_.start_marker);
        FrameReader reader(child_->stdout_fd().get());
        pipe_bytes_ = widen_pipe(child_->stdin_fd().get());
        int handled = 0;  // tasks received by this child
        std::deque<Sent> sent;
        bool restart = false;
        bool child_failed = false;    // the exchange failed: the child died, was killed or broke the protocol
        bool head_started = false;    // the child announced that it began the head task
        bool restart_pending = false;  // restart once the requests in flight are answered
        bool input_broken = false;     // a request could not be written: only replies are read from now on
        std::size_t last_frame = 0;
        Clock::time_point last_reply{};

        const Readiness ready = wait_until_ready(reader);
        const bool never_started = ready == Readiness::Failed;
        if (never_started) child_failed = restart = true;
        auto on_heartbeat = [&] {
            if (!head_started) {
                head_started = true;
                self().monitor_start(sent.front().task);  // the task clock runs from the child's start of it
            }
            run_.monitor.update_heartbeat(id_);
            run_.note_activity();
        };

        while (ready == Readiness::Ready) {
            const bool stopping = run_.stop.is_set();
            const bool leaving = style_.leave_between_tasks && run_.roster.target() <= id_;
            if (sent.empty()) {
                if (stopping) break;
                if (leaving && leave_if_decommissioned()) break;
                if (restart_pending) {
                    restart = true;
                    break;
                }
            }
            if (!stopping && !leaving && !restart_pending && !input_broken && sent.size() < pipeline_depth(last_frame)) {
                Task task;
                RecvStatus st = RecvStatus::Ok;
                if (!carried_.empty()) {
                    task = std::move(carried_.front());
                    carried_.pop_front();
                } else {
                    st = sent.empty() ? rx_.recv_for(task, std::chrono::seconds(1)) : rx_.try_recv(task);
                }
                if (st == RecvStatus::Closed && sent.empty()) break;
                if (st == RecvStatus::Timeout && sent.empty()) continue;
                if (st == RecvStatus::Ok) {
                    if (run_.restart.load(std::memory_order_acquire)) {
                        carried_.push_front(std::move(task));
                        restart_pending = true;
                        continue;
                    }
                    // A child that ended by itself (idle limit, health limit, Python-level timeout) is
                    // replaced before the task is sent, without counting against the task.
                    if (sent.empty() && child_->has_exited()) {
                        carried_.push_front(std::move(task));
                        restart = true;
                        break;
                    }
                    ++handled;
                    run_.note_activity();
                    auto body = self().encode(task);
                    if (!body) {
                        log_.log("ERROR", id_, "SERIALIZE", self().task_text(task) + " 序列化失败: " + body.error().message);
                        self().fail(task, "任务序列化失败: " + body.error().message);
                        continue;
                    }
                    last_frame = body->size();
                    sent.push_back(Sent{std::move(task), Clock::now()});
                    auto w = write_frame(child_->stdin_fd().get(), *body);
                    if (w.status != FrameIo::Ok) {
                        log_.log("ERROR", id_, "COMMUNICATION",
                                 (w.status == FrameIo::LengthFailed ? "发送长度前缀失败: " : "发送任务数据失败: ") + w.error);
                        // What the child answered before it went is still read.
                        input_broken = child_failed = restart = true;
                    }
                    continue;
                }
            }
            if (sent.empty()) continue;

            auto r = reader.next(reply_, run_.reply_cap, on_heartbeat);
            if (r.status == FrameIo::Ok) {
                auto& head = sent.front();
                self().deliver(head.task, reply_, handled);
                run_.monitor.finish_task(id_);
                run_.monitor.update_heartbeat(id_);
                const auto now = Clock::now();
                // A child's first reply also paid for loading the function: it says nothing of the tasks.
                if (last_reply != Clock::time_point{}) observe_service(now - std::max(head.at, last_reply));
                last_reply = now;
                sent.pop_front();
                head_started = false;
                continue;
            }
            if (r.status == FrameIo::TooLarge) {
                // The same task would give the same reply: it fails now, and the child, stuck in the
                // middle of its write, is replaced.
                std::string refusal = "结果帧过大: " + r.error + " 字节，超过上限 " + std::to_string(run_.reply_cap) + " 字节";
                log_.log("ERROR", id_, "COMMUNICATION", refusal);
                child_->send_signal(SIGKILL);
                finish_failed(sent.front().task, refusal);
                sent.pop_front();
                head_started = false;
                restart = true;
                break;
            }
            log_.log("ERROR", id_, "COMMUNICATION",
                     (r.status == FrameIo::LengthFailed ? "读取结果长度失败: " : "读取结果数据失败: ") + r.error);
            child_failed = restart = true;
            break;
        }

        stop_child(*child_, true);
        forwarder.finish();
        run_.monitor.clear_process(id_, child_.get());
        child_.reset();
        script_.remove();

        if (!sent.empty()) {
            run_.monitor.finish_task(id_);
            // Only a task the child had begun counts against it; the requests behind it were never read.
            bool head = true;
            for (auto& s : sent) {
                give_back_or_abandon(std::move(s.task), head && child_failed && head_started);
                head = false;
            }
        }
        log_.log("INFO", id_, "PROCESS_END", style_.served_prefix + std::to_string(handled) + "个任务");
        // A child that died before its script even started is no fault of any task; several in a row
        // mean the children cannot run at all.
        if (never_started) {
            if (++dead_starts_ >= kMaxDeadStarts) {
                std::string why = forwarder.watch().last_line;
                run_.give_up(io_error("Python子进程启动失败: " + (why.empty() ? std::string("子进程启动后立即退出") : why)));
            }
        } else if (ready == Readiness::Ready) {
            dead_starts_ = 0;
        }
        return restart;
    }

    void finish_failed(const Task& task, const std::string& why) {
        self().fail(task, why);
        run_.monitor.finish_task(id_);
    }

    void give_back_or_abandon(Task task, bool charge) {
        // An interrupted run leaves the task unstored: the rerun computes it.
        if (run_.interrupted.load()) return;
        if (charge) ++task.attempts;
        if (task.attempts >= kMaxTaskAttempts) {
            self().log_abandon(task);
            self().fail(task, "子进程在任务中连续" + std::to_string(task.attempts) + "次退出");
            return;
        }
        self().log_give_back(task);
        (void)run_.task_tx.send(std::move(task));
    }

    Receiver<Task> rx_;
    ScriptFile script_;
    std::shared_ptr<ChildProcess> child_;
    std::vector<std::uint8_t> reply_;
    std::deque<Task> carried_;  // taken from the queue, to go to the next child first
    std::size_t pipe_bytes_ = 0;
    bool measured_ = false;
    double service_seconds_ = 0;  // smoothed time the child spends per task
    int start_failures_ = 0;
    int dead_starts_ = 0;
    std::uint64_t generation_ = 0;
    bool decommissioned_ = false;
};

// Starts worker `id` of the run (`Worker` built from the run, the id and a result sender) and keeps its
// handle for the shutdown.
template <class Worker, class Run, class Item>
Status start_worker(Run& run, std::uint64_t id, Sender<Item> tx) {
    auto t = start_guarded([&run, id, tx = std::move(tx)]() mutable { Worker(run, id, std::move(tx)).run(); });
    if (!t) return std::move(t).error();
    std::lock_guard<std::mutex> lk(run.handles_mu);
    run.handles.push_back(std::move(t).value());
    return ok();
}

// The control thread: every 2 seconds the worker count from the control file; a higher count starts
// workers at once, a lower one makes the highest-numbered workers leave.
template <class Worker, class Run>
void control_loop(Run& run) {
    const std::string path = control_file_path(run.opt.backup_file);
    std::uint64_t current = run.opt.n_jobs;
    while (!run.stop.is_set()) {
        auto n = read_control_file(path);
        if (n && *n != 0 && *n != current && *n <= kMaxWorkers) {
            run.log->log("INFO", std::nullopt, "CONTROL", "n_jobs调整: " + std::to_string(current) + " -> " + std::to_string(*n));
            if (*n > current) {
                // A sender only while adding workers: the control thread never keeps the results open.
                auto tx = run.result_source.upgrade();
                if (!tx) break;  // the results are closed: the run is ending
                for (std::uint64_t id : run.roster.retarget(current, *n)) {
                    if (auto st = start_worker<Worker>(run, id, *tx); !st) {
                        run.roster.leave(id);
                        return;
                    }
                }
            } else {
                run.roster.retarget(current, *n);
            }
            current = *n;
        }
        if (run.stop.wait_for(std::chrono::seconds(2))) break;
    }
}

// The run's threads, started in the fixed order: workers, monitor, control thread (when asked for),
// collector. A thread that cannot start ends the run with its error.
struct RunThreads {
    std::optional<GuardedThread> monitor, control, collector;
};

template <class Worker, class Run, class Item, class Collect>
RunThreads start_run_threads(Run& run, const Sender<Item>& result_tx, Collect&& collect) {
    RunThreads threads;
    if (auto st = start_workers(run.monitor, run.roster, run.opt.n_jobs,
                                [&](std::uint64_t id) { return start_worker<Worker>(run, id, result_tx); });
        !st)
        run.give_up(st.error());
    if (auto t = start_guarded([r = &run] { r->monitor.run_monitor(r->restart, *r->log); }))
        threads.monitor = std::move(t).value();
    else
        run.give_up(t.error());
    if (run.opt.dynamic_njobs) {
        if (auto t = start_guarded([r = &run] { control_loop<Worker>(*r); }))
            threads.control = std::move(t).value();
        else
            run.give_up(t.error());
    }
    if (auto t = start_guarded(std::forward<Collect>(collect)))
        threads.collector = std::move(t).value();
    else
        run.give_up(t.error());
    return threads;
}

// The batch loop both collectors share: receives items until the channel closes, or until nothing
// arrives for `timeout_secs` while no child shows any sign of work (then `idle_end()` reports it);
// `take(item)` buffers an item's rows and says whether the item completed the run; a buffer of at
// least `backup_batch_size` rows is written as one batch through `report(batch_no, write)` (which
// prints around the call of `write()`), and every `restart_interval` batches the workers are asked to
// restart their children. The remaining rows are written at the end, announced by
// `final_flush_line(rows)`. Returns the number of batches attempted.
template <class Run, class Item, class Take, class IdleEnd, class Report>
std::uint64_t collect_batches(Run& run, Receiver<Item>& rx, std::vector<backup_reader::TaskResult>& buffer,
                              std::uint64_t timeout_secs, Take&& take, IdleEnd&& idle_end, Report&& report,
                              const std::function<void(std::uint64_t)>& final_flush_line) {
    const auto& opt = run.opt;
    // A batch size of 0 could form no batch: every item is then its own batch.
    const std::uint64_t batch_size = opt.backup_batch_size == 0 ? 1 : opt.backup_batch_size;
    backup_writer::AppendCursor cursor;
    std::uint64_t batch_no = 0, since_restart = 0;
    bool failed = false;
    auto write = [&](bool final_flush) {
        const bool ok = write_collector_batch(buffer, opt.backup_file, opt.expected_result_length, cursor, batch_no,
                                              final_flush, [&](Error e) { run.give_up(std::move(e)); });
        if (!ok) failed = true;
        return ok;
    };

    Item item;
    std::uint64_t seen_activity = run.activity.load();
    for (;;) {
        auto st = rx.recv_for(item, wait_seconds(timeout_secs));
        if (st == RecvStatus::Closed) break;
        if (st == RecvStatus::Timeout) {
            // Children that start, take tasks or send heartbeats are still at work: keep waiting.
            if (std::uint64_t now = run.activity.load(); now != seen_activity) {
                seen_activity = now;
                continue;
            }
            idle_end();
            run.stop.set();
            break;
        }
        if (take(item)) run.stop.set();
        if (buffer.size() < batch_size) continue;
        ++batch_no;
        report(batch_no, [&] { return write(false); });
        buffer.clear();
        if (failed) break;
        if (++since_restart >= opt.restart_interval) {
            since_restart = 0;
            run.restart.store(true, std::memory_order_release);
        }
    }
    if (!buffer.empty() && !failed) {
        ++batch_no;
        final_flush_line(buffer.size());
        if (write(true)) print_out(local_timestamp() + " ✅ 最终备份成功！\n");
    }
    return batch_no;
}

// Runs the orchestration of a run while the calling thread polls for Ctrl-C; then the end-of-run lines:
// the interruption, or the failure summary and the unanswered tasks. The run's fatal error, if any.
template <class Run>
Status finish_run(Run& run, const std::function<void()>& orchestrate, const std::function<bool()>& interrupted,
                  bool& was_interrupted, const std::string& what, const std::string& failure_note) {
    was_interrupted = run_watching_interrupts(orchestrate, interrupted, [&run] { run.interrupt(); });
    if (was_interrupted) {
        print_err(local_timestamp() + " ⛔ 运行被中断：已收到的结果已写入备份文件，再次运行同样的调用即可续算\n");
        return ok();
    }
    run.failures.print_summary(what, failure_note);
    print_unanswered(run.unanswered.load(), what);
    if (auto e = run.fatal.get()) return *e;
    return ok();
}

}  // namespace qv::runner
