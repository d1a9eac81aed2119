// The factor pipeline's entry, free of Python: opens the sinks, drops the stored tasks when resuming,
// runs the chosen mode and ends with the projection of the shard stores or the Parquet export.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "factor_pipeline/modes.hpp"
#include "factor_pipeline/params.hpp"

namespace qv::factor_pipeline {

struct PipelineCall {
    std::string pipeline;
    std::vector<PendingTask> tasks;
    uint64_t n_jobs = 0;
    std::string backup_file;
    uint64_t expected_result_length = 0;
    std::vector<int64_t> trading_days;
    PipelineParams params;
    bool update_mode = false;
    bool bind_cores = true;
    uint64_t backup_batch_size = 500;
    std::string mode = "multiprocess";
    std::optional<std::vector<std::string>> export_names;
    std::optional<std::string> export_dir;
    uint64_t export_n_jobs = 80;
    std::optional<std::string> store_dir;
    std::optional<std::vector<std::string>> store_factor_names;
};

// "未知流水线: ..." for a name other than the two built-in pipelines.
Status check_pipeline_name(const std::string& name);

// Site root of the factor data (QUELVAN_FACTOR_DATA_ROOT, else ~/quelvan_factor_data/) followed by a
// name from the backup file's stem.
std::string default_export_dir(const std::string& backup_file);

// Limits of the worker processes: QUELVAN_WORKER_TIMEOUT (seconds a reply may take) shortens or
// lengthens the reply and handshake limits.
WorkerLimits worker_limits_from_env();

// The level-2 data root the tasks read: QUELVAN_LEVEL2_PATH when set, else one of the site roots.
// FileNotFound naming the path (and the variable) when it does not exist.
Status check_data_root();

// The line an interrupted run ends with, as the task runners print it.
inline constexpr const char* kInterruptedLine =
    " ⛔ 运行被中断：已收到的结果已写入备份文件，再次运行同样的调用即可续算\n";

// `interrupted` is polled every 50 ms on the calling thread while the tasks run (empty: never). At
// the first true no task starts any more, threads and worker processes are stopped, the rows already
// computed are stored, nothing is projected or exported, and `was_interrupted` is set.
Status run_factor_pipeline(PipelineCall call, const std::function<bool()>& interrupted = {},
                           bool* was_interrupted = nullptr);

}  // namespace qv::factor_pipeline
