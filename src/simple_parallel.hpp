// run_pools_simple: the minimal runner. A user's function runs once per (date, code) task in
// long-lived child interpreters for its side effects; each task is acknowledged with "DONE".
// Nothing is stored; failures go to a log file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::simple_parallel {

inline constexpr const char* kTaskShape = "Each task should have exactly 2 parameters";
inline constexpr const char* kPickleError = "Cannot pickle the Python function: ";

struct SimpleTask {
    std::string date;  // str() of the task's first element
    std::string code;
    std::uint32_t attempts = 0;  // times a child died while running it
};

// Seconds to wait for an acknowledgement: SIMPLE_WORKER_TASK_TIMEOUT_SECS as a decimal unsigned
// number (an optional leading "+"), used when above 0; otherwise 1800.
std::uint64_t ack_timeout_seconds(const char* env_value);

// Prints the total line and returns the run's start instant.
std::chrono::steady_clock::time_point announce(std::size_t task_count);

// Steps after the function text exists: the log file (IOError "创建日志文件失败 {path}: {cause}"), the
// workers and their children, the progress lines and the final line.
// `caller_interpreter` is the caller's sys.executable (see detect_python_interpreter). `interrupted`
// (polled by the calling thread) stops the children and the run early, and sets `was_interrupted`.
Status run_simple(std::vector<SimpleTask> tasks, std::uint64_t n_jobs, const std::string& python_code,
                  const std::string& log_path, std::chrono::steady_clock::time_point start,
                  const std::string& caller_interpreter, const std::function<bool()>& interrupted,
                  bool& was_interrupted);

// Rust-style debug quoting of a line for the log: double quotes, backslash escapes.
std::string quoted(const std::string& s);

}  // namespace qv::simple_parallel
