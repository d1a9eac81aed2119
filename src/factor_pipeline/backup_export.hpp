// The pipeline's end-of-run export of a backup file's factors to wide Parquet files, through
// the backup file's column-block cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::factor_pipeline {

// Writes output_dir/<name>.parquet for every name of `export_names` (column i = position i) whose
// file does not exist yet. Per-factor failures go to standard error; only whole-call failures
// (output directory, cache, code dictionary, pool) are returned.
Status export_backup_to_parquet(const std::string& backup_file, const std::vector<std::string>& export_names,
                                const std::string& output_dir, uint64_t export_n_jobs);

}  // namespace qv::factor_pipeline
