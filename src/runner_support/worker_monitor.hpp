// The queue runner's worker monitor: one record per persistent worker, kept current by the workers,
// and a thread that kills children whose process vanished, whose worker went silent for three
// health-check intervals, or whose task ran past the time limit.
//
// Lock order: monitors before stats, monitors before stuck tasks. Workers take only the monitors lock,
// briefly, and never while they talk to their child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner_support/child_process.hpp"
#include "runner_support/debug_logger.hpp"
#include "runner_support/stop_signal.hpp"

namespace qv::runner {

using Clock = std::chrono::steady_clock;

struct MonitoredTask {
    std::int64_t date = 0;
    std::string code;
};

struct WorkerMonitor {
    std::uint64_t worker = 0;
    std::shared_ptr<ChildProcess> process;  // signals and waits go only through this handle
    std::optional<MonitoredTask> current_task;
    std::optional<Clock::time_point> task_start;
    Clock::time_point last_heartbeat;
    bool alive = true;
    std::uint64_t generation = 0;  // tells a worker's record from a later one under the same number
};

struct DiagnosticStats {
    std::uint32_t total_stuck = 0;
    std::uint32_t task_timeouts = 0;
    std::uint32_t heartbeat_timeouts = 0;
    std::uint32_t process_deaths = 0;
    std::uint32_t forced_kills = 0;
    std::uint32_t restarts = 0;
};

struct StuckTaskInfo {
    std::int64_t date = 0;
    std::string code;
    std::uint64_t worker = 0;
    std::chrono::nanoseconds runtime{0};
    std::string reason;
};

// The queue runner and the date-only runner watch their children by the same rules; they differ in
// what they print and log, and the date-only records carry no code.
enum class MonitorFlavor { Queue, DateOnly };

class WorkerMonitorManager {
public:
    WorkerMonitorManager(std::uint64_t task_timeout_secs, std::uint64_t health_check_secs, bool debug_monitor,
                         MonitorFlavor flavor = MonitorFlavor::Queue);

    // Returns the record's generation, which the worker passes back to remove_worker. The entry
    // registers its workers before starting them, silently (`announce` false).
    std::uint64_t add_worker(std::uint64_t worker, bool announce = true);
    void set_process(std::uint64_t worker, std::shared_ptr<ChildProcess> process);
    // Forgets the child once its worker has reaped it, so the monitor never acts on a finished child.
    void clear_process(std::uint64_t worker, const ChildProcess* process);
    void start_task(std::uint64_t worker, std::int64_t date, const std::string& code);
    void finish_task(std::uint64_t worker);
    void update_heartbeat(std::uint64_t worker);
    // Removes the record; with a generation only when the record is still that one.
    void remove_worker(std::uint64_t worker, std::optional<std::uint64_t> generation = std::nullopt);
    void count_restart();

    // Ends the monitor thread, waking it from its sleep.
    void stop();
    bool debug() const { return debug_monitor_; }

    // The monitor thread's body.
    void run_monitor(std::atomic<bool>& restart_flag, DebugLogger& log);

    // Date-only end of run: forget records and stuck tasks.
    void clear();

    // End of run: the final statistics and the table of skipped tasks (locks only tried), stopping
    // the children still recorded, and clearing everything.
    void print_final_report();
    void terminate_recorded_children();
    void cleanup();
    // SIGKILL to every recorded child at once (an interrupted run); their workers reap them.
    void kill_children();

private:
    std::chrono::seconds task_timeout_;
    std::chrono::seconds health_check_;
    bool debug_monitor_;
    MonitorFlavor flavor_;
    bool queue_debug() const { return debug_monitor_ && flavor_ == MonitorFlavor::Queue; }
    bool queue() const { return flavor_ == MonitorFlavor::Queue; }

    std::mutex monitors_mu_;
    std::map<std::uint64_t, WorkerMonitor> monitors_;
    std::uint64_t next_generation_ = 1;
    std::mutex stats_mu_;
    DiagnosticStats stats_;
    std::mutex stuck_mu_;
    std::vector<StuckTaskInfo> stuck_tasks_;
    StopSignal stop_;
};

}  // namespace qv::runner
