// Key values of the mixed-type join: text, float, integer or timestamp. Values of different kinds
// never match; floats match by bit pattern.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "pandas_ext/hash_join.hpp"

namespace qv::pandas_ext {

struct MergeKey {
    enum class Kind : uint8_t { Text, Float, Integer, Timestamp };
    Kind kind = Kind::Integer;
    int64_t number = 0;  // float bits, integer value or timestamp nanoseconds
    std::string text;

    static MergeKey from_text(std::string s) { return {Kind::Text, 0, std::move(s)}; }
    static MergeKey from_float(double v) { return {Kind::Float, std::bit_cast<int64_t>(v), {}}; }
    static MergeKey from_integer(int64_t v) { return {Kind::Integer, v, {}}; }
    static MergeKey from_timestamp(int64_t ns) { return {Kind::Timestamp, ns, {}}; }

    bool operator==(const MergeKey& o) const {
        return kind == o.kind && number == o.number && (kind != Kind::Text || text == o.text);
    }
    uint64_t hash() const;
};

// Join keys of a table: `width` key values per row, row-major.
class MixedKeys {
public:
    MixedKeys(std::vector<MergeKey> keys, size_t rows, size_t width);
    size_t rows() const { return rows_; }
    uint64_t hash(size_t row) const { return hashes_[row]; }
    bool equal(size_t row, const MixedKeys& other, size_t other_row) const;
    bool hash_is_key() const { return false; }

private:
    std::vector<MergeKey> keys_;
    size_t rows_;
    size_t width_;
    std::vector<uint64_t> hashes_;
};

}  // namespace qv::pandas_ext
