// run_pools_queue: a user's Python function over (date, code) tasks in long-lived child interpreters,
// every result row kept in a backup file so that a run started again skips what is stored.
//
// The wrapper (parallel_computing_py.cpp) converts the arguments, turns the function into code text and
// reads the results back; everything between is here and touches no Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "runner_support/debug_logger.hpp"

namespace qv::parallel_computing {

inline constexpr const char* kRestartIntervalZero = "restart_interval must be greater than 0";
inline constexpr const char* kHealthCheckZero = "health_check_interval must be greater than 0";
inline constexpr const char* kTaskShape = "Each task should have exactly 2 parameters: date and code";

struct TaskParam {
    std::int64_t date = 0;
    std::string code;
    std::uint32_t attempts = 0;  // times a child died while running it
};

struct QueueOptions {
    std::uint64_t n_jobs = 0;
    std::string backup_file;
    std::uint64_t expected_result_length = 0;
    std::uint64_t restart_interval = 200;
    bool update_mode = false;
    bool return_results = true;
    std::uint64_t task_timeout = 120;
    std::uint64_t health_check_interval = 300;
    bool debug_monitor = false;
    std::uint64_t backup_batch_size = 5000;
    bool debug_log = false;
    bool progress_log = false;
    bool dynamic_njobs = false;
    std::string caller_interpreter;  // the caller's sys.executable: the children's interpreter when no
                                     // environment variable names one
};

// The preparation before the tasks are read: opens the debug log (IOError "创建日志文件失败: ..."),
// refuses a zero restart_interval or health_check_interval, raises the open-file limit.
Result<std::shared_ptr<runner::DebugLogger>> begin_queue_run(const QueueOptions& opt);

struct PendingTasks {
    std::vector<TaskParam> pending;  // in the order of the tasks, duplicates kept
    std::size_t stored = 0;          // stored (date, code) pairs considered
};

// Resumption: the tasks whose (date, code) pair is not yet in the backup file (with update_mode only
// the pairs of the task dates are read). IOError "Failed to read backup: ..." when it cannot be read.
Result<PendingTasks> find_pending_tasks(const QueueOptions& opt, const std::vector<TaskParam>& tasks);

// The console line of the run path that counts total, pending and finished tasks.
void print_task_counts(const QueueOptions& opt, std::size_t task_count, const PendingTasks& p);

// Runs the pending tasks to the end: workers, monitor, optional control thread and collector, then the
// shutdown, the monitor's report and the cleanup. An error when the run could not do its work: IOError
// for a backup file that cannot be written (checked before any child starts), for an interpreter that
// cannot run the workers, for repeated start failures and for a batch that could not be written.
// `interrupted` (polled by the calling thread while it waits) ends the run early: the children are
// stopped, the rows received are stored, and `was_interrupted` is set.
Status run_queue(const QueueOptions& opt, std::vector<TaskParam> pending, const std::string& python_code,
                 std::shared_ptr<runner::DebugLogger> log, const std::function<bool()>& interrupted,
                 bool& was_interrupted);

}  // namespace qv::parallel_computing
