/*
 * Builds NumericKeys from chosen float64 columns and runs the shared hash join for fast_merge and
 * inner_join_frames, capping the output at a row budget derived from available memory. Each key
 * table copies its key cells' bit patterns into one row-major array and computes one hash per row
 * up front; equal then compares those patterns word by word. Key lists and the join kind are
 * validated before any key table is built, so bad arguments fail without allocating.
 */
#include "pandas_ext/merge.hpp"

#include "pandas_ext/memory_budget.hpp"


#include <bit>
#include <algorithm>
#include <limits>
#include <string>

namespace qv::pandas_ext {

NumericKeys::NumericKeys(qv::View2<double> data, const std::vector<size_t>& cols)
    : rows_(data.rows), width_(cols.size()) {
    bits_.resize(rows_ * width_);
    hashes_.resize(rows_);
    for (size_t r = 0; r < rows_; ++r) {
        // Seeding with the width makes key tables of different widths hash differently from the
        // start.
        uint64_t h = 0x243f6a8885a308d3ull ^ width_;
        uint64_t* dst = bits_.data() + r * width_;
        for (size_t k = 0; k < width_; ++k) {
            dst[k] = std::bit_cast<uint64_t>(data(r, cols[k]));
            h = hash_mix(h, dst[k]);
        }
        // With one key column the mixed hash is replaced by the bijective hash of the single
        // pattern, which is what lets hash_is_key return true and the index skip equal.
        hashes_[r] = width_ == 1 ? hash_bijective(dst[0]) : h;
    }
}

bool NumericKeys::equal(size_t row, const NumericKeys& other, size_t other_row) const {
    // Widths differ only when the two key lists differ in length; then no pair of rows matches.
    if (width_ != other.width_) return false;
    const uint64_t* a = bits_.data() + row * width_;
    const uint64_t* b = other.bits_.data() + other_row * width_;
    for (size_t k = 0; k < width_; ++k) {
        if (a[k] != b[k]) return false;
    }
    return true;
}

size_t join_row_budget(size_t bytes_per_row) {
    const uint64_t avail = qv::available_memory();
    // The maximum means no source could be read; passing it through leaves the join unbounded
    // instead of dividing the sentinel.
    if (avail == std::numeric_limits<uint64_t>::max()) return std::numeric_limits<size_t>::max();
    // Clamping to 1 avoids dividing by zero. Example: 8 GiB available and 234 bytes per row give a
    // budget of 36709121 rows.
    return size_t(avail / std::max<size_t>(bytes_per_row, 1));
}

namespace {

// A merged row costs its Python list, one float object per value and two row numbers.
size_t python_row_bytes(size_t values) { return 170 + 32 * values; }

bool keys_in_range(const std::vector<uint64_t>& keys, size_t cols) {
    for (uint64_t k : keys) {
        if (k >= cols) return false;
    }
    return true;
}

std::vector<size_t> as_columns(const std::vector<uint64_t>& keys) {
    return std::vector<size_t>(keys.begin(), keys.end());
}

}  // namespace

Result<MergeResult> fast_merge(qv::View2<double> left, qv::View2<double> right,
                               const std::vector<uint64_t>& left_keys,
                               const std::vector<uint64_t>& right_keys, std::string_view how) {
    // An unknown how is reported only after both key lists pass their checks.
    if (left_keys.size() != right_keys.size()) return qv::value_error(kKeyCountMismatch);
    if (!keys_in_range(left_keys, left.cols)) return qv::value_error(kLeftKeyOutOfRange);
    if (!keys_in_range(right_keys, right.cols)) return qv::value_error(kRightKeyOutOfRange);
    const auto kind = parse_join_how(how);
    if (!kind) return qv::value_error(kUnsupportedHow + std::string(how));
    const NumericKeys lk(left, as_columns(left_keys));
    const NumericKeys rk(right, as_columns(right_keys));
    // Each output row is priced over all columns of both tables, e.g. 3 + 4 columns cost 170 + 32
    // × 7 = 394 bytes.
    auto pairs = join_tables(lk, rk, *kind, join_row_budget(python_row_bytes(left.cols + right.cols)));
    // A join over budget passes on hash_join's Memory error unchanged.
    if (!pairs) return std::move(pairs).error();
    return MergeResult{*kind, std::move(*pairs)};
}

Result<JoinPairs> inner_join_frames(qv::View2<double> left, qv::View2<double> right,
                                    const std::vector<uint64_t>& left_keys,
                                    const std::vector<uint64_t>& right_keys) {
    // Only keyed rows read key cells: a table without rows accepts any key list.
    if (right.rows > 0 && !keys_in_range(right_keys, right.cols)) {
        return qv::value_error(kRightKeyOutOfRange);
    }
    if (left.rows > 0 && !keys_in_range(left_keys, left.cols)) {
        return qv::value_error(kLeftKeyOutOfRange);
    }
    // Checked after the range checks, so an out-of-range key still wins over a count mismatch, and
    // mismatched counts give an empty result, not an error.
    if (left_keys.size() != right_keys.size()) return JoinPairs{};
    const NumericKeys lk(left, as_columns(left_keys));
    const NumericKeys rk(right, as_columns(right_keys));
    return join_tables(lk, rk, JoinHow::Inner,
                       join_row_budget(python_row_bytes(left.cols + right.cols)));
}

std::vector<size_t> right_columns_without_keys(size_t right_cols,
                                               const std::vector<uint64_t>& right_keys) {
    // Out-of-range keys are ignored here and a repeated key marks its column once: 4 columns with
    // keys {1, 3} keep {0, 2}.
    std::vector<char> is_key(right_cols, 0);
    for (uint64_t k : right_keys) {
        if (k < right_cols) is_key[size_t(k)] = 1;
    }
    std::vector<size_t> kept;
    for (size_t c = 0; c < right_cols; ++c) {
        if (!is_key[c]) kept.push_back(c);
    }
    return kept;
}

}  // namespace qv::pandas_ext
