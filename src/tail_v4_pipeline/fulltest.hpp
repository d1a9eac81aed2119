// The full-test stage of the tail screening: a raw and a neutralised task per selected name and gap,
// run by external Python worker processes (the research package's worker, one child interpreter per
// worker thread, framed MessagePack over its standard streams); each success leaves a done marker
// under <cache_root>/postprocess_fulltest/done, so an interrupted run resumes after its last task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "runner_support/stop_signal.hpp"

namespace qv::tail_v4 {

struct FulltestTask {
    std::string task_key, factor_name, stage;
    int32_t gap = 0;
};

struct FulltestReply {
    bool ok = false;
    std::string task_key, factor_name, stage;
    int32_t gap = 0;
    std::optional<std::string> error;
};

struct FulltestArgs {
    std::string ver;
    std::vector<std::string> gap5_selected, gap1_selected;
    std::string cache_root, temp_root, source_dir, style_data_path;
    uint64_t min_valid = 12;
    std::string start_date = "2016-01-01", backtest_start_date = "2016-02-01", end_date = "2024-12-31";
    uint64_t fulltest_jobs = 32;
    std::string python_path;
    bool resume = true;
    std::string index_name = "000905";
    bool verbose = false;
};

struct FulltestCounts {
    uint64_t processed = 0, restored = 0;
    std::map<std::string, uint64_t> buckets;
    bool interrupted = false;  // stopped by the caller's interrupt; the finished tasks are marked done
};

// What an interrupted call prints on standard error (after the time stamp) before it raises.
inline constexpr const char* kFulltestInterruptedLine =
    " ⛔ 运行被中断：已收到的结果已写入 done 标记，再次运行同样的调用即可续算\n";

// A worker's reply beyond this size is refused: a reply is a few short strings.
inline constexpr uint32_t kMaxFulltestReply = 1u << 20;

// "{stage}_gap{gap}_{name}", every character of the name other than an ASCII letter, digit or "-"
// replaced by one "_".
std::string fulltest_task_key(const std::string& stage, int32_t gap, const std::string& factor_name);

// The tasks in run order and the configuration's name list (unique, in order of first appearance).
std::vector<FulltestTask> build_fulltest_tasks(const std::vector<std::string>& gap5,
                                               const std::vector<std::string>& gap1,
                                               std::vector<std::string>* unique_names = nullptr);

// The configuration handed to the workers, compact JSON.
Result<std::string> fulltest_worker_config(const FulltestArgs& a, const std::vector<std::string>& names);

// The done marker's text: the reply's four fields, sorted, pretty-printed, no final line feed.
Result<std::string> fulltest_done_marker(const FulltestReply& r);

// The request body of a task (a four-entry map) and the decoding of a reply body.
std::vector<uint8_t> encode_fulltest_request(const FulltestTask& t);
Result<FulltestReply> decode_fulltest_reply(const uint8_t* data, size_t len);

// Seconds without a reply after which the run gives up: TAIL_V4_FULLTEST_IDLE_TIMEOUT_SECS, else 1800.
uint64_t fulltest_idle_timeout_secs();

// The script each child runs: it imports the research package from the project directory.
std::string fulltest_worker_script(const std::string& project_root);
// The project directory: the host's TAIL_V4_PROJECT_ROOT when set, else the working directory.
std::string fulltest_project_root();

// The whole run; failures are RuntimeError texts. fulltest_jobs must be above 0 (checked by the caller).
// Setting `interrupt` (Ctrl-C, from another thread) ends the run at once: no task is handed out any
// more, every child is killed and reaped, the replies already received get their done markers, and the
// counts come back with `interrupted` set.
Result<FulltestCounts> run_fulltest_queue(const FulltestArgs& a, runner::StopSignal* interrupt = nullptr);

}  // namespace qv::tail_v4
