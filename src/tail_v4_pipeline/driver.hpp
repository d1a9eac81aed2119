// The candidate stage's run: shared inputs loaded once, finished sources restored from their
// task-result files, the rest screened on worker threads, every result cached as it arrives,
// and the aggregated summaries and IC series written at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace qv::tail_v4
