// The candidate stage's run: shared inputs loaded once, finished sources restored from their
// task-result files, the rest screened on worker threads, every result cached as it arrives,
// and the aggregated summaries and IC series written at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "tail_v4_pipeline/task.hpp"

namespace qv::tail_v4 {

struct CandidateRunArgs {
    std::vector<std::string> factor_names, factor_paths;
    std::vector<int32_t> dates;
    std::vector<std::string> stocks;
    std::vector<uint64_t> windows;
    bool fold = false;
    uint64_t n_jobs = 1;
    uint64_t min_valid = 12;
    std::string cache_root, style_data_path;
    std::string ret_gap1_path, ret_sum_gap1_path, ret_gap5_path, ret_sum_gap5_path, restrict_path, index_ret_path;
    int32_t backtest_start = 0;
    Thresholds th;
};

struct CandidateRunCounts {
    uint64_t processed = 0, restored = 0;
    size_t rolled_gap1 = 0, rolled_gap5 = 0, neu_gap1 = 0, neu_gap5 = 0;
};

// The argument checks (ValueError texts), before anything is touched.
Status check_candidate_args(const CandidateRunArgs& a);
// The run itself; failures are RuntimeError texts.
Result<CandidateRunCounts> run_candidates(const CandidateRunArgs& a);

// What a worker sends the collector for one source: its result, or why it failed.
struct CandidateFailure {
    std::string name, text;
};
using CandidateMessage = std::variant<TailTaskResult, CandidateFailure>;

// The threads of one arrangement. stop() makes them take no further source (each finishes the one
// in hand); join() waits for them all, passing over a thread that ended by a fault.
class CandidateThreads {
public:
    virtual ~CandidateThreads() = default;
    virtual void stop() = 0;
    virtual void join() = 0;
};

// Starts the threads that turn the queued tasks into result messages. They own the ends they are
// given: the task channel is already filled and closed for sending, and once they have all ended
// the result channel closes.
using CandidateArrangement = std::function<Result<std::unique_ptr<CandidateThreads>>(
    Receiver<TailTask> tasks, Sender<CandidateMessage> results, std::shared_ptr<const SharedInputs> in)>;

// n_jobs threads that each load their own source (process_task) and send its message.
Result<std::unique_ptr<CandidateThreads>> start_source_workers(uint64_t n_jobs, Receiver<TailTask> tasks,
                                                              Sender<CandidateMessage> results,
                                                              std::shared_ptr<const SharedInputs> in);

// The run with the given arrangement: set-up and restore, then every result cached, logged and merged
// as it arrives, then the outputs. A failure stops and joins the threads before it is returned.
Result<CandidateRunCounts> run_candidates_with(const CandidateRunArgs& a, const CandidateArrangement& arrange);

}  // namespace qv::tail_v4
