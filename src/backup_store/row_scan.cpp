#include "backup_store/row_scan.hpp"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "backup_store/format.hpp"
#include "common/pool.hpp"

namespace qv::backup_store {

namespace {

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
    bool fuse = stride > 0 && chunks.size() >= std::max<size_t>(2, threads) && mul_fits(h.record_count, stride, expected);
    RowScan s;
    s.stride_ = stride;
    s.total_ = h.record_count;
    if (fuse) {
        // every frame must state a whole number of rows and the sizes must add up
        uint64_t sum = 0, row = 0;
        for (const auto& c : chunks) {
            unsigned long long cs = ZSTD_getFrameContentSize(file + c.data_offset, c.compressed_size);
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
    if (chunks_.empty()) {
        auto one = [&](size_t p) { fn(p, base_ + first_[p] * stride_, count_[p]); };
        if (arena && parts() > 1) arena->parallel_for(0, parts(), one);
        else for (size_t p = 0; p < parts(); ++p) one(p);
        return qv::ok();
    }
    std::atomic<bool> failed{false};
    auto one = [&](size_t p) {
        if (failed.load(std::memory_order_relaxed)) return;
        // one scratch buffer per thread, reused across the chunks it decodes
        thread_local std::unique_ptr<uint8_t[]> scratch;
        thread_local size_t scratch_size = 0;
        size_t need = static_cast<size_t>(count_[p] * stride_);
        if (scratch_size < need) {
            scratch.reset(new uint8_t[need]);
            scratch_size = need;
        }
        const auto& c = chunks_[p];
        std::string e = decompress_frame_exact(file_ + c.data_offset, c.compressed_size, scratch.get(), need);
        if (!e.empty()) {
            failed = true;
            return;
        }
        fn(p, scratch.get(), count_[p]);
    };
    if (arena) arena->parallel_for(0, parts(), one);
    else for (size_t p = 0; p < parts(); ++p) one(p);
    if (!failed) return qv::ok();
    // the sequential decompression names the first failing chunk, as readers report it
    auto again = decompress_all_chunks_v4(file_, file_len_, nullptr);
    if (!again.ok()) return std::move(again).error();
    return qv::value_error("zstd 解压失败: chunk changed while it was read");
}

}  // namespace qv::backup_store
