// Hash joins of two float64 tables on key columns, keys compared by bit pattern.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/views.hpp"
#include "pandas_ext/hash_join.hpp"

namespace qv::pandas_ext {

// Join key of a row: the 64-bit patterns of its key cells, so NaN matches the same NaN and 0.0
// never matches -0.0.
class NumericKeys {
public:
    NumericKeys(qv::View2<double> data, const std::vector<size_t>& cols);
    size_t rows() const { return rows_; }
    uint64_t hash(size_t row) const { return hashes_[row]; }
    bool equal(size_t row, const NumericKeys& other, size_t other_row) const;
    // One key column hashes bijectively, so equal hashes are equal keys.
    bool hash_is_key() const { return width_ == 1; }

private:
    size_t rows_;
    size_t width_;
    std::vector<uint64_t> bits_;  // rows × width, row-major
    std::vector<uint64_t> hashes_;
};

struct MergeResult {
    JoinHow how;
    JoinPairs pairs;
};

// Validates the key lists and `how` (in that order, with the fixed messages) and joins.
Result<MergeResult> fast_merge(qv::View2<double> left, qv::View2<double> right,
                               const std::vector<uint64_t>& left_keys,
                               const std::vector<uint64_t>& right_keys, std::string_view how);

// Inner join for fast_inner_join_dataframes: key lists of different lengths match nothing; a key
// column outside a table that has rows is a Value error (right table checked first).
Result<JoinPairs> inner_join_frames(qv::View2<double> left, qv::View2<double> right,
                                    const std::vector<uint64_t>& left_keys,
                                    const std::vector<uint64_t>& right_keys);

// Right-table columns kept in a merged row of fast_inner_join_dataframes: those not used as keys,
// ascending.
std::vector<size_t> right_columns_without_keys(size_t right_cols,
                                               const std::vector<uint64_t>& right_keys);

}  // namespace qv::pandas_ext
