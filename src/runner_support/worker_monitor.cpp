/*
 * Keeps one record per worker under a mutex and runs a monitor loop that, every health-check
 * interval, flags records whose child is gone, silent or over its task time. It then kills or
 * writes off those children and briefly raises a restart flag. Workers keep their records current
 * through add_worker, set_process, start_task, finish_task, update_heartbeat and remove_worker,
 * while counters and skipped tasks sit under their own locks for the final report. A record's
 * generation lets a worker remove only its own record, and child handles are compared by identity
 * before they are cleared. The report and cleanup only try their locks.
 */
#include "runner_support/worker_monitor.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "common/timestamp.hpp"
#include "runner_support/text_format.hpp"

namespace qv::runner {

namespace {

// Longer limits than a century behave alike and keep every duration comparison in range.
constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;

// Capping at a century keeps the int64 cast, and sums such as three health-check intervals, far
// from overflow.
std::chrono::seconds clamp_seconds(std::uint64_t s) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, kMaxSeconds)));
}

// Elapsed time from t to now, or zero when t is not earlier, so comparisons against a limit never
// see a negative value.
std::chrono::nanoseconds since(Clock::time_point t, Clock::time_point now) {
    return now > t ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - t) : std::chrono::nanoseconds(0);
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so multi-byte labels are
// padded by characters, not bytes.
std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string pad_left(const std::string& s, std::size_t width) {
    std::size_t n = char_count(s);
    // Text already as wide as the column is returned whole, never cut.
    return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string pad_right(const std::string& s, std::size_t width) {
    std::size_t n = char_count(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// At a second or more it shows one decimal, so 2.46s gives "2.5s"; below that it shows truncated
// whole milliseconds, so 830.9ms gives "830ms".
std::string format_runtime(std::chrono::nanoseconds d) {
    if (d >= std::chrono::seconds(1)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
        return buf;
    }
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// Maps the three reasons the monitor loop assigns to their table labels; any other reason appears
// as is.
std::string reason_text(const std::string& reason) {
    if (reason == "task_timeout") return "任务超时";
    if (reason == "heartbeat_timeout") return "心跳超时";
    if (reason == "process_death") return "进程死亡";
    return reason;
}

}  // namespace

WorkerMonitorManager::WorkerMonitorManager(std::uint64_t task_timeout_secs, std::uint64_t health_check_secs,
                                           bool debug_monitor, MonitorFlavor flavor)
    : task_timeout_(clamp_seconds(task_timeout_secs)),
      health_check_(clamp_seconds(health_check_secs)),
      debug_monitor_(debug_monitor),
      flavor_(flavor) {}

// A record under the same number is replaced. The fresh generation lets the old worker's
// remove_worker(worker, gen) leave the new record alone. The heartbeat clock starts at
// registration, so the silence limit counts from here.
std::uint64_t WorkerMonitorManager::add_worker(std::uint64_t worker, bool announce) {
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lk(monitors_mu_);
        WorkerMonitor rec;
        rec.worker = worker;
        rec.last_heartbeat = Clock::now();
        rec.generation = generation = next_generation_++;
        monitors_[worker] = std::move(rec);
    }
    if (announce && queue_debug()) print_out("🔍 监控器: 添加worker " + std::to_string(worker) + "\n");
    return generation;
}

void WorkerMonitorManager::set_process(std::uint64_t worker, std::shared_ptr<ChildProcess> process) {
    // The pid is read before the handle moves into the record, and only for the message.
    std::uint32_t pid = process ? process->pid() : 0;
    {
        std::lock_guard<std::mutex> lk(monitors_mu_);
        auto it = monitors_.find(worker);
        // With no record, the handle is not stored and nothing is printed.
        if (it == monitors_.end()) return;
        it->second.process = std::move(process);
    }
    if (queue_debug())
        print_out("🔍 监控器: Worker " + std::to_string(worker) + " 设置进程ID: " + std::to_string(pid) + "\n");
}

void WorkerMonitorManager::clear_process(std::uint64_t worker, const ChildProcess* process) {
    std::lock_guard<std::mutex> lk(monitors_mu_);
    auto it = monitors_.find(worker);
    // Compared by address, so a child set after this one is not cleared.
    if (it != monitors_.end() && it->second.process.get() == process) it->second.process.reset();
}

void WorkerMonitorManager::start_task(std::uint64_t worker, std::int64_t date, const std::string& code) {
    {
        std::lock_guard<std::mutex> lk(monitors_mu_);
        auto it = monitors_.find(worker);
        if (it == monitors_.end()) return;
        it->second.current_task = MonitoredTask{date, code};
        // The task timeout counts from here. finish_task resets it, so an idle worker is never
        // timed out.
        it->second.task_start = Clock::now();
    }
    if (queue_debug())
        print_out("🔍 监控器: Worker " + std::to_string(worker) + " 开始任务 date=" + std::to_string(date) +
                  ", code=" + code + "\n");
}

void WorkerMonitorManager::finish_task(std::uint64_t worker) {
    std::optional<MonitoredTask> done;
    {
        std::lock_guard<std::mutex> lk(monitors_mu_);
        auto it = monitors_.find(worker);
        if (it == monitors_.end()) return;
        // The task is taken out under the lock, so the message names the task just finished even
        // if another has started since.
        done = std::move(it->second.current_task);
        it->second.current_task.reset();
        it->second.task_start.reset();
    }
    if (queue_debug() && done)
        print_out("🔍 监控器: Worker " + std::to_string(worker) + " 完成任务 date=" + std::to_string(done->date) +
                  ", code=" + done->code + "\n");
}

void WorkerMonitorManager::update_heartbeat(std::uint64_t worker) {
    std::lock_guard<std::mutex> lk(monitors_mu_);
    auto it = monitors_.find(worker);
    if (it == monitors_.end()) return;
    it->second.last_heartbeat = Clock::now();
    // Sets alive again, so a record the monitor wrote off becomes eligible for checks once its
    // worker reports in and has a child.
    it->second.alive = true;
}

void WorkerMonitorManager::remove_worker(std::uint64_t worker, std::optional<std::uint64_t> generation) {
    {
        std::lock_guard<std::mutex> lk(monitors_mu_);
        auto it = monitors_.find(worker);
        // Without a generation, any record under that number is erased; the message prints whether
        // or not one was.
        if (it != monitors_.end() && (!generation || it->second.generation == *generation)) monitors_.erase(it);
    }
    if (queue_debug()) print_out("🔍 监控器: 移除worker " + std::to_string(worker) + "\n");
}

void WorkerMonitorManager::count_restart() {
    std::lock_guard<std::mutex> lk(stats_mu_);
    // Counted for the final report only.
    ++stats_.restarts;
}

void WorkerMonitorManager::stop() {
    if (queue_debug()) print_out("🔍 监控器: 接收到停止信号\n");
    stop_.set();
}

void WorkerMonitorManager::run_monitor(std::atomic<bool>& restart_flag, DebugLogger& log) {
    for (;;) {
        // Checked first, so a stop() issued before the thread runs ends it without a scan.
        if (stop_.is_set()) break;
        // Example: a 10-second health check allows 30 seconds without a heartbeat.
        auto heartbeat_limit = 3 * health_check_;
        std::vector<std::pair<std::uint64_t, std::string>> stuck;
        {
            std::lock_guard<std::mutex> lk(monitors_mu_);
            // No records left means every worker removed itself; the loop returns without printing
            // the stop message below.
            if (monitors_.empty()) {
                if (queue()) print_out(local_timestamp() + " 🔍 监控器: 所有worker已完成，正在退出\n");
                return;
            }
            if (queue_debug()) {
                std::string ids;
                for (const auto& [id, rec] : monitors_) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
                print_out(local_timestamp() + " 🔍 监控器: 仍有活跃worker [" + ids + "]\n");
            }
            auto now = Clock::now();
            for (auto& [id, rec] : monitors_) {
                // Records with no child yet, or whose child was reaped, killed or found gone, are
                // skipped, so one failure is counted once.
                if (!rec.alive || !rec.process) continue;
                std::string reason;
                // The checks run in order and only the first that holds names the reason: exists()
                // false, then silence past the heartbeat limit, then a task past its time limit.
                if (!rec.process->exists())
                    reason = "process_death";
                else if (since(rec.last_heartbeat, now) > heartbeat_limit)
                    reason = "heartbeat_timeout";
                else if (rec.task_start && since(*rec.task_start, now) > task_timeout_)
                    reason = "task_timeout";
                if (reason.empty()) continue;
                stuck.emplace_back(id, reason);
                {
                    // Taking the stats lock inside the monitors lock follows the header's lock
                    // order.
                    std::lock_guard<std::mutex> slk(stats_mu_);
                    ++stats_.total_stuck;
                    if (reason == "task_timeout") ++stats_.task_timeouts;
                    if (reason == "heartbeat_timeout") ++stats_.heartbeat_timeouts;
                    if (reason == "process_death") ++stats_.process_deaths;
                }
                if (queue_debug()) {
                    std::string text = "⚠️ 监控器: 检测到Worker " + std::to_string(id) + " 卡死 (原因: " + reason + ")\n";
                    if (rec.current_task)
                        text += "   正在处理任务: date=" + std::to_string(rec.current_task->date) +
                                ", code=" + rec.current_task->code + "\n";
                    text += "   最后心跳: " + format_duration(since(rec.last_heartbeat, now)) + "前\n";
                    if (rec.task_start) text += "   任务运行时间: " + format_duration(since(*rec.task_start, now)) + "\n";
                    print_out(text);
                }
            }
        }

        // The monitors lock is dropped and retaken around each step, so every step looks the
        // record up again; a worker may have removed or replaced it in between.
        for (const auto& [id, reason] : stuck) {
            {
                std::lock_guard<std::mutex> lk(monitors_mu_);
                auto it = monitors_.find(id);
                if (it != monitors_.end()) {
                    auto& rec = it->second;
                    auto now = Clock::now();
                    auto runtime = rec.task_start ? since(*rec.task_start, now) : std::chrono::nanoseconds(0);
                    // Date-only runs print a one-line warning only when debugging; the date reads
                    // "null" when no task was running.
                    if (debug_monitor_ && !queue()) {
                        std::string date = rec.current_task ? std::to_string(rec.current_task->date) : "null";
                        print_out("⚠️ Worker " + std::to_string(id) + " 卡死 (原因: " + reason + "), date=" + date + "\n");
                    }
                    if (queue_debug()) {
                        std::string text = "🚨 Worker " + std::to_string(id) + " 被标记为卡死并将重启\n";
                        if (rec.current_task)
                            text += "   跳过任务: date=" + std::to_string(rec.current_task->date) +
                                    ", code=" + rec.current_task->code + " (已运行 " + format_duration(runtime) + ")\n";
                        text += "   最后心跳时间: " + format_duration(since(rec.last_heartbeat, now)) + "前\n";
                        if (rec.process) text += "   进程ID: " + std::to_string(rec.process->pid()) + "\n";
                        print_out(text);
                    }
                    // Only a worker caught mid-task adds a row to the skipped-task table, with its
                    // runtime measured at this second look.
                    if (rec.current_task) {
                        std::lock_guard<std::mutex> slk(stuck_mu_);
                        stuck_tasks_.push_back({rec.current_task->date, rec.current_task->code, id, runtime, reason});
                    }
                }
            }
            // Logged outside the monitors lock, even when the record has gone in the meantime.
            if (queue())
                log.log("ERROR", id, "STUCK_DETECTED", "Worker卡死，原因: " + reason);
            else
                log.log("WARN", id, "STUCK_DETECTED", "原因: " + reason);

            bool acted = false;
            {
                std::lock_guard<std::mutex> lk(monitors_mu_);
                auto it = monitors_.find(id);
                if (it != monitors_.end() && it->second.process) {
                    auto& rec = it->second;
                    auto pid = rec.process->pid();
                    // The child may have died between the scan and this step. Then it is only
                    // written off, with alive false, and the record waits for its worker.
                    if (!rec.process->exists()) {
                        if (queue_debug())
                            print_out("🔍 Worker " + std::to_string(id) + " 进程 " + std::to_string(pid) +
                                      " 已不存在，保留监控记录等待worker线程收尾\n");
                        rec.process.reset();
                        rec.alive = false;
                        acted = true;
                    } else {
                        if (queue_debug())
                            print_out("🔥 强制终止Worker " + std::to_string(id) + " 进程 (PID: " + std::to_string(pid) +
                                      ")\n");
                        int err = 0;
                        switch (rec.process->send_signal(SIGKILL, &err)) {
                            case ChildProcess::SignalResult::Sent: {
                                // The child is reaped here and the handle dropped. alive stays
                                // true, and the record is skipped until set_process gives it a new
                                // child.
                                reap_process(*rec.process);
                                rec.process.reset();
                                std::lock_guard<std::mutex> slk(stats_mu_);
                                ++stats_.forced_kills;
                                acted = true;
                                break;
                            }
                            case ChildProcess::SignalResult::Gone:
                                if (queue_debug())
                                    print_out("🔍 进程 " + std::to_string(pid) + " 已不存在，保留监控记录等待worker线程收尾\n");
                                rec.process.reset();
                                rec.alive = false;
                                acted = true;
                                break;
                            // Nothing is reset on failure, so the next pass detects and counts the
                            // same child again.
                            case ChildProcess::SignalResult::Failed:
                                if (queue()) print_err("❌ 终止进程失败: " + errno_text(err) + "\n");
                                break;
                        }
                    }
                }
            }
            if (acted) {
                log.log("WARN", id, "FORCE_KILL", queue() ? "强制终止Worker进程" : "强制终止Worker");
                if (queue_debug())
                    print_out("🔄 已强制终止Worker " + std::to_string(id) + " (原因: " + reason + "), worker将自动重启\n");
            }
        }

        // The flag stays up for about 100ms after each pass that found anything, even when no kill
        // succeeded, then drops.
        if (!stuck.empty()) {
            restart_flag.store(true, std::memory_order_release);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            restart_flag.store(false, std::memory_order_release);
        }
        // Wakes at once when the run stops; the century cap keeps the deadline representable.
        if (stop_.wait_for(health_check_)) break;
    }
    // Reached only through a stop, not when the records run out.
    if (queue()) print_out(local_timestamp() + " 🔍 监控器: 接收到停止信号，正在退出监控循环\n");
}

// Statistics are kept; only the records and the skipped tasks are removed.
void WorkerMonitorManager::clear() {
    {
        std::lock_guard<std::mutex> lk(monitors_mu_);
        monitors_.clear();
    }
    std::lock_guard<std::mutex> lk(stuck_mu_);
    stuck_tasks_.clear();
}

void WorkerMonitorManager::print_final_report() {
    {
        // With try_to_lock, a lock held elsewhere skips that part with a notice instead of
        // blocking the report.
        std::unique_lock<std::mutex> lk(stats_mu_, std::try_to_lock);
        if (!lk.owns_lock()) {
            print_out("⚠️ 无法获取诊断统计锁，跳过统计输出\n");
        } else if (stats_.total_stuck == 0) {
            print_out(local_timestamp() + " 📊 监控器统计: 未检测到任何worker卡死\n");
        } else {
            print_out("\n📊 监控器诊断统计:\n   总卡死检测次数: " + std::to_string(stats_.total_stuck) +
                      "\n   任务超时导致: " + std::to_string(stats_.task_timeouts) +
                      "\n   心跳超时导致: " + std::to_string(stats_.heartbeat_timeouts) +
                      "\n   进程死亡导致: " + std::to_string(stats_.process_deaths) +
                      "\n   强制终止次数: " + std::to_string(stats_.forced_kills) +
                      "\n   重启次数: " + std::to_string(stats_.restarts) + "\n");
        }
    }
    std::unique_lock<std::mutex> lk(stuck_mu_, std::try_to_lock);
    if (!lk.owns_lock()) {
        print_out("⚠️ 无法获取卡死任务统计锁，跳过统计表打印\n");
        return;
    }
    if (stuck_tasks_.empty()) {
        print_out("\n✅ 没有任务因超时被跳过\n");
        return;
    }
    std::string text = "\n📋 卡死任务统计表\n"
                       "┌──────────┬──────────┬─────────┬──────────────┬──────────────┐\n"
                       "│   Date   │   Code   │ Worker  │   Runtime    │    Reason    │\n"
                       "├──────────┼──────────┼─────────┼──────────────┼──────────────┤\n";
    for (const auto& t : stuck_tasks_) {
        // Columns: date right-aligned in 8, code left-aligned in 8, worker right-aligned in 7,
        // runtime and reason left-aligned in 12. Longer values widen their cell.
        text += "│ " + pad_left(std::to_string(t.date), 8) + " │ " + pad_right(t.code, 8) + " │ " +
                pad_left(std::to_string(t.worker), 7) + " │ " + pad_right(format_runtime(t.runtime), 12) + " │ " +
                pad_right(reason_text(t.reason), 12) + " │\n";
    }
    text += "└──────────┴──────────┴─────────┴──────────────┴──────────────┘\n";
    text += "共 " + std::to_string(stuck_tasks_.size()) + " 个任务因超时被跳过\n";
    print_out(text);
}

void WorkerMonitorManager::terminate_recorded_children() {
    // Handles are copied under the lock and terminated outside it, so workers can still take the
    // monitors lock while a child is being stopped.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<ChildProcess>>> children;
    {
        std::lock_guard<std::mutex> lk(monitors_mu_);
        for (auto& [id, rec] : monitors_)
            if (rec.process) children.emplace_back(id, rec.process);
    }
    for (auto& [id, child] : children) {
        terminate_process(*child);
        std::lock_guard<std::mutex> lk(monitors_mu_);
        auto it = monitors_.find(id);
        // Reset only when the record still holds this child; a worker that cleared or replaced it
        // in the meantime keeps its own.
        if (it != monitors_.end() && it->second.process == child) {
            it->second.process.reset();
            it->second.alive = false;
        }
    }
}

void WorkerMonitorManager::kill_children() {
    std::lock_guard<std::mutex> lk(monitors_mu_);
    // Signals are sent under the lock and their results ignored; the handles stay in the records.
    for (auto& [id, rec] : monitors_)
        if (rec.process) rec.process->send_signal(SIGKILL);
}

void WorkerMonitorManager::cleanup() {
    if (debug_monitor_) print_out("🧹 监控器: 开始清理资源...\n");
    {
        // Each part is cleared only when its lock is free at once; otherwise its data stays, and
        // in debug mode a notice says so.
        std::unique_lock<std::mutex> lk(monitors_mu_, std::try_to_lock);
        if (lk.owns_lock()) monitors_.clear();
        if (debug_monitor_)
            print_out(lk.owns_lock() ? "🧹 监控器: 已清理所有worker监控记录\n" : "⚠️ 监控器: 无法获取monitors锁进行清理\n");
    }
    {
        std::unique_lock<std::mutex> lk(stuck_mu_, std::try_to_lock);
        if (lk.owns_lock()) stuck_tasks_.clear();
        if (debug_monitor_)
            print_out(lk.owns_lock() ? "🧹 监控器: 已清理所有卡死任务记录\n" : "⚠️ 监控器: 无法获取stuck_tasks锁进行清理\n");
    }
    {
        std::unique_lock<std::mutex> lk(stats_mu_, std::try_to_lock);
        if (lk.owns_lock()) stats_ = DiagnosticStats{};
        if (debug_monitor_)
            print_out(lk.owns_lock() ? "🧹 监控器: 已重置诊断统计信息\n" : "⚠️ 监控器: 无法获取stats锁进行清理\n");
    }
    if (debug_monitor_) print_out("✅ 监控器: 资源清理完成\n");
}

}  // namespace qv::runner
