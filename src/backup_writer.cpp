#include "backup_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "backup_store/chunks.hpp"
#include "backup_store/file_io.hpp"
#include "backup_store/format.hpp"
#include "backup_store/writer_hooks.hpp"
#include "common/alloc.hpp"
#include "common/replace_target.hpp"

namespace qv::backup_writer {

using namespace qv::backup_store;

namespace {

qv::Error sys_error(int err) { return qv::os_error(err, sys_text(err)); }

// Where the counted chunks end, walking their 8-byte headers (or trusting a cursor that
// still matches the header). Bytes after that point are leftovers of an interrupted
// append and get overwritten.
qv::Result<uint64_t> counted_end(int fd, uint64_t size, const Header& h, const std::string& path,
                                 const AppendCursor* cursor)
{
    if (cursor && cursor->path == path && cursor->chunk_count == h.chunk_count &&
        cursor->record_count == h.record_count && cursor->end_offset >= kHeaderSize && cursor->end_offset <= size)
        return cursor->end_offset;
    uint64_t p = kHeaderSize;
    uint8_t hdr[kChunkHeaderSize];
    for (uint32_t i = 0; i < h.chunk_count; ++i) {
        if (p + kChunkHeaderSize > size)
            return qv::value_error("chunk 头部越界: offset=" + std::to_string(p) + ", len=" + std::to_string(size));
        if (int e = pread_all(fd, hdr, sizeof hdr, p)) return sys_error(e);
        uint64_t c = load<uint32_t>(hdr);
        uint64_t d = p + kChunkHeaderSize;
        if (d + c > size)
            return qv::value_error("chunk 数据越界: offset=" + std::to_string(d) + ", compressed_size=" +
                                   std::to_string(c) + ", len=" + std::to_string(size));
        p = d + c;
    }
    return p;
}

}  // namespace

qv::Status save_results_to_backup(std::span<const backup_reader::TaskResult> results, const std::string& backup_file,
                                  uint64_t expected_factor_count, AppendCursor* cursor)
{
    if (results.empty()) return qv::ok();
    const uint64_t n = expected_factor_count;
    if (n > kMaxFactorCount)
        return qv::value_error("因子数量 " + std::to_string(n) + " 超出备份文件格式上限");
    const uint64_t R = v3_record_size(n);

    // A new file is renamed into place; behind a link, at the link's target. Only a regular
    // file may stand there: a device node or FIFO is never replaced, appended to or read.
    const std::string target = resolve_link_target(backup_file);
    QV_TRY_STATUS(replace_target::check(target));
    struct stat st;
    bool append = ::stat(backup_file.c_str(), &st) == 0 && st.st_size > 63;

    // Rows of this call, in order; long codes are skipped with a warning.
    size_t storable = 0;
    for (const auto& r : results)
        if (r.code.size() <= kMaxStoredCodeBytes) ++storable;
    uint64_t bytes = 0;
    if (!mul_fits(storable, R, bytes) || bytes > std::numeric_limits<size_t>::max() / 2)
        return qv::allocation_error("备份批次缓冲区", storable, R);
    std::vector<uint8_t> buf;
    try {
        buf.assign(static_cast<size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        return qv::allocation_error("备份批次缓冲区", storable, R);
    }
    uint64_t k = 0;
    for (const auto& r : results) {
        if (r.code.size() > kMaxStoredCodeBytes) {
            std::string line = "WARNING: 跳过无效记录: 代码 '" + r.code + "' 长度 " + std::to_string(r.code.size()) +
                               " 超过 15 字节限制\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            continue;
        }
        encode_v3_row(buf.data() + k * R, r, n);
        ++k;
    }
    if (k == 0) return qv::ok();
    if (k > std::numeric_limits<uint32_t>::max()) return qv::value_error("单个 chunk 的记录数超过 4294967295");

    auto frame = compress_frame(buf.data(), buf.size(), kZstdLevel);
    if (!frame.ok()) return frame.error();
    if (frame->size() > std::numeric_limits<uint32_t>::max()) return qv::value_error("压缩后的 chunk 超过 4 GiB");
    buf = std::vector<uint8_t>();

    uint8_t chunk_hdr[kChunkHeaderSize];
    store<uint32_t>(chunk_hdr, static_cast<uint32_t>(frame->size()));
    store<uint32_t>(chunk_hdr + 4, static_cast<uint32_t>(k));
    const uint64_t chunk_len = kChunkHeaderSize + frame->size();

    if (!append) {
        // A new file appears whole or not at all: header and chunk go to a sibling first.
        Header h;
        h.version = 4;
        h.record_count = k;
        h.record_size = static_cast<uint32_t>(R);
        h.factor_count = static_cast<uint32_t>(n);
        h.chunk_count = 1;
        std::vector<uint8_t> out(kHeaderSize + chunk_len);
        h.write(out.data());
        std::memcpy(out.data() + kHeaderSize, chunk_hdr, sizeof chunk_hdr);
        std::memcpy(out.data() + kHeaderSize + kChunkHeaderSize, frame->data(), frame->size());
        TempSibling tmp;
        if (int e = TempSibling::create(target, tmp)) return sys_error(e);
        if (int e = testing::fault_at(testing::Stage::CreateWrite)) return sys_error(e);
        if (int e = write_all(tmp.fd(), out.data(), out.size())) return sys_error(e);
        if (int e = tmp.commit()) return sys_error(e);
        if (cursor) *cursor = {backup_file, kHeaderSize + chunk_len, k, 1};
        return qv::ok();
    }

    int err = 0;
    Fd fd = open_fd(backup_file, O_RDWR, err);
    if (!fd) return sys_error(err);
    struct stat fst;
    if (::fstat(fd.get(), &fst) != 0) return sys_error(errno);
    if (!S_ISREG(fst.st_mode)) return sys_error(EINVAL);
    const uint64_t size = static_cast<uint64_t>(fst.st_size);
    if (size < kHeaderSize) return qv::value_error("File too small: " + std::to_string(size) + " < 64");
    uint8_t hb[kHeaderSize];
    if (int e = pread_all(fd.get(), hb, sizeof hb, 0)) return sys_error(e);
    // a headerless file that happens to be long enough is not ours to append to
    if (std::memcmp(hb, kMagic, sizeof kMagic) != 0) return qv::value_error("无效的备份文件：魔数不匹配");
    Header h = Header::parse(hb);
    if (h.version != 4)
        return qv::value_error("不支持的备份文件版本 " + std::to_string(h.version) + "，仅支持 v4 格式写入");
    if (h.factor_count != n)
        return qv::value_error("Factor count mismatch: file has " + std::to_string(h.factor_count) + ", expected " +
                               std::to_string(n));
    if (h.record_size != R)
        return qv::value_error("Record size mismatch: header says " + std::to_string(h.record_size) +
                               ", calculated " + std::to_string(R) + ". File may be corrupt.");
    if (h.chunk_count == std::numeric_limits<uint32_t>::max() ||
        h.record_count > std::numeric_limits<uint64_t>::max() - k)
        return qv::value_error("备份文件的 chunk 数或记录数已达上限");
    QV_ASSIGN_OR_RETURN(uint64_t end, counted_end(fd.get(), size, h, backup_file, cursor));

    // Leftovers of an interrupted append are dropped first, so the new chunk follows the
    // last counted one and the chunk walk stays intact for every reader.
    auto restore = [&](int e) {
        int t;
        do t = ::ftruncate(fd.get(), static_cast<off_t>(end));
        while (t != 0 && errno == EINTR);
        return sys_error(e);
    };
    if (size > end) {
        if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) return sys_error(errno);
    }
    if (int e = pwrite_all(fd.get(), chunk_hdr, sizeof chunk_hdr, end)) return restore(e);
    if (int e = testing::fault_at(testing::Stage::ChunkWrite)) {
        // half a frame on disk, as a failing device would leave it
        (void)pwrite_all(fd.get(), frame->data(), frame->size() / 2, end + kChunkHeaderSize);
        return restore(e);
    }
    if (int e = pwrite_all(fd.get(), frame->data(), frame->size(), end + kChunkHeaderSize)) return restore(e);

    // record_count, record_size, factor_count and chunk_count in one write, so the two
    // counts can never disagree on disk
    Header nh = h;
    nh.record_count = h.record_count + k;
    nh.chunk_count = h.chunk_count + 1;
    uint8_t nb[kHeaderSize];
    nh.write(nb);
    if (int e = testing::fault_at(testing::Stage::HeaderWrite)) return restore(e);
    if (int e = pwrite_all(fd.get(), nb + 12, 20, 12)) {
        // put the old counts back in case part of the write landed, then drop the chunk
        (void)pwrite_all(fd.get(), hb + 12, 20, 12);
        return restore(e);
    }
    if (cursor) *cursor = {backup_file, end + chunk_len, nh.record_count, nh.chunk_count};
    return qv::ok();
}

}  // namespace qv::backup_writer
