// Candidate results of the tail screening and their MessagePack task-result files (one per
// source factor under <cache_root>/task_results, replaced atomically).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::tail_v4 {

struct SummaryRowRecord {
    std::string factor_name;
    std::string stage;  // "rolled" or "neu"
    int32_t gap = 0;
    std::string source_factor;
    double IC_mean = 0, IR = 0, annualized_return = 0, sharpe_ratio = 0, max_drawdown = 0;
    int32_t date_size = 0;
    double ratio_mean = 0, hedge_annualized_return = 0, hedge_annualized_sharpe_ratio = 0, hedge_max_drawdown = 0;
};

struct IcRecord {
    std::string factor_name;
    std::vector<int32_t> dates;
    std::vector<float> values;
};

struct TailTaskResult {
    std::string source_factor;
    std::vector<SummaryRowRecord> raw_summary_gap1, raw_summary_gap5, neu_summary_gap1, neu_summary_gap5;
    std::vector<IcRecord> raw_ic_gap1, raw_ic_gap5, neu_ic_gap1, neu_ic_gap5;
    uint64_t derived_factor_count = 0;
    bool passed = false;
    bool eliminated_by_raw_cover = false;
    bool any_window_passed_preflight = false;
    uint64_t preflight_maj_failed_windows = 0;
    uint64_t preflight_zero_failed_windows = 0;
    uint64_t preflight_nan_failed_windows = 0;
};

std::string encode_task_result(const TailTaskResult& r);
// Lenient decoding: maps by name or position, arrays of field values, defaults for the optional
// fields; a failure is the decoder's text.
Result<TailTaskResult> decode_task_result(const std::string& bytes);

std::string task_result_path(const std::string& cache_root, const std::string& source);
// Encodes, writes "<source>.msgpack.tmp" and renames it over the task-result file.
Status write_task_result_file(const std::string& cache_root, const TailTaskResult& r);
// nullopt when the file is missing, unreadable or does not decode.
std::optional<TailTaskResult> restore_task_result(const std::string& cache_root, const std::string& source);

}  // namespace qv::tail_v4
