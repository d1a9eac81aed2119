// Screening of one source factor: raw coverage check, rank-rolled derived factors (and those of
// the folded source), legacy backtests around the exact neutralisation, preflight and pass rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "factor_neutralization_io_optimized.hpp"
#include "tail_v4_pipeline/npy.hpp"
#include "tail_v4_pipeline/records.hpp"

namespace qv::tail_v4 {

struct Thresholds {
    double cover_rate = 0.97;
    double ret_point_neu_gap5 = 0.055, ret_point_neu_gap1 = 0.08, ic_point_neu_gap5 = 0.01, ic_point_neu_gap1 = 0.006;
    double ret_point_gap5 = 0.1, ret_point_gap1 = 0.13, ic_point_gap5 = 0.03, ic_point_gap1 = 0.02;
    std::optional<double> ic_more_important_gap5 = 0.01, ic_more_important_gap1 = 0.006;
    double majority_count_threshold = 200.0, zero_max_threshold = 0.01, nan_max_threshold = 0.04;
};

struct SharedInputs {
    std::vector<int32_t> dates;
    std::vector<std::string> stocks;
    std::vector<uint64_t> windows;
    std::shared_ptr<const factor_neutralization::IOOptimizedStyleData> style;
    NpyF32 ret_gap1, ret_sum_gap1, ret_gap5, ret_sum_gap5, restrict_, index_ret;
    Thresholds th;
    uint64_t min_valid = 12;
    int32_t backtest_start = 0;
    bool fold = false;
};

struct TailTask {
    std::string name;
    std::string path;
};

SummaryRowRecord summary_from_row(const std::string& factor, const std::string& stage, int32_t gap,
                                  const std::string& source, const double* metrics);

// The source loaded from its file, then evaluated.
Result<TailTaskResult> process_task(const TailTask& task, const SharedInputs& in);
// The evaluation of an already loaded source (T x N, row-major).
Result<TailTaskResult> process_task_with_values(const std::string& name, std::vector<float> matrix,
                                                const SharedInputs& in);

}  // namespace qv::tail_v4
