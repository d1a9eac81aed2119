// Headerless backup files: blocks of length-prefixed task-result lists, read by a block
// walk that falls back to a resynchronising scan over damaged stretches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_reader.hpp"
#include "common/result.hpp"

namespace qv::backup_store {

// One decoded legacy item, viewing the file bytes.
struct LegacyItem {
    int64_t date = 0;
    std::string_view code;  // valid UTF-8
    int64_t timestamp = 0;
    const uint8_t* facs = nullptr;  // k little-endian floats, possibly unaligned
    uint64_t k = 0;
    float factor(uint64_t j) const;
};

// Encoded size of the list starting at `data` (count, then items) when the whole list
// decodes within `len` bytes, else nullopt. With `visit`, each item is passed on after the
// whole list has been checked.
std::optional<uint64_t> decode_legacy_list(const uint8_t* data, size_t len,
                                           const std::function<void(const LegacyItem&)>* visit = nullptr);

// Block walk, then the 64-byte-step scan from where the walk stopped; `keep` sees every
// item that passes the filter, in file order.
void walk_legacy_file(const uint8_t* data, size_t len, const backup_reader::RowFilter& filter,
                      const std::function<void(const LegacyItem&)>& keep);

// One column per kept row (NaN where a row is shorter).
struct LegacyColumn {
    std::vector<int64_t> dates;
    std::vector<std::string> codes;
    std::vector<double> values;
};

// The rows of a column range: rows that hold at least the first column.
struct LegacyRange {
    std::vector<int64_t> dates;
    std::vector<std::string> codes;
    std::vector<std::vector<double>> factors;
};

qv::Result<backup_reader::LegacyRows> read_legacy_backup_results_with_filter(const std::string& path,
                                                                            const backup_reader::RowFilter& f);
qv::Result<backup_reader::DateCodeSet> read_existing_backup_legacy_with_filter(const std::string& path,
                                                                              const backup_reader::DateSet* dates);
qv::Result<std::vector<double>> read_legacy_backup_results_factor_only_with_filter(
    const std::string& path, uint64_t column, const backup_reader::RowFilter& f);
qv::Result<LegacyColumn> read_legacy_backup_results_single_column_with_filter(const std::string& path,
                                                                             uint64_t column,
                                                                             const backup_reader::RowFilter& f);
qv::Result<LegacyRange> read_legacy_backup_results_columns_range_with_filter(const std::string& path,
                                                                            uint64_t first, uint64_t last,
                                                                            const backup_reader::RowFilter& f);

}  // namespace qv::backup_store
