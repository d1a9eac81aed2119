// Services the process runners share: file paths derived from the backup file, the open-file limit,
// the choice of the child interpreter and its environment, and a start-up check of that interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::runner {

// Each worker runs its own Python interpreter; beyond this many the machine, not the run, gives way.
inline constexpr std::uint64_t kMaxWorkers = 1024;
std::string too_many_workers_message();

// The debug log sits beside the backup file under its own suffix, so it never overwrites a file the
// user named.
std::string debug_log_path(const std::string& backup_file);
std::string control_file_path(const std::string& backup_file);
std::string progress_log_path(const std::string& backup_file);

// 16 open files per worker, at least 65536; saturates at the largest 64-bit value.
std::uint64_t fd_limit_target(std::uint64_t n_jobs);

// Raises the soft RLIMIT_NOFILE to min(target, hard); never lowers it, never fails (warnings go to
// standard error, the raise itself is reported on standard output).
void ensure_fd_limit(std::uint64_t target);

// PYTHON_INTERPRETER, then $CONDA_PREFIX/bin/python, then $VIRTUAL_ENV/bin/python (each only when the
// path exists), then the caller's own interpreter (`caller`, when given and existing: an unactivated
// virtual environment keeps its packages), then "python3" when `which python3` succeeds, else "python".
std::string detect_python_interpreter(const std::string& caller = {});

// A per-task time limit beyond this (ten years) means no limit: the timers of the host and of the
// child cannot hold much more.
inline constexpr std::uint64_t kMaxTaskTimeout = 10ull * 365 * 24 * 3600;
std::uint64_t effective_task_timeout(std::uint64_t task_timeout);

// The most factor values a backup row holds; checked before any child starts.
std::uint64_t max_expected_result_length();
// ValueError naming the limit when `n` exceeds it.
Status check_expected_result_length(std::uint64_t n);

// IOError naming the path unless the backup file can be appended to (or, when missing, created in
// its directory); checked before any child starts, so a run never computes what it cannot keep.
Status check_backup_writable(const std::string& backup_file);

// ValueError naming the file unless the run's rows can be appended to the existing backup file: a
// versioned file of the written version whose factor count is `n`. Checked before any child starts,
// so a mismatch never costs a batch of computed rows. A missing (or too short) file passes: the first
// write creates it.
Status check_backup_appendable(const std::string& backup_file, std::uint64_t n);

// The host's environment as "NAME=value" strings, with the numeric libraries' thread counts (and the
// pool's) set to "1" when `single_threaded`.
std::vector<std::string> child_environment(bool single_threaded);

// Milliseconds since the Unix epoch.
std::int64_t unix_millis_now();

}  // namespace qv::runner
