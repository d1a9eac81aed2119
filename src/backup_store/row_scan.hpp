// Parallel passes over the rows of a versioned backup file, in row order.
//
// Rows are cut into parts: slices of the mapping for versions 1 to 3; for version 4 the
// chunks themselves when there are enough of them, each decompressed by the thread that
// decodes it (no buffer for the whole body), else slices of the decompressed body.
// Part p covers rows first(p) .. first(p) + count(p) - 1, so a caller that keeps one
// output per part and joins them in part order keeps file order whatever the threads do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "backup_store/chunks.hpp"
#include "backup_store/open.hpp"
#include "common/result.hpp"

namespace qv::pool { class Arena; }

namespace qv::backup_store {

class RowScan {
public:
    using PartFn = std::function<void(size_t part, const uint8_t* rows, uint64_t count)>;

    // `base`/`count`/`stride`: rows that lie in memory (versions 1-3, already bounds-checked).
    static RowScan in_memory(const uint8_t* base, uint64_t count, uint64_t stride, size_t threads,
                             uint64_t min_slice = 64);
    // A version-4 file: walks the chunks (their errors come back here) and plans the parts.
    // `stride` must be the header's record size; the total is checked as the chunks decode.
    static qv::Result<RowScan> version4(const uint8_t* file, size_t len, uint64_t stride, size_t threads,
                                        qv::pool::Arena* arena, uint64_t min_slice = 64);

    size_t parts() const { return first_.size(); }
    uint64_t first(size_t p) const { return first_[p]; }
    uint64_t count(size_t p) const { return count_[p]; }
    uint64_t rows() const { return total_; }

    // Rows of the version-3 layout carry a checksum over n factors: check every row before
    // it is handed on. A mismatch ends the pass with `message` filled with the first bad
    // record's index, its stored and its recomputed checksum.
    void verify_checksums(uint64_t n, const char* message)
    {
        verify_ = true;
        verify_n_ = n;
        checksum_message_ = message;
    }

    // Calls fn for every part, in parallel on `arena` (or inline). A chunk that fails to
    // decompress ends the pass with the error a one-by-one decompression reports. Scratch
    // memory for decompressed chunks lives only for the call.
    qv::Status run(qv::pool::Arena* arena, const PartFn& fn) const;

private:
    const uint8_t* base_ = nullptr;  // rows in memory (versions 1-3 or a decompressed body)
    uint64_t stride_ = 0;
    uint64_t total_ = 0;
    std::vector<uint64_t> first_, count_;
    // fused version 4: one part per chunk
    const uint8_t* file_ = nullptr;
    size_t file_len_ = 0;
    std::vector<ChunkRef> chunks_;
    std::shared_ptr<V4Rows> body_;  // unfused version 4
    bool verify_ = false;
    uint64_t verify_n_ = 0;
    const char* checksum_message_ = nullptr;
};

}  // namespace qv::backup_store
