// Row and column queries of backup files (the Python query functions' cores).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup_reader.hpp"
#include "backup_store/legacy.hpp"
#include "common/result.hpp"

namespace qv::pool { class Arena; }

namespace qv::backup_store {

// Whole rows as columns (query_backup_fast). `empty_file`: the header counts no record.
struct RowColumns {
    bool empty_file = false;
    std::optional<backup_reader::LegacyRows> legacy;
    std::vector<int64_t> dates;
    std::vector<std::string> codes;
    std::vector<int64_t> timestamps;
    backup_reader::DoubleBuffer factors;  // rows x n
    uint64_t factor_count = 0;
};

qv::Result<RowColumns> read_backup_results_ultra_fast_v4_with_filter(qv::pool::Arena& arena, const std::string& path,
                                                                     const backup_reader::RowFilter& filter);

// One factor column of every kept row.
qv::Result<std::vector<double>> read_backup_results_factor_only_with_filter(const std::string& path, uint64_t column,
                                                                            const backup_reader::RowFilter& filter);
qv::Result<std::vector<double>> read_backup_results_factor_only_ultra_fast(const std::string& path, uint64_t column);

// Date, code and one value per kept row (LegacyColumn has the same three fields).
using ColumnRows = LegacyColumn;

qv::Result<ColumnRows> read_backup_results_single_column_with_filter(const std::string& path, uint64_t column,
                                                                     const backup_reader::RowFilter& filter);
// use_single_thread false: batches of 10000 rows on a private pool; true: one sequential pass.
qv::Result<ColumnRows> read_backup_results_single_column_ultra_fast_v2(const std::string& path, uint64_t column);
qv::Result<ColumnRows> read_backup_results_single_column_sequential(const std::string& path, uint64_t column);

// Date, code and k values per kept row; `legacy` when the file is headerless.
struct RangeRows {
    std::optional<LegacyRange> legacy;
    std::vector<int64_t> dates;
    std::vector<std::string> codes;
    std::vector<double> factors;  // rows x k
    uint64_t k = 0;
};

qv::Result<RangeRows> read_backup_results_columns_range_with_filter(const std::string& path, uint64_t start,
                                                                    uint64_t end, const backup_reader::RowFilter& filter);

}  // namespace qv::backup_store
