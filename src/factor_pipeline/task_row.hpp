// One (date, code) task of the factor pipeline: the row of factor values of a built-in pipeline.
// Python-free and re-entrant: the thread mode and the worker executable run it on many threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "factor_pipeline/params.hpp"

namespace qv::factor_pipeline {

// Feature values of one 71-column observable-order block.
inline constexpr uint64_t kObservableBlock = 19 * 71 + 71 * 70 / 2;  // 3834
inline constexpr uint64_t kObservableRowLength = 4 * 4 * kObservableBlock;  // 61,344

// The 147 column names of the observable-order metric rows.
const std::vector<std::string>& build_col_names();

// rows x kept.size() matrix, element (i, j) = values[i * 147 + kept[j]]. An index past the list is
// a program fault (std::logic_error).
std::vector<float> filter_array2(std::span<const float> values, uint64_t rows, std::span<const uint64_t> kept);

// Exactly L values, NaN for everything that is missing; never fails (an unreadable stock-day is a row
// of NaN). When the whole row is NaN because the task could not be computed, `why` (when given)
// receives the reason; it is left empty otherwise.
std::vector<float> compute_task_row(int64_t date, const std::string& code, const std::string& pipeline,
                                    const PipelineParams& params, std::span<const int64_t> trading_days,
                                    uint64_t L, std::string* why = nullptr);

}  // namespace qv::factor_pipeline
