// run_pools_queue_date_only: a user's Python function runs once per date in long-lived child
// interpreters and returns the rows of every code of that date; all rows go to the backup file, a date's
// rows always in one write, and a date counts as done once any row of it is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "runner_support/debug_logger.hpp"

namespace qv::parallel_computing_date_only {

struct DateOnlyOptions {
    std::uint64_t n_jobs = 0;
    std::string backup_file;
    std::uint64_t expected_result_length = 0;
    std::uint64_t restart_interval = 200;
    bool update_mode = false;
    std::uint64_t task_timeout = 120;
    std::uint64_t health_check_interval = 300;
    bool debug_monitor = false;
    std::uint64_t backup_batch_size = 5000;
    bool debug_log = false;
    bool progress_log = false;
    bool dynamic_njobs = false;
    std::string caller_interpreter;  // the caller's sys.executable (see detect_python_interpreter)
};

// Opens the debug log, refuses a zero restart_interval or health_check_interval and raises the
// open-file limit.
Result<std::shared_ptr<runner::DebugLogger>> begin_date_only_run(const DateOnlyOptions& opt);

struct PendingDates {
    std::vector<std::int64_t> pending;  // requested dates without a stored row, in order, duplicates kept
    std::size_t done = 0;               // distinct stored dates considered
};

// IOError "读取备份失败: ..." when the backup cannot be read.
Result<PendingDates> find_pending_dates(const DateOnlyOptions& opt, const std::vector<std::int64_t>& dates);

// The console line that counts requested, pending and finished dates.
void print_date_counts(std::size_t requested, const PendingDates& p);

// Runs the pending dates to the end (workers, monitor, optional control thread, collector, shutdown).
// IOError when the backup file cannot be written (checked before any child starts), when the children
// cannot run or a batch cannot be written. `interrupted` (polled by the calling thread) ends the run
// early with the dates received stored whole, and sets `was_interrupted`.
Status run_date_only(const DateOnlyOptions& opt, std::vector<std::int64_t> pending, const std::string& python_code,
                     std::shared_ptr<runner::DebugLogger> log, const std::function<bool()>& interrupted,
                     bool& was_interrupted);

}  // namespace qv::parallel_computing_date_only
