// The two ways the pipeline runs its pending tasks: threads of this process, or supervised worker
// processes of the quelvan_worker executable. Both store rows through the same sinks, end on every
// path and report the first storage failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup_reader.hpp"
#include "common/result.hpp"
#include "factor_pipeline/params.hpp"
#include "factor_store_v5_sinks.hpp"
#include "runner_support/run_common.hpp"
#include "runner_support/stop_signal.hpp"

namespace qv::factor_pipeline {

using PendingTask = std::pair<int64_t, std::string>;

// A failed append is tried this often before the run stops with the error.
inline constexpr int kAppendAttempts = 3;

// Rows go to the shard stores when there are any, else to the backup file.
struct RowSink {
    factor_store_v5::BackupSink file;
    std::optional<factor_store_v5::ShardedBackupSink> shards;
    Status append(const std::vector<backup_reader::TaskResult>& rows) const;
};

struct ModeInputs {
    std::vector<PendingTask> tasks;
    uint64_t n_jobs = 1;
    RowSink sink;
    uint64_t expected_result_length = 0;
    std::vector<int64_t> trading_days;
    PipelineParams params;
    std::string pipeline;
    bool bind_cores = true;
    uint64_t batch_size = 500;
    // Set on Ctrl-C: no task starts after it, workers are stopped, rows already computed are stored.
    runner::StopSignal* interrupt = nullptr;
    // Tasks whose row is all NaN because they could not be computed, with their reasons.
    runner::FailureLog* failures = nullptr;

    bool interrupted() const { return interrupt && interrupt->is_set(); }
    void record_failure(int64_t date, const std::string& code, const std::string& why) const {
        if (failures) failures->record("[" + std::to_string(date) + "," + code + "] " + why);
    }
};

// Limits of the multiprocess mode that keep a broken worker from holding the run for ever.
struct WorkerLimits {
    std::chrono::milliseconds reply_timeout{std::chrono::minutes(30)};
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds shutdown_wait{std::chrono::seconds(30)};
    std::chrono::milliseconds spawn_retry_delay{std::chrono::seconds(3)};
    int spawn_attempts = 3;      // consecutive failed starts before a slot gives up
    int handshake_attempts = 3;  // consecutive failed handshakes before a slot gives up
};

// Number of tasks completed (rows handed to the sink), or the run's failure. An interrupted run
// returns what it stored so far.
Result<uint64_t> run_thread_mode(const ModeInputs& in, std::chrono::steady_clock::time_point start);
Result<uint64_t> run_multiprocess(const ModeInputs& in, const std::string& worker_path, const WorkerLimits& limits);

// The worker executable: QUELVAN_WORKER_BIN, then beside the module, then the site places; only an
// executable regular file counts.
std::optional<std::string> locate_worker_binary();

// Pads with NaN or cuts, so every stored row holds exactly L values.
void fit_row(std::vector<float>& facs, uint64_t L);

// CPUs this process may run on (empty when unknown); pins the calling thread to one of them.
std::vector<int> allowed_cpus();
void pin_this_thread(int cpu);

}  // namespace qv::factor_pipeline
