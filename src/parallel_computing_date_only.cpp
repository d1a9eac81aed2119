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

constexpr std::uint32_t kMaxDateAttempts = 3;
constexpr int kMaxStartFailures = 3;
constexpr int kMaxDeadStarts = 3;
constexpr const char* kStartMarker = "🚀 Date-only worker started";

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

struct DateOnlyRun {
    explicit DateOnlyRun(const DateOnlyOptions& o)
        : opt(o),
          monitor(o.task_timeout, o.health_check_interval, o.debug_monitor, runner::MonitorFlavor::DateOnly),
          roster(o.n_jobs) {}

    DateOnlyOptions opt;
    std::string python_code;
    std::string interpreter;
    std::vector<std::string> env;

    Sender<DateTask> task_tx;  // the shared give-back handle
    Receiver<DateTask> task_rx;
    WeakSender<Item> result_source;  // lets the control thread add workers without holding the channel open
    runner::StopSignal stop;
    std::atomic<bool> restart{false};
    runner::WorkerMonitorManager monitor;
    runner::WorkerRoster roster;
    std::shared_ptr<runner::DebugLogger> log;
    runner::FatalError fatal;

    std::mutex handles_mu;
    std::vector<runner::GuardedThread> handles;

    runner::FailureLog failures;
    std::atomic<std::uint64_t> activity{0};  // children started, dates begun, heartbeats
    std::atomic<bool> interrupted{false};
    std::atomic<std::uint64_t> unanswered{0};
    std::uint32_t reply_cap = runner::kMaxReplyFrame;

    void give_up(Error e) {
        fatal.set(std::move(e));
        stop.set();
    }
};

class Worker {
public:
    Worker(DateOnlyRun& run, std::uint64_t id, Receiver<DateTask> rx, Sender<Item> tx)
        : run_(run), log_(*run.log), id_(id), rx_(std::move(rx)), tx_(std::move(tx)) {}

    void run() {
        generation_ = run_.monitor.add_worker(id_);
        for (;;) {
            bool expected = true;
            if (run_.restart.compare_exchange_strong(expected, false))
                log_.log("INFO", id_, "RESTART", "Worker检测到重启信号");
            // A lower worker count takes effect when a child is about to start.
            if (run_.roster.leave_if_decommissioned(id_)) {
                log_.log("INFO", id_, "CONTROL", "n_jobs下调至" + std::to_string(run_.roster.target()) + "，Worker退出");
                decommissioned_ = true;
                break;
            }
            if (run_.stop.is_set()) break;
            if (!start_child()) continue;
            if (!serve_child()) break;
        }
        if (carried_) give_back_or_abandon(*carried_, false);
        if (!decommissioned_) run_.roster.leave(id_);
        run_.monitor.remove_worker(id_, generation_);
    }

private:
    bool start_child() {
        auto script = runner::ScriptFile::create("date_only_worker_" + std::to_string(id_) + "_",
                                                 runner::date_only_worker_script());
        if (!script) {
            log_.log("ERROR", id_, "SCRIPT_CREATE", "创建脚本失败: " + script.error().message);
            start_failed(io_error("创建脚本失败: " + script.error().message));
            return false;
        }
        auto child = runner::ChildProcess::spawn(run_.interpreter, {script->path(), std::to_string(::getpid())}, run_.env);
        if (!child) {
            log_.log("ERROR", id_, "PROCESS_START", "启动失败: " + child.error().message);
            start_failed(io_error("启动Python进程失败: " + child.error().message));
            return false;
        }
        start_failures_ = 0;
        script_ = std::move(script).value();
        child_ = std::move(child).value();
        run_.monitor.set_process(id_, child_);
        run_.monitor.update_heartbeat(id_);
        run_.activity.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void start_failed(Error e) {
        if (++start_failures_ >= kMaxStartFailures) {
            run_.give_up(std::move(e));
            return;
        }
        runner::backoff_sleep(std::chrono::milliseconds(200 * start_failures_), [&] { return run_.stop.is_set(); });
    }

    // True when the worker goes on with a new child.
    bool serve_child() {
        runner::StderrForwarder forwarder(child_, runner::debug_log_sink(log_, id_), kStartMarker);
        int counter = 0;
        std::optional<DateTask> in_flight;
        bool restart = false;
        bool child_failed = false;

        for (;;) {
            if (run_.stop.is_set()) break;
            DateTask task;
            if (carried_) {
                task = *carried_;
                carried_.reset();
            } else {
                auto st = rx_.recv_for(task, std::chrono::seconds(1));
                if (st == RecvStatus::Timeout) continue;
                if (st == RecvStatus::Closed) break;
            }
            if (run_.restart.load(std::memory_order_acquire)) {
                in_flight = task;
                restart = true;
                break;
            }
            if (child_->has_exited()) {  // ended by itself (idle or health limit): not the date's fault
                carried_ = task;
                restart = true;
                break;
            }
            in_flight = task;
            ++counter;
            run_.monitor.start_task(id_, task.date, std::string());
            run_.monitor.update_heartbeat(id_);
            run_.activity.fetch_add(1, std::memory_order_relaxed);

            auto body = runner::encode_date_only_task(run_.python_code, task.date, run_.opt.expected_result_length);
            if (!body) {
                log_.log("ERROR", id_, "SERIALIZE", "date=" + std::to_string(task.date) + " 序列化失败: " + body.error().message);
                failed(task.date, "任务序列化失败: " + body.error().message);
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
                failed(task.date, refusal);
                run_.monitor.finish_task(id_);
                in_flight.reset();
                restart = true;
                break;
            }
            if (outcome != runner::ExchangeResult::Replied) {
                child_failed = restart = true;
                break;
            }
            deliver(task.date);
            run_.monitor.finish_task(id_);
            run_.monitor.update_heartbeat(id_);
            in_flight.reset();
        }

        runner::stop_child(*child_, true);
        forwarder.finish();
        run_.monitor.clear_process(id_, child_.get());
        child_.reset();
        script_.remove();

        const bool never_started = child_failed && !forwarder.watch().marker_seen;
        if (in_flight) {
            run_.monitor.finish_task(id_);
            if (never_started)
                carried_ = in_flight;
            else
                give_back_or_abandon(*in_flight, child_failed);
        }
        log_.log("INFO", id_, "PROCESS_END", "共处理" + std::to_string(counter) + "个任务");
        if (never_started) {
            if (++dead_starts_ >= kMaxDeadStarts) {
                std::string why = forwarder.watch().last_line;
                run_.give_up(io_error("Python子进程启动失败: " + (why.empty() ? std::string("子进程启动后立即退出") : why)));
            }
        } else {
            dead_starts_ = 0;
        }
        return restart;
    }

    void deliver(std::int64_t requested) {
        auto decoded = runner::decode_date_only_result(reply_.data(), reply_.size());
        if (!decoded) {
            log_.log("ERROR", id_, "DESERIALIZE", "date=" + std::to_string(requested) + " 反序列化失败: " + decoded.error().message);
            failed(requested, "结果解析失败: " + decoded.error().message);
            return;
        }
        auto& reply = decoded.value();
        if (reply.error) run_.failures.record("date=" + std::to_string(requested) + ": " + *reply.error);
        Item item;
        item.date = requested;
        item.rows.reserve(reply.records.size());
        for (auto& rec : reply.records) {
            TaskResult row;
            row.date = reply.date;
            row.code = std::move(rec.code);
            row.timestamp = reply.timestamp;
            row.facs = std::move(rec.facs);
            item.rows.push_back(std::move(row));
        }
        if (!tx_.send(std::move(item))) log_.log("ERROR", id_, "RESULT_SEND", "发送失败: sending on a closed channel");
    }

    // The date is answered without rows: nothing is stored, so a rerun computes it again.
    void failed(std::int64_t date, const std::string& why) {
        run_.failures.record("date=" + std::to_string(date) + ": " + why);
        Item done;
        done.date = date;
        (void)tx_.send(std::move(done));
    }

    void give_back_or_abandon(DateTask task, bool charge) {
        if (run_.interrupted.load()) return;  // unstored: the rerun computes it
        if (charge) ++task.attempts;
        if (task.attempts >= kMaxDateAttempts) {
            log_.log("ERROR", id_, "TASK_ABANDONED",
                     "date=" + std::to_string(task.date) + " 连续" + std::to_string(task.attempts) + "次导致子进程退出，已放弃");
            failed(task.date, "子进程在任务中连续" + std::to_string(task.attempts) + "次退出");
            return;
        }
        (void)run_.task_tx.send(task);
    }

    DateOnlyRun& run_;
    runner::DebugLogger& log_;
    std::uint64_t id_;
    Receiver<DateTask> rx_;
    Sender<Item> tx_;
    runner::ScriptFile script_;
    std::shared_ptr<runner::ChildProcess> child_;
    std::vector<std::uint8_t> reply_;
    std::optional<DateTask> carried_;
    int start_failures_ = 0;
    int dead_starts_ = 0;
    std::uint64_t generation_ = 0;
    bool decommissioned_ = false;
};

Status start_worker(DateOnlyRun& run, std::uint64_t id, Sender<Item> tx) {
    auto t = runner::start_guarded([&run, id, rx = run.task_rx, tx = std::move(tx)]() mutable {
        Worker(run, id, std::move(rx), std::move(tx)).run();
    });
    if (!t) return std::move(t).error();
    std::lock_guard<std::mutex> lk(run.handles_mu);
    run.handles.push_back(std::move(t).value());
    return ok();
}

void control_loop(DateOnlyRun& run) {
    const std::string path = runner::control_file_path(run.opt.backup_file);
    std::uint64_t current = run.opt.n_jobs;
    while (!run.stop.is_set()) {
        auto n = runner::read_control_file(path);
        if (n && *n != 0 && *n != current && *n <= runner::kMaxWorkers) {
            run.log->log("INFO", std::nullopt, "CONTROL",
                         "n_jobs调整: " + std::to_string(current) + " -> " + std::to_string(*n));
            if (*n > current) {
                // A sender only while adding workers: the control thread never keeps the results open.
                auto tx = run.result_source.upgrade();
                if (!tx) break;  // the results are closed: the run is ending
                for (std::uint64_t id : run.roster.retarget(current, *n)) {
                    if (auto st = start_worker(run, id, *tx); !st) {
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

    std::unordered_set<std::int64_t> dates_with_rows;
    std::vector<TaskResult> buffer;
    std::uint64_t collected = 0, answered = 0, batch_no = 0, since_restart = 0;
    backup_writer::AppendCursor cursor;
    bool failed = false;
    // A batch size of 0 could form no batch: every date is then its own batch.
    const std::uint64_t batch_size = opt.backup_batch_size == 0 ? 1 : opt.backup_batch_size;

    auto write = [&](bool final_flush) {
        const bool ok = runner::write_collector_batch(buffer, opt.backup_file, opt.expected_result_length, cursor,
                                                      static_cast<std::uint64_t>(batch_no), final_flush,
                                                      [&](Error e) { run.give_up(std::move(e)); });
        if (!ok) failed = true;
        return ok;
    };

    Item item;
    std::uint64_t seen_activity = run.activity.load();
    for (;;) {
        auto st = rx.recv_for(item, runner::wait_seconds(timeout_secs));
        if (st == RecvStatus::Closed) break;
        if (st == RecvStatus::Timeout) {
            // Children that start, take dates or send heartbeats are still at work: keep waiting.
            if (std::uint64_t now_activity = run.activity.load(); now_activity != seen_activity) {
                seen_activity = now_activity;
                continue;
            }
            print_out(ts() + " ⏰ 收集器: " + std::to_string(timeout_secs) + "秒未收到新结果，自动退出 (已收集 " +
                      std::to_string(collected) + "/" + std::to_string(total_dates) + ")\n");
            run.stop.set();
            break;
        }
        // Every queued date answered, with rows or without: the run is complete.
        if (++answered >= total_dates) run.stop.set();
        if (item.rows.empty()) continue;
        dates_with_rows.insert(item.date);
        collected += item.rows.size();
        for (auto& r : item.rows) buffer.push_back(std::move(r));
        if (buffer.size() < batch_size) continue;

        ++batch_no;
        auto now = Clock::now();
        auto elapsed = now > run_start ? now - run_start : Clock::duration::zero();
        auto whole = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        auto el = runner::split_hms(whole);
        std::uint64_t c = dates_with_rows.size(), d = total_dates;
        double percent = d == 0 ? 0.0 : static_cast<double>(c) / static_cast<double>(d) * 100.0;
        std::uint64_t remaining = 0;
        if (c > 0 && c < d) {
            double r = std::chrono::duration<double>(elapsed).count() / static_cast<double>(c) * static_cast<double>(d - c);
            remaining = r >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
        }
        auto re = runner::split_hms(remaining);
        char pct[32];
        std::snprintf(pct, sizeof pct, "%.1f", percent);
        runner::print_progress(ts() + " 💾 第 " + std::to_string(batch_no) + " 次备份，已完成 " + std::to_string(c) + "/" +
                  std::to_string(d) + " 日期 (" + pct + "%), 已收集 " + std::to_string(collected) + " 条记录, 已用" +
                  std::to_string(el.h) + "h" + std::to_string(el.m) + "m" + std::to_string(el.s) + "s, 预计剩余" +
                  std::to_string(re.h) + "h" + std::to_string(re.m) + "m" + std::to_string(re.s) + "s");
        bool written = write(false);
        buffer.clear();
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
        if (!written) break;
        if (++since_restart >= opt.restart_interval) {
            since_restart = 0;
            run.restart.store(true, std::memory_order_release);
        }
    }

    if (!buffer.empty() && !failed) {
        ++batch_no;
        print_out(ts() + " 💾 保存最终剩余结果: " + std::to_string(buffer.size()) + " 条\n");
        if (write(true)) print_out(ts() + " ✅ 最终备份成功！\n");
    }
    print_out(ts() + " 📊 收集器: 总收集 " + std::to_string(collected) + " 条记录，" + std::to_string(batch_no) + " 次备份\n");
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

}  // namespace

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

Result<PendingDates> find_pending_dates(const DateOnlyOptions& opt, const std::vector<std::int64_t>& dates) {
    backup_reader::DateSet requested(dates.begin(), dates.end());
    auto stored = backup_reader::read_existing_backup_with_filter(opt.backup_file, opt.update_mode ? &requested : nullptr);
    if (!stored) return io_error("读取备份失败: " + stored.error().message);
    std::unordered_set<std::int64_t> done;
    for (const auto& pair : *stored) done.insert(pair.first);
    PendingDates out;
    out.done = done.size();
    for (auto d : dates)
        if (!done.count(d)) out.pending.push_back(d);
    return out;
}

void print_date_counts(std::size_t requested, const PendingDates& p) {
    print_out(ts() + " 📋 总日期数: " + std::to_string(requested) + ", 待处理: " + std::to_string(p.pending.size()) +
              ", 已完成: " + std::to_string(p.done) + "\n");
}

// Workers, monitor, optional control thread and collector, then the shutdown: the collector first,
// then the workers, the monitor and the control thread.
static void orchestrate(DateOnlyRun& run_ref, Clock::time_point run_start, std::uint64_t total_dates) {
    DateOnlyRun* run = &run_ref;
    const DateOnlyOptions& opt = run->opt;
    auto [result_tx, result_rx] = make_channel<Item>();
    run->result_source = result_tx.downgrade();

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
        if (auto t = runner::start_guarded([r = run] { control_loop(*r); }))
            control_thread = std::move(t).value();
        else
            run->give_up(t.error());
    }
    if (auto t = runner::start_guarded([r = run, rx = std::move(result_rx), run_start, total_dates]() mutable {
            collector_loop(*r, std::move(rx), run_start, total_dates);
        }))
        collector_thread = std::move(t).value();
    else
        run->give_up(t.error());

    // ---- shutdown: the collector first, then the workers, the monitor and the control thread
    result_tx.release();
    bool collector_ok = true;
    if (collector_thread && collector_thread->join()) {
        print_err(std::string("❌ 结果收集器异常: ") + runner::kThreadFaultText + "\n");
        collector_ok = false;
    } else {
        print_out(ts() + " ✅ 结果收集器已完成\n");
    }
    // Once the collector is gone the run is over, whoever ended it.
    run->stop.set();
    if (collector_ok) {
        int fd = ::open(opt.backup_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
    }
    auto join_workers = [&] {
        std::vector<runner::GuardedThread> workers;
        {
            std::lock_guard<std::mutex> lk(run->handles_mu);
            workers.swap(run->handles);
        }
        for (std::size_t i = 0; i < workers.size(); ++i)
            if (workers[i].join())
                print_err("❌ Worker " + std::to_string(i) + " 异常: " + runner::kThreadFaultText + "\n");
    };
    join_workers();
    run->monitor.stop();
    if (monitor_thread && monitor_thread->join())
        print_err(std::string("❌ 监控线程异常: ") + runner::kThreadFaultText + "\n");
    if (control_thread && control_thread->join())
        print_err(std::string("❌ 控制线程异常: ") + runner::kThreadFaultText + "\n");
    join_workers();  // any the control thread started late
    run->monitor.terminate_recorded_children();
    run->monitor.clear();
    print_out("✅ 任务完成\n");

}

Status run_date_only(const DateOnlyOptions& opt, std::vector<std::int64_t> pending, const std::string& python_code,
                     std::shared_ptr<runner::DebugLogger> log, const std::function<bool()>& interrupted,
                     bool& was_interrupted) {
    was_interrupted = false;
    if (auto st = runner::check_backup_writable(opt.backup_file); !st) return st;
    const auto run_start = Clock::now();
    const std::uint64_t total_dates = pending.size();

    auto run = std::make_unique<DateOnlyRun>(opt);
    run->python_code = python_code;
    run->log = std::move(log);
    run->interpreter = runner::detect_python_interpreter(opt.caller_interpreter);
    run->env = runner::child_environment(false);  // date-only children inherit the environment unchanged
    run->reply_cap = runner::reply_cap(kRowsPerDateReply, opt.expected_result_length);

    auto [task_tx, task_rx] = make_channel<DateTask>();
    run->task_tx = task_tx;
    run->task_rx = task_rx;
    task_tx.release();
    task_rx.release();
    for (auto d : pending)
        if (!run->task_tx.send(DateTask{d, 0})) return runtime_error("Failed to send task to queue: sending on a closed channel");
    run->stop.on_set([r = run.get()] { r->task_tx.close(); });

    print_out(ts() + " 🚀 启动 " + std::to_string(opt.n_jobs) + " 个worker处理 " + std::to_string(total_dates) +
              " 个日期任务\n");

    was_interrupted = runner::run_watching_interrupts(
        [&] { orchestrate(*run, run_start, total_dates); }, interrupted,
        [r = run.get()] {
            r->interrupted.store(true);
            r->stop.set();
            r->monitor.kill_children();
        });
    if (was_interrupted) {
        print_err(ts() + " ⛔ 运行被中断：已收到的日期已完整写入备份文件，再次运行同样的调用即可续算\n");
        return ok();
    }
    run->failures.print_summary("日期", "（未写入备份，再次运行时会重新计算）");
    runner::print_unanswered(run->unanswered.load(), "日期");
    if (auto e = run->fatal.get()) return *e;
    return ok();
}

}  // namespace qv::parallel_computing_date_only
