// Style-factor data read from Parquet (per date: codes, the n x 41 exposures and the operator
// (X^T X)^-1 X^T) and the neutralisation of wide factor Parquet files against it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace qv::factor_neutralization {

inline constexpr size_t kStyleCount = 41;
inline constexpr size_t kMinStocksPerDate = 12;

struct StyleRow {
    std::string code;
    double values[kStyleCount];
};

struct IOOptimizedStyleDayData {
    std::vector<std::string> stock_codes;
    std::vector<double> style_matrix;                     // n x 41, column-major: (i, j) at j * n + i
    std::unordered_map<std::string, size_t> stock_index;  // a repeated code points to its last row
    std::shared_ptr<const std::vector<double>> regression_operator;  // 41 x n, (k, i) at i * 41 + k
};

struct IOOptimizedStyleData {
    std::unordered_map<int64_t, IOOptimizedStyleDayData> date_data;
    std::vector<std::string> universe;  // every code of every date, sorted, distinct

    // Prints its progress lines to standard output; failures are RuntimeError texts.
    static Result<IOOptimizedStyleData> load_from_parquet_io_optimized(const std::string& path);
};

// One date's rows in file order; fails when X^T X meets an exactly zero pivot.
Result<IOOptimizedStyleDayData> convert_date_data_optimized(const std::vector<StyleRow>& rows);

// Neutralises one factor file into output_dir (same file name), written beside its target and
// renamed into place, so a failure never destroys an input that lives in output_dir.
Status neutralize_factor_file(const std::string& path, const std::string& output_dir,
                              const IOOptimizedStyleData& style, bool log_detailed);

// The whole directory; returns only whole-call failures.
Status batch_factor_neutralization(const std::string& style_path, const std::string& factor_dir,
                                   const std::string& output_dir, std::optional<uint64_t> num_threads,
                                   bool log_detailed);

std::string format_duration(uint64_t seconds);

// Thread count for the batch when none is given: one per whole 2 GiB, bounded by the pool, the
// files and 16.
size_t default_thread_count(uint64_t total_memory_kib, size_t pool_threads, size_t files);

}  // namespace qv::factor_neutralization
