/*
 * Handles zstd for version-4 backup files. walk_chunks locates the chunks that follow the file
 * header; each is two 32-bit words, the first its compressed length, followed by that many bytes.
 * compress_frame writes one checksummed frame. decompress_all_chunks_v4 joins every chunk into one
 * buffer of record_count × record_size bytes. When all frames declare their sizes, the chunks
 * decompress in parallel straight to their offsets; otherwise they stream one after another. Every
 * size disagreement is reported with the true total, which is counted by streaming into scratch
 * without allocating it.
 */
#include "backup_store/chunks.hpp"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "backup_store/format.hpp"
#include "common/alloc.hpp"
#include "common/pool.hpp"

namespace qv::backup_store {

namespace {

std::string fmt_decompress_error(const std::string& text) { return "zstd 解压失败: " + text; }

struct DctxDeleter {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Content size of a frame by actually decompressing it in pieces (for frames whose
// header does not say, or to count the true size of a mismatching body).
bool stream_count(ZSTD_DCtx* dctx, const uint8_t* src, size_t len, uint64_t& total, std::string& err)
{
    // The context is reused across chunks and frames, so each count starts a fresh session.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    // The output only counts bytes and is overwritten on each pass.
    std::vector<uint8_t> scratch(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{src, len, 0};
    size_t ret = 1;
    while (true) {
        ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
        ret = ZSTD_decompressStream(dctx, &out, &in);
        if (ZSTD_isError(ret)) {
            err = ZSTD_getErrorName(ret);
            return false;
        }
        total += out.pos;
        if (ret == 0) break;  // frame complete
        // With all input consumed and room left in the output, the decoder cannot progress, so the
        // frame was cut short.
        if (in.pos == in.size && out.pos < out.size) {
            err = "truncated zstd frame";
            return false;
        }
    }
    // Each extra frame is counted by recursion, adding to the same `total`.
    if (in.pos != in.size) {
        // bytes after the first frame: decode them as further frames, like a one-shot decoder
        return stream_count(dctx, src + in.pos, len - in.pos, total, err);
    }
    return true;
}

// Decompresses into dst[0..cap) by streaming; returns bytes written or sets err.
bool stream_into(ZSTD_DCtx* dctx, const uint8_t* src, size_t len, uint8_t* dst, size_t cap, size_t& written,
                 bool& overflow, std::string& err)
{
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    ZSTD_inBuffer in{src, len, 0};
    written = 0;
    overflow = false;
    while (in.pos < in.size) {
        ZSTD_outBuffer out{dst + written, cap - written, 0};
        size_t ret = ZSTD_decompressStream(dctx, &out, &in);
        if (ZSTD_isError(ret)) {
            err = ZSTD_getErrorName(ret);
            return false;
        }
        written += out.pos;
        // A frame ended. Further input is decoded as another frame after a session reset.
        if (ret == 0) {
            if (in.pos < in.size) {
                ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
                continue;
            }
            return true;
        }
        // Reports success with `overflow` set, so the caller can count the real size and return a
        // mismatch.
        if (written == cap) {
            // the output is full but the frame wants more: the body is larger than counted
            overflow = true;
            return true;
        }
        if (in.pos == in.size) {
            err = "truncated zstd frame";
            return false;
        }
    }
    // Empty input never enters the loop and is refused here.
    if (len == 0) {
        err = "empty zstd frame";
        return false;
    }
    return true;
}

}  // namespace

qv::Result<std::vector<ChunkRef>> walk_chunks(const uint8_t* file, size_t len, uint32_t chunk_count)
{
    std::vector<ChunkRef> chunks;
    // each chunk takes at least 8 bytes, so a count the file cannot hold is refused before reserving
    chunks.reserve(std::min<uint64_t>(chunk_count, len / kChunkHeaderSize + 1));
    // Chunks start right after the file header and follow each other without gaps.
    uint64_t p = kHeaderSize;
    for (uint32_t i = 0; i < chunk_count; ++i) {
        if (p + kChunkHeaderSize > len)
            return qv::value_error("chunk 头部越界: offset=" + std::to_string(p) + ", len=" + std::to_string(len));
        uint32_t c = load<uint32_t>(file + p);
        uint32_t k = load<uint32_t>(file + p + 4);
        uint64_t d = p + kChunkHeaderSize;
        // `d + c` is computed in 64 bits, so a large compressed size cannot wrap past `len`.
        if (d + c > len)
            return qv::value_error("chunk 数据越界: offset=" + std::to_string(d) + ", compressed_size=" +
                                   std::to_string(c) + ", len=" + std::to_string(len));
        chunks.push_back({d, c, k});
        p = d + c;
    }
    return chunks;
}

std::string decompress_frame_exact(const uint8_t* src, size_t src_len, uint8_t* dst, size_t expected,
                                   uint64_t* actual)
{
    // Decodes into exactly `expected` bytes. A larger frame fails with dstSize_tooSmall, and its
    // real size is then streamed into `*actual`, or 0 if that stream fails.
    size_t r = ZSTD_decompress(dst, expected, src, src_len);
    if (ZSTD_isError(r)) {
        if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall && actual) {
            std::unique_ptr<ZSTD_DCtx, DctxDeleter> d(ZSTD_createDCtx());
            uint64_t total = 0;
            std::string err;
            *actual = d && stream_count(d.get(), src, src_len, total, err) ? total : 0;
        }
        return ZSTD_getErrorName(r);
    }
    // A frame smaller than expected also fails, and an empty string means success.
    if (r != expected) {
        if (actual) *actual = r;
        return "decompressed size differs";
    }
    return {};
}

qv::Result<std::vector<uint8_t>> compress_frame(const uint8_t* src, size_t len, int level, int workers)
{
    struct CctxDeleter {
        void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
    };
    std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx(ZSTD_createCCtx());
    if (!cctx) return qv::io_error("zstd 压缩上下文创建失败");
    // The content checksum makes a damaged frame a decoding error instead of other data;
    // every decoder reads it, older files without it still decode.
    size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(r)) return qv::io_error(ZSTD_getErrorName(r));
    // still one frame; a library built without threads just compresses on this thread
    if (workers > 1) (void)ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers);
    // compressBound is the worst case, so one compress2 call always has room.
    std::vector<uint8_t> out(ZSTD_compressBound(len));
    r = ZSTD_compress2(cctx.get(), out.data(), out.size(), src, len);
    if (ZSTD_isError(r)) return qv::io_error(ZSTD_getErrorName(r));
    out.resize(r);
    return out;
}

bool frame_can_hold(const uint8_t* src, size_t src_len, uint64_t need)
{
    // The bound covers every frame in the buffer, and a malformed frame makes it fail.
    unsigned long long bound = ZSTD_decompressBound(src, src_len);
    return bound != ZSTD_CONTENTSIZE_ERROR && bound >= need;
}

std::string frame_sequence_error(const uint8_t* src, size_t src_len)
{
    while (src_len > 0) {
        // Steps over each frame's compressed size and reports the first frame that cannot be
        // sized, such as trailing bytes or a cut-off frame.
        size_t r = ZSTD_findFrameCompressedSize(src, src_len);
        if (ZSTD_isError(r)) return ZSTD_getErrorName(r);
        src += r;
        src_len -= r;
    }
    return {};
}

qv::Result<V4Rows> decompress_all_chunks_v4(const uint8_t* file, size_t len, qv::pool::Arena* arena)
{
    Header h = Header::parse(file);
    QV_ASSIGN_OR_RETURN(std::vector<ChunkRef> chunks, walk_chunks(file, len, h.chunk_count));

    uint64_t expected = 0;
    // The product must fit in 64 bits before it can be a buffer size.
    if (!mul_fits(h.record_count, h.record_size, expected))
        return qv::value_error("备份文件头记录数过大: " + std::to_string(h.record_count) + " * " +
                               std::to_string(h.record_size) + " 超出可寻址范围");
    auto mismatch = [&](uint64_t actual) {
        return qv::value_error("解压后大小不匹配: 期望 " + std::to_string(expected) + " (" +
                               std::to_string(h.record_count) + " * " + std::to_string(h.record_size) +
                               "), 实际 " + std::to_string(actual));
    };

    // Sizes the frames declare. A declared size is only used to place the frame; the
    // decompression itself checks that the frame holds exactly that much.
    std::vector<uint64_t> offsets(chunks.size() + 1, 0);
    bool all_known = true;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Only the frame header is read here. For example, sizes 100 and 50 give offsets {0, 100,
        // 150}.
        unsigned long long cs = ZSTD_getFrameContentSize(file + chunks[i].data_offset, chunks[i].compressed_size);
        if (cs == ZSTD_CONTENTSIZE_ERROR) {
            return qv::value_error(fmt_decompress_error(ZSTD_getErrorString(ZSTD_error_prefix_unknown)));
        }
        // An unknown size or an overflowing sum sends the work to the streaming path below.
        if (cs == ZSTD_CONTENTSIZE_UNKNOWN || offsets[i] + cs < offsets[i]) {
            all_known = false;
            break;
        }
        offsets[i + 1] = offsets[i] + cs;
    }

    std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
    if (!dctx) return qv::memory_error("zstd 解压上下文创建失败");

    // Count the true total without allocating it when the declared sizes already disagree,
    // so a damaged header never makes us reserve memory we cannot use.
    auto count_actual = [&]() -> qv::Result<uint64_t> {
        uint64_t total = 0;
        for (const auto& c : chunks) {
            std::string err;
            if (!stream_count(dctx.get(), file + c.data_offset, c.compressed_size, total, err))
                return qv::value_error(fmt_decompress_error(err));
        }
        return total;
    };
    // The declared sizes already disagree with the header, so the true total is counted and
    // reported without allocating.
    if (all_known && offsets.back() != expected) {
        QV_ASSIGN_OR_RETURN(uint64_t actual, count_actual());
        return mismatch(actual);
    }
    uint64_t mem = total_memory_bytes();
    // Unknown sizes with a header total above machine memory are counted first, so an inflated
    // header is refused before allocation.
    if (!all_known && mem && expected > mem) {
        QV_ASSIGN_OR_RETURN(uint64_t actual, count_actual());
        if (actual != expected) return mismatch(actual);
    }
    if (expected > static_cast<uint64_t>(SIZE_MAX)) return qv::allocation_error("备份文件解压缓冲区", expected, 1);
    auto buf = ByteBuffer::allocate(static_cast<size_t>(expected));
    if (!buf) return qv::memory_error("无法分配解压缓冲区: " + std::to_string(expected) + " 字节");

    V4Rows out;
    out.record_count = h.record_count;
    out.record_size = h.record_size;

    if (all_known) {
        std::atomic<bool> failed{false};
        std::mutex m;
        std::string first_err;
        size_t first_idx = SIZE_MAX;
        // Each call writes only its own slice [offsets[i], offsets[i+1]). Only error recording
        // takes the lock.
        auto one = [&](size_t i) {
            // After any failure, chunks that have not started are skipped.
            if (failed.load(std::memory_order_relaxed)) return;
            const auto& c = chunks[i];
            std::string e = decompress_frame_exact(file + c.data_offset, c.compressed_size,
                                                   buf->data() + offsets[i], offsets[i + 1] - offsets[i]);
            if (!e.empty()) {
                std::lock_guard<std::mutex> g(m);
                // report the first failing chunk in file order, as a sequential pass would
                if (i < first_idx) {
                    first_idx = i;
                    first_err = e;
                }
                failed = true;
            }
        };
        // Runs in parallel only when there is more than one chunk and more than one thread.
        if (arena && chunks.size() > 1 && arena->size() > 1) {
            arena->parallel_for(0, chunks.size(), one);
        } else {
            for (size_t i = 0; i < chunks.size() && !failed; ++i) one(i);
        }
        if (failed) {
            // sequential re-check gives the same error as a one-by-one decompression
            for (size_t i = 0; i < chunks.size(); ++i) {
                const auto& c = chunks[i];
                uint64_t total = 0;
                std::string err;
                if (!stream_count(dctx.get(), file + c.data_offset, c.compressed_size, total, err))
                    return qv::value_error(fmt_decompress_error(err));
            }
            QV_ASSIGN_OR_RETURN(uint64_t actual, count_actual());
            return mismatch(actual);
        }
        out.rows = std::move(*buf);
        return out;
    }

    size_t written = 0;
    // Chunks are written back to back, each limited to the space still left in the buffer.
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto& c = chunks[i];
        size_t w = 0;
        bool overflow = false;
        std::string err;
        if (!stream_into(dctx.get(), file + c.data_offset, c.compressed_size, buf->data() + written,
                         buf->size() - written, w, overflow, err))
            return qv::value_error(fmt_decompress_error(err));
        written += w;
        if (overflow) {
            QV_ASSIGN_OR_RETURN(uint64_t actual, count_actual());
            return mismatch(actual);
        }
    }
    // A body shorter than the header total is a mismatch carrying the written count.
    if (written != expected) return mismatch(written);
    out.rows = std::move(*buf);
    return out;
}

}  // namespace qv::backup_store
