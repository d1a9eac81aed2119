// Backup result store: task-result rows, the on-disk layouts and the readers the
// runners and the factor pipeline call. Plain C++; no Python object is touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qv::backup_reader {

// One result row of a (date, code) task.
struct TaskResult {
    int64_t date = 0;          // yyyymmdd
    std::string code;          // UTF-8; versions 3 and 4 store at most 15 bytes
    int64_t timestamp = 0;     // milliseconds since the Unix epoch
    std::vector<float> facs;   // factor values in column order
};

// Hash that also accepts string_view, so code filters look up row codes without a copy.
struct CodeHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using DateSet = std::unordered_set<int64_t>;
using CodeSet = std::unordered_set<std::string, CodeHash, std::equal_to<>>;

using DateCode = std::pair<int64_t, std::string>;
struct DateCodeHash {
    size_t operator()(const DateCode& k) const noexcept
    {
        size_t h = std::hash<int64_t>{}(k.first);
        return h ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
using DateCodeSet = std::unordered_set<DateCode, DateCodeHash>;

// Borrowed filters: a null pointer passes every row, an empty set passes none.
// The date is tested before the code.
struct RowFilter {
    const DateSet* dates = nullptr;
    const CodeSet* codes = nullptr;

    bool pass_date(int64_t d) const { return dates == nullptr || dates->count(d) != 0; }
    bool pass_code(std::string_view c) const { return codes == nullptr || codes->find(c) != codes->end(); }
};

// Leaves elements uninitialised on resize: large result buffers are then first touched
// by the threads that fill them, instead of being zeroed on one thread beforehand.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using DoubleBuffer = std::vector<double, DefaultInitAllocator<double>>;

// The float64 matrix of a versioned file: one row per kept record, columns
// date, code as a number (NaN when the code is not numeric), timestamp, n factors.
struct ResultMatrix {
    size_t rows = 0;
    size_t cols = 0;
    DoubleBuffer values;  // row-major rows x cols
};

// Kept rows of a headerless (legacy) file, in file order. Rows keep their own
// factor counts; `factors` holds every row's values back to back.
struct LegacyRows {
    std::vector<int64_t> dates;
    std::vector<std::string> codes;
    std::vector<int64_t> timestamps;
    std::vector<uint64_t> factor_counts;  // per row
    std::vector<float> factors;
    size_t size() const { return dates.size(); }
};

// What read_backup_results_with_filter found.
struct BackupResults {
    enum class Kind { Missing, Matrix, Legacy };
    Kind kind = Kind::Missing;  // Missing: the path has no readable metadata (Python: None)
    ResultMatrix matrix;        // Kind::Matrix
    LegacyRows legacy;          // Kind::Legacy (Python: dict of date, code, timestamp, factors)
};

// The (date, code) pairs a backup file already holds (dates filtered when given).
// A missing file gives the empty set.
qv::Result<DateCodeSet> read_existing_backup_with_filter(const std::string& backup_file,
                                                         const DateSet* date_filter = nullptr);

// Every kept row of a backup file. Decoding runs on the shared pool.
// Errors carry the kind the Python side raises (IO or Value).
qv::Result<BackupResults> read_backup_results_with_filter(const std::string& backup_file,
                                                          const DateSet* date_filter = nullptr,
                                                          const CodeSet* code_filter = nullptr);

}  // namespace qv::backup_reader
