// Hash join shared by the numeric and the mixed-type table joins: build a key index over one
// table, probe it with the other, emit pairs of row numbers in probe order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/pool.hpp"
#include "common/result.hpp"

namespace qv::pandas_ext {

enum class JoinHow { Inner, Left, Right, Outer };

inline std::optional<JoinHow> parse_join_how(std::string_view how) {
    if (how == "inner") return JoinHow::Inner;
    if (how == "left") return JoinHow::Left;
    if (how == "right") return JoinHow::Right;
    if (how == "outer") return JoinHow::Outer;
    return std::nullopt;
}

inline constexpr const char* kKeyCountMismatch = "左表和右表的连接键数量必须相同";
inline constexpr const char* kLeftKeyOutOfRange = "左表连接键索引超出范围";
inline constexpr const char* kRightKeyOutOfRange = "右表连接键索引超出范围";
inline constexpr const char* kUnsupportedHow = "不支持的连接类型: ";

// A missing side of an output row (None in Python).
inline constexpr int64_t kNoRow = -1;

// One entry per output row. For "right" the first list holds right-table rows.
struct JoinPairs {
    std::vector<int64_t> first;
    std::vector<int64_t> second;
};

// A bijection of 64-bit words (the finaliser of MurmurHash3): distinct keys keep distinct hashes.
inline uint64_t hash_bijective(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

inline uint64_t hash_mix(uint64_t h, uint64_t v) {
    // Multiply-xorshift mixing; any hash consistent with key equality serves.
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    return h;
}

// The key index of one table: distinct join keys as groups, each with its rows in ascending order.
//   KeyTable: size_t rows() const; uint64_t hash(size_t row) const;
//             bool equal(size_t row, const KeyTable& other, size_t other_row) const;
//             bool hash_is_key() const  (true when equal hashes mean equal keys)
template <class KeyTable>
class KeyIndex {
public:
    explicit KeyIndex(const KeyTable& table) : table_(table), exact_(table.hash_is_key()) {
        const size_t n = table.rows();
        if (n >= std::numeric_limits<uint32_t>::max()) {
            throw std::length_error("join table has too many rows");
        }
        size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        mask_ = cap - 1;
        slots_.assign(cap, Slot{0, kEmpty});
        std::vector<uint32_t> row_group(n);
        for (size_t r = 0; r < n; ++r) {
            const uint64_t h = table.hash(r);
            size_t i = size_t(h) & mask_;
            while (true) {
                Slot& s = slots_[i];
                if (s.group == kEmpty) {
                    s = Slot{h, uint32_t(group_rep_.size())};
                    row_group[r] = s.group;
                    group_rep_.push_back(uint32_t(r));
                    break;
                }
                if (s.hash == h && (exact_ || table.equal(group_rep_[s.group], table, r))) {
                    row_group[r] = s.group;
                    break;
                }
                i = (i + 1) & mask_;
            }
        }
        // Rows grouped by key, ascending within each group.
        offsets_.assign(group_rep_.size() + 1, 0);
        for (size_t r = 0; r < n; ++r) ++offsets_[row_group[r] + 1];
        for (size_t g = 0; g < group_rep_.size(); ++g) offsets_[g + 1] += offsets_[g];
        rows_.resize(n);
        std::vector<uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
        for (size_t r = 0; r < n; ++r) rows_[fill[row_group[r]]++] = uint32_t(r);
    }

    size_t groups() const { return group_rep_.size(); }

    // Group of the probe table's row, if its key is present.
    std::optional<size_t> find(const KeyTable& probe, size_t row) const {
        const bool exact = exact_ && probe.hash_is_key();
        const uint64_t h = probe.hash(row);
        size_t i = size_t(h) & mask_;
        while (true) {
            const Slot& s = slots_[i];
            if (s.group == kEmpty) return std::nullopt;
            if (s.hash == h && (exact || table_.equal(group_rep_[s.group], probe, row))) {
                return size_t(s.group);
            }
            i = (i + 1) & mask_;
        }
    }

    const uint32_t* group_begin(size_t g) const { return rows_.data() + offsets_[g]; }
    const uint32_t* group_end(size_t g) const { return rows_.data() + offsets_[g + 1]; }

private:
    static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    // The hash sits in the slot: a probe usually settles with one memory access.
    struct Slot {
        uint64_t hash;
        uint32_t group;
    };
    const KeyTable& table_;
    bool exact_;
    size_t mask_ = 0;
    std::vector<Slot> slots_;
    std::vector<uint32_t> group_rep_;
    std::vector<uint32_t> offsets_;
    std::vector<uint32_t> rows_;
};

// Probe rows in ascending order, each followed by all its build matches in ascending order (or one
// unmatched entry when keep_unmatched_probe); with append_unmatched_build, the build rows whose key
// was never probed follow, grouped by key in order of first appearance.
// A join larger than max_rows (duplicate keys multiply) is a Memory error before anything is
// built for it.
template <class KeyTable>
Result<JoinPairs> hash_join(const KeyTable& build, const KeyTable& probe, bool keep_unmatched_probe,
                            bool append_unmatched_build,
                            size_t max_rows = std::numeric_limits<size_t>::max()) {
    const KeyIndex<KeyTable> index(build);
    const size_t np = probe.rows();
    std::vector<uint32_t> probe_group(np);
    constexpr uint32_t kMissing = std::numeric_limits<uint32_t>::max();
    // Look-ups are independent and mostly cache misses: large probes run in parallel blocks.
    constexpr size_t kProbeBlock = size_t(1) << 14;
    auto look_up = [&](size_t b) {
        for (size_t p = b * kProbeBlock; p < std::min(np, (b + 1) * kProbeBlock); ++p) {
            const auto g = index.find(probe, p);
            probe_group[p] = g ? uint32_t(*g) : kMissing;
        }
    };
    const size_t blocks = (np + kProbeBlock - 1) / kProbeBlock;
    if (blocks > 1) pool::shared_arena().parallel_for(0, blocks, look_up);
    else if (blocks == 1) look_up(0);
    std::vector<char> found(index.groups(), 0);
    size_t total = 0;
    for (size_t p = 0; p < np; ++p) {
        const uint32_t g = probe_group[p];
        if (g != kMissing) {
            found[g] = 1;
            total += size_t(index.group_end(g) - index.group_begin(g));
        } else if (keep_unmatched_probe) {
            ++total;
        }
    }
    if (append_unmatched_build) {
        for (size_t g = 0; g < index.groups(); ++g) {
            if (!found[g]) total += size_t(index.group_end(g) - index.group_begin(g));
        }
    }
    if (total > max_rows) {
        return qv::memory_error("连接结果过大: " + std::to_string(total) + " 行，超出可用内存");
    }
    JoinPairs out;
    out.first.reserve(total);
    out.second.reserve(total);
    for (size_t p = 0; p < np; ++p) {
        const uint32_t g = probe_group[p];
        if (g == kMissing) {
            if (keep_unmatched_probe) {
                out.first.push_back(int64_t(p));
                out.second.push_back(kNoRow);
            }
            continue;
        }
        for (const uint32_t* b = index.group_begin(g); b != index.group_end(g); ++b) {
            out.first.push_back(int64_t(p));
            out.second.push_back(int64_t(*b));
        }
    }
    if (append_unmatched_build) {
        for (size_t g = 0; g < index.groups(); ++g) {
            if (found[g]) continue;
            for (const uint32_t* b = index.group_begin(g); b != index.group_end(g); ++b) {
                out.first.push_back(kNoRow);
                out.second.push_back(int64_t(*b));
            }
        }
    }
    return out;
}

// Runs one of the four join kinds on a left and a right key table. For Right the left table is the
// build side and the first list holds right rows.
template <class KeyTable>
Result<JoinPairs> join_tables(const KeyTable& left, const KeyTable& right, JoinHow how,
                              size_t max_rows = std::numeric_limits<size_t>::max()) {
    switch (how) {
        case JoinHow::Inner: return hash_join(right, left, false, false, max_rows);
        case JoinHow::Left: return hash_join(right, left, true, false, max_rows);
        case JoinHow::Right: return hash_join(left, right, true, false, max_rows);
        case JoinHow::Outer: return hash_join(right, left, true, true, max_rows);
    }
    return JoinPairs{};
}

// Output rows that fit in the machine's memory when each costs about bytes_per_row.
size_t join_row_budget(size_t bytes_per_row);

}  // namespace qv::pandas_ext
