// Version-4 bodies: the chunk walk and the decompression of all chunks into one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backup_store/file_io.hpp"
#include "common/result.hpp"

namespace qv::pool { class Arena; }

namespace qv::backup_store {

struct ChunkRef {
    uint64_t data_offset = 0;  // first byte of the zstd frame
    uint32_t compressed_size = 0;
    uint32_t row_count = 0;
};

// The `chunk_count` chunks from offset 64, bounds-checked against the file length.
// Errors (ValueError): "chunk 头部越界: ..." and "chunk 数据越界: ...".
qv::Result<std::vector<ChunkRef>> walk_chunks(const uint8_t* file, size_t len, uint32_t chunk_count);

struct V4Rows {
    ByteBuffer rows;  // record_count * record_size bytes, chunk after chunk
    uint64_t record_count = 0;
    uint32_t record_size = 0;
    const uint8_t* row(uint64_t i) const { return rows.data() + i * record_size; }
};

// Decompresses every counted chunk of a version-4 file (at least 64 bytes) into one buffer.
// Frames are decompressed in parallel on `arena` when every frame states its size, else one
// after the other; the result is the same either way. Errors are ValueErrors with the
// messages "chunk ...越界", "zstd 解压失败: ..." and "解压后大小不匹配: ...".
qv::Result<V4Rows> decompress_all_chunks_v4(const uint8_t* file, size_t len, qv::pool::Arena* arena = nullptr);

// Decompresses one frame whose content must be exactly `expected` bytes into `dst`.
// Returns the zstd error text on failure, an empty string on success; `actual` gets the
// real content size when it differs (or 0 when unknown).
std::string decompress_frame_exact(const uint8_t* src, size_t src_len, uint8_t* dst, size_t expected,
                                   uint64_t* actual = nullptr);

// One zstd frame of `src` with its content checksum; on failure an IO error whose message
// is the compressor's text.
// `workers` > 1 lets zstd compress a large input on that many threads of its own.
qv::Result<std::vector<uint8_t>> compress_frame(const uint8_t* src, size_t len, int level, int workers = 0);

// Whether the frames in src[0..src_len) can decompress to at least `need` bytes (from their
// headers: the declared size, else the block count bound). Lets a reader refuse counts a
// damaged header claims before it reserves memory for them.
bool frame_can_hold(const uint8_t* src, size_t src_len, uint64_t need);

// The decoder's error text when src[0..src_len) is not a sequence of whole zstd frames (not a
// frame at all, or one cut short), else an empty string. Tells damage apart from a frame
// that is merely too small for its count.
std::string frame_sequence_error(const uint8_t* src, size_t src_len);

}  // namespace qv::backup_store
