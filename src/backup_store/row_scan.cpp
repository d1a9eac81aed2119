/*
 * Plans and runs the row-order passes declared in row_scan.hpp: a factory fixes the parts (first
 * row and row count of each), and run hands each part's rows to a callback, in parallel when an
 * arena is given. For version 4 the parts are either one per zstd chunk, decompressed into reused
 * scratch buffers inside run, or slices of a body decompressed up front and held by a shared
 * pointer, so copies of the scan keep it alive. Checksum and decompression failures are gathered
 * across threads and reported as the earliest bad row or as the sequential decompressor's error.
 */
#include "backup_store/row_scan.hpp"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "backup_store/row_source.hpp"

#include "backup_store/format.hpp"
#include "common/pool.hpp"

namespace qv::backup_store {

namespace {

// Slices are max(min_slice, count / threads) rows, with the last slice taking the remainder. For
// example, count 1000, threads 4 and min_slice 64 give four parts of 250, while count 100 gives
// parts of 64 and 36. A count of 0 plans no parts.
void plan_slices(uint64_t count, size_t threads, uint64_t min_slice, std::vector<uint64_t>& first,
                 std::vector<uint64_t>& cnt)
{
    // threads 0: slices of exactly min_slice rows
    uint64_t slice = threads == 0 ? std::max<uint64_t>(1, min_slice)
                                  : std::max<uint64_t>(min_slice, count / threads);
    for (uint64_t s = 0; s < count; s += slice) {
        first.push_back(s);
        cnt.push_back(std::min(slice, count - s));
    }
}

}  // namespace

RowScan RowScan::in_memory(const uint8_t* base, uint64_t count, uint64_t stride, size_t threads, uint64_t min_slice)
{
    RowScan s;
    s.base_ = base;
    s.stride_ = stride;
    s.total_ = count;
    plan_slices(count, threads, min_slice, s.first_, s.count_);
    return s;
}

qv::Result<RowScan> RowScan::version4(const uint8_t* file, size_t len, uint64_t stride, size_t threads,
                                      qv::pool::Arena* arena, uint64_t min_slice)
{
    Header h = Header::parse(file);
    QV_ASSIGN_OR_RETURN(std::vector<ChunkRef> chunks, walk_chunks(file, len, h.chunk_count));
    uint64_t expected = 0;
    // Fusing needs a nonzero stride, at least max(2, threads) chunks and a row total whose byte
    // size fits 64 bits; `expected` receives that byte size.
    bool fuse = stride > 0 && chunks.size() >= std::max<size_t>(2, threads) && mul_fits(h.record_count, stride, expected);
    RowScan s;
    s.stride_ = stride;
    s.total_ = h.record_count;
    if (fuse) {
        // every frame must state a whole number of rows and the sizes must add up
        uint64_t sum = 0, row = 0;
        for (const auto& c : chunks) {
            unsigned long long cs = ZSTD_getFrameContentSize(file + c.data_offset, c.compressed_size);
            // Content sizes come from the zstd frame headers. For example, stride 44 with frames
            // of 440 and 880 bytes gives parts at rows 0 and 10 holding 10 and 20 rows, fused only
            // if 1320 equals record_count times 44.
            if (cs == ZSTD_CONTENTSIZE_UNKNOWN || cs == ZSTD_CONTENTSIZE_ERROR || cs % stride != 0) {
                fuse = false;
                break;
            }
            s.first_.push_back(row);
            s.count_.push_back(cs / stride);
            row += cs / stride;
            sum += cs;
        }
        if (fuse && sum != expected) fuse = false;
    }
    if (fuse) {
        s.file_ = file;
        s.file_len_ = len;
        s.chunks_ = std::move(chunks);
        return s;
    }
    // A rejected fuse may have left partial plans, so both vectors start over before the
    // decompressed body is sliced.
    s.first_.clear();
    s.count_.clear();
    QV_ASSIGN_OR_RETURN(V4Rows body, decompress_all_chunks_v4(file, len, arena));
    s.body_ = std::make_shared<V4Rows>(std::move(body));
    s.base_ = s.body_->rows.data();
    plan_slices(s.total_, threads, min_slice, s.first_, s.count_);
    return s;
}

qv::Status RowScan::run(qv::pool::Arena* arena, const PartFn& fn) const
{
    // first failing record by file order, so the report does not depend on scheduling
    std::atomic<uint64_t> bad_row{UINT64_MAX};
    std::atomic<bool> failed{false};
    auto checked = [&](size_t p, const uint8_t* rows) {
        if (!verify_) return true;
        uint64_t k = count_[p];
        // first_bad_v3_row returns k when every row matches; the CAS loop lowers bad_row to the
        // smallest failing index any thread has seen.
        uint64_t i = first_bad_v3_row(rows, k, stride_, verify_n_);
        if (i == k) return true;
        uint64_t at = first_[p] + i, cur = bad_row.load();
        while (at < cur && !bad_row.compare_exchange_weak(cur, at)) {
        }
        return false;
    };
    auto bad_status = [&]() -> qv::Status {
        uint64_t at = bad_row.load();
        const uint8_t* row = nullptr;
        std::vector<uint8_t> copy;
        if (chunks_.empty()) {
            row = base_ + at * stride_;
        } else {
            // decompress the chunk again to quote the row's sums
            size_t p = 0;
            while (p + 1 < parts() && first_[p + 1] <= at) ++p;
            // The part holding `at` is found by scanning first_, and its chunk is decompressed
            // again into a local copy because the scratch buffers are released by now.
            copy.resize(static_cast<size_t>(count_[p] * stride_));
            const auto& c = chunks_[p];
            decompress_frame_exact(file_ + c.data_offset, c.compressed_size, copy.data(), copy.size());
            row = copy.data() + (at - first_[p]) * stride_;
        }
        // fill2 fills the record index and the stored checksum; the third placeholder then
        // receives the recomputed checksum.
        std::string m = fill2(checksum_message_, at, v3_stored_checksum(row, verify_n_));
        size_t q = m.find("{}");
        if (q != std::string::npos) m.replace(q, 2, std::to_string(v3_checksum(row, verify_n_)));
        return qv::value_error(m);
    };

    if (chunks_.empty()) {
        auto one = [&](size_t p) {
            const uint8_t* rows = base_ + first_[p] * stride_;
            if (!checked(p, rows)) {
                failed = true;
                return;
            }
            // Parts after a failure still run the check so the earliest bad row is found, but they
            // no longer reach fn.
            if (!failed.load(std::memory_order_relaxed)) fn(p, rows, count_[p]);
        };
        if (arena && parts() > 1) arena->parallel_for(0, parts(), one);
        else for (size_t p = 0; p < parts(); ++p) one(p);
        if (bad_row.load() != UINT64_MAX) return bad_status();
        return qv::ok();
    }

    // Scratch buffers for decompressed chunks, shared by the threads of this call and
    // released when it returns.
    std::mutex pool_mutex;
    std::vector<std::vector<uint8_t>> spare;
    std::atomic<bool> frame_failed{false};
    auto one = [&](size_t p) {
        // after a bad row the other chunks are still checked, so the earliest bad row is named
        if (frame_failed.load(std::memory_order_relaxed)) return;
        std::vector<uint8_t> scratch;
        {
            std::lock_guard<std::mutex> g(pool_mutex);
            // Buffers are reused across the parts of this call and only ever grow, so a reused
            // buffer may be larger than need.
            if (!spare.empty()) {
                scratch = std::move(spare.back());
                spare.pop_back();
            }
        }
        size_t need = static_cast<size_t>(count_[p] * stride_);
        if (scratch.size() < need) {
            try {
                scratch.resize(need);
            } catch (const std::bad_alloc&) {
                // An allocation failure is treated as a frame failure, so it is reported through
                // the sequential decompression below.
                frame_failed = failed = true;
                return;
            }
        }
        const auto& c = chunks_[p];
        std::string e = decompress_frame_exact(file_ + c.data_offset, c.compressed_size, scratch.data(), need);
        if (!e.empty()) {
            frame_failed = failed = true;
        } else if (!checked(p, scratch.data())) {
            failed = true;
        } else if (!failed.load(std::memory_order_relaxed)) {
            fn(p, scratch.data(), count_[p]);
        }
        std::lock_guard<std::mutex> g(pool_mutex);
        spare.push_back(std::move(scratch));
    };
    if (arena) arena->parallel_for(0, parts(), one);
    else for (size_t p = 0; p < parts(); ++p) one(p);
    spare.clear();
    // Without a frame failure the only remaining cause is a checksum mismatch.
    if (!failed) return qv::ok();
    if (!frame_failed) return bad_status();
    // the sequential decompression names the first failing chunk, as readers report it
    auto again = decompress_all_chunks_v4(file_, file_len_, nullptr);
    if (!again.ok()) return std::move(again).error();
    return qv::value_error("zstd 解压失败: chunk changed while it was read");
}

}  // namespace qv::backup_store
