/*
 * Keeps a factor store in one directory, made of a data file of chunks and a dictionary file of
 * factor names, dates and codes. The writer appends each batch as uncompressed chunks (dictionary
 * ids, then one float column per factor) and rewrites the data header and the dictionary after
 * each one; resume walks the chunks again and cuts any tail left by an interrupted append.
 * finish_and_project appends a projection area holding one zstd segment of (date id, code id,
 * value) records per factor, after which no appends are accepted. The reader maps the data file
 * and serves one factor either from its segment or by walking the chunks, as a dense date-by-code
 * matrix or as a list of finite entries. decompress_inplace rewrites a store's chunks uncompressed
 * and drops its projection area.
 */
#include "factor_store_v5.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "backup_store/format.hpp"
#include "common/pool.hpp"

namespace qv::factor_store_v5 {

namespace bs = qv::backup_store;
using bs::load;
using bs::store;

namespace {

// Pass 1 of projection gathers factor columns in a buffer of this size and writes the buffer to
// the scratch file each time it fills, so all columns never sit in memory together.
constexpr size_t kProjBufferBytes = 8388608;
// One chunk's raw payload must stay below 2^32 bytes: the chunk walk computes its length in 32 bits.
constexpr uint64_t kMaxRawPayload = (uint64_t{1} << 32) - 1;

std::string cause(int err) { return bs::sys_text(err); }

std::string join(const std::string& dir, const char* name) { return (std::filesystem::path(dir) / name).string(); }

// "[81, 86, ...]" as the magic errors quote eight bytes.
std::string byte_list(const uint8_t* p)
{
    std::string s = "[";
    for (int i = 0; i < 8; ++i) {
        if (i) s += ", ";
        s += std::to_string(static_cast<unsigned>(p[i]));
    }
    return s + "]";
}

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The missing marker is built from its bit pattern, so every missing cell carries exactly
// kMissingBits.
float missing_value()
{
    float f;
    std::memcpy(&f, &kMissingBits, 4);
    return f;
}

// Decompressed size of one zstd frame, checked against what the reader needs.
Result<std::vector<uint8_t>> decompress_frame(const uint8_t* src, size_t n, uint64_t expected, const char* what)
{
    // The size stored in the frame is checked first, and a frame that states any other size is
    // refused before anything is allocated. A frame that states no size is assumed to hold
    // expected bytes, and the count the decompression reports then settles it.
    unsigned long long size = ZSTD_getFrameContentSize(src, n);
    if (size == ZSTD_CONTENTSIZE_ERROR) return io_error(std::string(what) + "not a zstd frame");
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) size = expected;
    if (size != expected)
        return io_error(std::string(what) + "decompressed size " + std::to_string(size) + " != expected " +
                        std::to_string(expected));
    std::vector<uint8_t> out(static_cast<size_t>(size));
    // ZSTD_decompress must still report the expected count, because a frame of unknown size was
    // only assumed to hold it.
    size_t got = ZSTD_decompress(out.data(), out.size(), src, n);
    if (ZSTD_isError(got)) return io_error(std::string(what) + ZSTD_getErrorName(got));
    if (got != expected)
        return io_error(std::string(what) + "decompressed size " + std::to_string(got) + " != expected " +
                        std::to_string(expected));
    return out;
}

// Streams one segment frame through a fixed window, handing each whole 12-byte record to `place`
// in order: memory stays at the window whatever the segment's size.
template <class Place>
Status for_each_segment_record(const uint8_t* src, size_t n, Place&& place)
{
    // A frame that states its size must state a whole number of 12-byte records. A frame of
    // unknown size is checked by the walk instead.
    const unsigned long long size = ZSTD_getFrameContentSize(src, n);
    if (size == ZSTD_CONTENTSIZE_ERROR) return io_error("投影段解压失败: not a zstd frame");
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size % kSegmentRecordSize != 0)
        return io_error("投影段解压失败: segment size is not a multiple of 12");
    // The unique_ptr deleter frees the zstd context on every return.
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!d) return memory_error("投影段解压失败: cannot allocate a zstd context");
    // 87,381 records of 12 bytes make 1,048,572 bytes, so the window always holds whole records.
    constexpr size_t kWindow = 87381 * kSegmentRecordSize;  // ~1 MiB of whole records
    std::vector<uint8_t> window(kWindow);
    ZSTD_inBuffer in{src, n, 0};
    size_t carry = 0;  // bytes of a record cut by the window's end, kept at its start
    uint64_t produced = 0;
    size_t ret = 1;
    // The frame is read from the mapping: pages already decoded are handed back as the walk goes,
    // so a large segment never sits whole in the process's memory (the page cache keeps them).
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // released starts at the first page boundary at or after src, so madvise never reaches a page
    // that begins before the frame.
    uintptr_t released = (reinterpret_cast<uintptr_t>(src) + page - 1) & ~(page - 1);
    constexpr size_t kReleaseStep = size_t{1} << 20;
    while (ret != 0) {
        // Decoding resumes after the carried bytes, so a record split across two calls is
        // completed in place at the start of the window.
        ZSTD_outBuffer out{window.data(), window.size(), carry};
        ret = ZSTD_decompressStream(d.get(), &out, &in);
        const uintptr_t done = (reinterpret_cast<uintptr_t>(src) + in.pos) & ~(page - 1);
        // Pages are handed back only once at least 1 MiB has been consumed past the last release.
        // done is rounded down, so the page holding the current read position stays mapped.
        if (done >= released + kReleaseStep) {
            (void)::madvise(reinterpret_cast<void*>(released), done - released, MADV_DONTNEED);
            released = done;
        }
        if (ZSTD_isError(ret)) return io_error(std::string("投影段解压失败: ") + ZSTD_getErrorName(ret));
        // produced counts only the new bytes and leaves out the carry, which was counted in the
        // previous round.
        produced += out.pos - carry;
        // If out.pos is 100, whole is 96: eight records go to place, and the last 4 bytes are
        // moved to the start of the window as carry.
        const size_t whole = out.pos - out.pos % kSegmentRecordSize;
        for (size_t at = 0; at < whole; at += kSegmentRecordSize) {
            const uint8_t* r = window.data() + at;
            place(load<uint32_t>(r), load<uint32_t>(r + 4), load<float>(r + 8));
        }
        carry = out.pos - whole;
        if (carry) std::memmove(window.data(), window.data() + whole, carry);
        // The frame is unfinished, all input is used and the window still has room, so no further
        // output can come: the frame ends early.
        if (ret != 0 && in.pos == in.size && out.pos < out.size)
            return io_error("投影段解压失败: segment is cut short");
    }
    // At the end the whole input must be consumed and no partial record may remain. When the frame
    // states its size, the bytes produced must equal it.
    if (in.pos != n || carry != 0 || (size != ZSTD_CONTENTSIZE_UNKNOWN && produced != size))
        return io_error("投影段解压失败: segment size does not match its frame");
    return ok();
}

// Writes n bytes unless fail_after caps the total. With a cap, only the room left below it is
// written and ENOSPC is returned: a cap of 6, nothing written yet and n = 100 writes 6 bytes, sets
// written to 6 and fails. The caller uses written to name the field where the write stopped.
int write_at_end_checked(int fd, const void* p, size_t n, std::optional<uint64_t>& fail_after, uint64_t& written)
{
    if (fail_after) {
        // The room is clamped at zero once written has reached the cap, so the subtraction cannot
        // wrap.
        uint64_t room = *fail_after > written ? *fail_after - written : 0;
        if (room < n) {
            if (room) (void)bs::write_all(fd, p, static_cast<size_t>(room));
            written += room;
            return ENOSPC;
        }
    }
    written += n;
    return bs::write_all(fd, p, n);
}

}  // namespace

// ---------------------------------------------------------------- header

std::string encode_colblk_header(const ColblkHeader& h)
{
    // The fields sit at fixed offsets after the 8-byte magic: version at 8, total_records at 12,
    // the factor, chunk, date and stock counts at 20 through 35, and projection_offset at 36. The
    // rest of the header stays zero.
    std::string b(kHeaderSize, '\0');
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    std::memcpy(p, kColblkMagic, 8);
    store<uint32_t>(p + 8, kVersion);
    store<uint64_t>(p + 12, h.total_records);
    store<uint32_t>(p + 20, h.factor_count);
    store<uint32_t>(p + 24, h.chunk_count);
    store<uint32_t>(p + 28, h.date_count);
    store<uint32_t>(p + 32, h.stock_count);
    store<uint64_t>(p + 36, h.projection_offset);
    return b;
}

Result<ColblkHeader> decode_colblk_header(const uint8_t* p)
{
    // The magic and the version are checked before any field is read.
    if (std::memcmp(p, kColblkMagic, 8) != 0)
        return io_error("colblk 魔数错误: " + byte_list(p) + "（期望 " +
                        byte_list(reinterpret_cast<const uint8_t*>(kColblkMagic)) + "）");
    uint32_t version = load<uint32_t>(p + 8);
    if (version != kVersion)
        return io_error("不支持的 colblk 版本 " + std::to_string(version) + "，期望 " + std::to_string(kVersion));
    ColblkHeader h;
    h.total_records = load<uint64_t>(p + 12);
    h.factor_count = load<uint32_t>(p + 20);
    h.chunk_count = load<uint32_t>(p + 24);
    h.date_count = load<uint32_t>(p + 28);
    h.stock_count = load<uint32_t>(p + 32);
    h.projection_offset = load<uint64_t>(p + 36);
    return h;
}

// ---------------------------------------------------------------- dictionary

uint32_t FactorDict::date_id(int64_t date)
{
    // A new date gets the next id, which is the current size of dates; a date already known keeps
    // its id. So dates[id] returns the date, and ids follow the order of first appearance.
    auto [it, fresh] = date_index_.try_emplace(date, static_cast<uint32_t>(dates.size()));
    if (fresh) dates.push_back(date);
    return it->second;
}

uint32_t FactorDict::code_id(const std::string& code)
{
    auto [it, fresh] = code_index_.try_emplace(code, static_cast<uint32_t>(codes.size()));
    if (fresh) codes.push_back(code);
    return it->second;
}

// Rebuilds the lookup maps from dates and codes after those lists were filled directly, as
// read_idx does. A value listed twice maps to its later position.
void FactorDict::rebuild_index()
{
    date_index_.clear();
    code_index_.clear();
    for (size_t i = 0; i < dates.size(); ++i) date_index_[dates[i]] = static_cast<uint32_t>(i);  // later wins
    for (size_t i = 0; i < codes.size(); ++i) code_index_[codes[i]] = static_cast<uint32_t>(i);
}

// The dictionary starts with a header holding the magic, version, name, date and code counts, and
// the projected value. Then each name follows as a 2-byte length plus its bytes, each date as 8
// bytes, and each code in a 16-byte zero-filled slot. The length and the dates are appended
// straight from memory, in host byte order.
Status FactorDict::write_idx(const std::string& path, uint64_t projected) const
{
    std::string b(kHeaderSize, '\0');
    auto* h = reinterpret_cast<uint8_t*>(b.data());
    std::memcpy(h, kIdxMagic, 8);
    store<uint32_t>(h + 8, kVersion);
    store<uint32_t>(h + 12, static_cast<uint32_t>(names.size()));
    store<uint32_t>(h + 16, static_cast<uint32_t>(dates.size()));
    store<uint32_t>(h + 20, static_cast<uint32_t>(codes.size()));
    store<uint64_t>(h + 24, projected);
    for (const auto& n : names) {
        // Every name length fits in 16 bits, because open refuses longer names before anything is
        // written.
        uint16_t len = static_cast<uint16_t>(n.size());
        b.append(reinterpret_cast<const char*>(&len), 2);
        b.append(n);
    }
    for (int64_t d : dates) b.append(reinterpret_cast<const char*>(&d), 8);
    for (const auto& c : codes) {
        char entry[16] = {};
        // A code longer than kMaxStoredCodeBytes would be cut here; append_batch skips such codes
        // before they reach the dictionary.
        std::memcpy(entry, c.data(), std::min(c.size(), kMaxStoredCodeBytes));
        b.append(entry, 16);
    }
    // Written beside and renamed over: an interrupted rewrite never leaves a truncated dictionary.
    QV_TRY_STATUS(qv::replace_target::check(path));
    bs::TempSibling tmp;
    if (int e = bs::TempSibling::create(path, tmp))
        return io_error("创建 idx 文件失败: " + cause(e));
    if (int e = bs::write_all(tmp.fd(), b.data(), b.size())) return io_error("写 idx 失败: " + cause(e));
    if (int e = tmp.commit()) return io_error("写 idx 失败: " + cause(e));
    return ok();
}

Result<std::pair<FactorDict, uint64_t>> FactorDict::read_idx(const std::string& path)
{
    int err = 0;
    char stage = 0;
    // The whole file is read at once. Each section is bounds-checked as n - pos against what it
    // needs, which cannot wrap because pos never passes n.
    auto body = bs::read_whole_file(path, err, stage);
    if (!body) return io_error("读取 idx 文件失败 \"" + path + "\": " + cause(err));
    const auto* p = reinterpret_cast<const uint8_t*>(body->data());
    const size_t n = body->size();
    if (n < kHeaderSize) return io_error("idx header 过短");
    if (std::memcmp(p, kIdxMagic, 8) != 0) return io_error("idx 魔数错误: " + byte_list(p));
    const uint32_t fc = load<uint32_t>(p + 12), dc = load<uint32_t>(p + 16), sc = load<uint32_t>(p + 20);
    // The projected value is passed back beside the dictionary rather than kept inside it.
    const uint64_t projected = load<uint64_t>(p + 24);
    FactorDict d;
    size_t pos = kHeaderSize;
    for (uint32_t i = 0; i < fc; ++i) {
        // Each name needs 2 length bytes followed by len bytes of text, and both are checked
        // before they are read.
        if (n - pos < 2) return io_error("idx 因子名区截断");
        uint16_t len = load<uint16_t>(p + pos);
        pos += 2;
        if (n - pos < len) return io_error("idx 因子名截断");
        std::string_view name(reinterpret_cast<const char*>(p + pos), len);
        if (!bs::utf8_valid(name)) return io_error("idx 因子名 utf8 失败: invalid utf-8 sequence");
        d.names.emplace_back(name);
        pos += len;
    }
    // Dividing the remaining bytes avoids multiplying the stored count: with 20 bytes left, 20 / 8
    // = 2, so dc may be at most 2.
    if ((n - pos) / 8 < dc) return io_error("idx 日期区截断");
    d.dates.resize(dc);
    for (uint32_t i = 0; i < dc; ++i, pos += 8) d.dates[i] = load<int64_t>(p + pos);
    if ((n - pos) / 16 < sc) return io_error("idx 股票区截断");
    d.codes.reserve(sc);
    for (uint32_t i = 0; i < sc; ++i, pos += 16) {
        const char* c = reinterpret_cast<const char*>(p + pos);
        // strnlen stops at the first zero byte or after 16 bytes, so a slot filled to its end is
        // read as a 16-byte code.
        size_t len = strnlen(c, 16);
        std::string_view code(c, len);
        if (!bs::utf8_valid(code)) return io_error("idx 股票 utf8 失败: invalid utf-8 sequence");
        d.codes.emplace_back(code);
    }
    // The maps are rebuilt only after every list has been read.
    d.rebuild_index();
    return std::make_pair(std::move(d), projected);
}

// ---------------------------------------------------------------- writer

Status FactorStoreWriter::write_header()
{
    // Rewrites the header at offset 0 from the writer's in-memory counts. This leaves the file
    // offset just after the header, so code that writes data seeks first, as open and append_chunk
    // do.
    ColblkHeader h;
    h.total_records = total_records_;
    h.factor_count = static_cast<uint32_t>(factor_count_);
    h.chunk_count = static_cast<uint32_t>(chunks_.size());
    h.date_count = static_cast<uint32_t>(dict_.dates.size());
    h.stock_count = static_cast<uint32_t>(dict_.codes.size());
    h.projection_offset = projection_offset_;
    std::string b = encode_colblk_header(h);
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return io_error("seek header 失败: " + cause(errno));
    if (int e = bs::write_all(file_.get(), b.data(), b.size())) return io_error("写 header 失败: " + cause(e));
    return ok();
}

Result<FactorStoreWriter> FactorStoreWriter::open(const std::string& store_dir, const std::vector<std::string>& names)
{
    // Names are checked before anything on disk changes, because the dictionary stores each name's
    // length in 16 bits.
    for (const auto& n : names)
        if (n.size() > std::numeric_limits<uint16_t>::max())
            return value_error("因子名过长: " + std::to_string(n.size()) + " 字节（最多 65535）");
    std::error_code ec;
    std::filesystem::create_directories(store_dir, ec);
    if (ec) return io_error("创建 store_dir 失败: " + ec.message());
    FactorStoreWriter w;
    w.dir_ = store_dir;
    w.colblk_path_ = join(store_dir, kColblkName);
    w.idx_path_ = join(store_dir, kIdxName);
    // The store is resumed only when both files exist. Otherwise the data file is created or
    // truncated and a fresh dictionary is written, so a data file with no dictionary is started
    // over.
    if (exists(w.colblk_path_) && exists(w.idx_path_)) {
        QV_TRY_STATUS(w.resume(names));
        return w;
    }
    int err = 0;
    w.file_ = bs::open_fd(w.colblk_path_, O_RDWR | O_CREAT | O_TRUNC, err, 0666);
    if (!w.file_) return io_error("创建 colblk 失败: " + cause(err));
    w.dict_.names = names;
    w.factor_count_ = names.size();
    QV_TRY_STATUS(w.write_header());
    // Chunks start right after the header.
    if (::lseek(w.file_.get(), kHeaderSize, SEEK_SET) < 0) return io_error("seek 起始位置失败: " + cause(errno));
    // The dictionary is written with projected set to 0 from the start, so a new store has both
    // files before its first append.
    QV_TRY_STATUS(w.dict_.write_idx(w.idx_path_, 0));
    return w;
}

// Reopens an existing store for appending. The names must match the dictionary one for one, and
// the header's factor count must agree with them.
Status FactorStoreWriter::resume(const std::vector<std::string>& names)
{
    QV_ASSIGN_OR_RETURN(auto read, FactorDict::read_idx(idx_path_));
    dict_ = std::move(read.first);
    if (dict_.names.size() != names.size())
        return io_error("断点续算因子数不匹配: idx=" + std::to_string(dict_.names.size()) +
                        ", 期望=" + std::to_string(names.size()));
    // Same count but other names would put one factor's values under another's column.
    for (size_t j = 0; j < names.size(); ++j)
        if (dict_.names[j] != names[j])
            return io_error("断点续算因子名不匹配: 第 " + std::to_string(j) + " 列 idx=\"" + dict_.names[j] +
                            "\", 期望=\"" + names[j] + "\"");
    int err = 0;
    file_ = bs::open_fd(colblk_path_, O_RDWR, err);
    if (!file_) return io_error("打开 colblk 失败: " + cause(err));
    uint8_t hb[kHeaderSize];
    size_t got = 0;
    int e = bs::pread_all(file_.get(), hb, kHeaderSize, 0, &got);
    // A short header read is reported as EIO.
    if (e || got < kHeaderSize) return io_error("读 colblk header 失败: " + cause(e ? e : EIO));
    QV_ASSIGN_OR_RETURN(ColblkHeader h, decode_colblk_header(hb));
    factor_count_ = names.size();
    // The data file's header must agree with the dictionary's name count as well, not only with
    // the names passed in.
    if (h.factor_count != factor_count_)
        return io_error("colblk factor_count=" + std::to_string(h.factor_count) + " 与 idx factor_count=" +
                        std::to_string(factor_count_) + " 不一致");
    struct stat st;
    if (::fstat(file_.get(), &st) != 0) return io_error("读 colblk 元数据失败: " + cause(errno));
    const uint64_t file_len = static_cast<uint64_t>(st.st_size);
    // The chunk area ends where the projection area starts, or at the end of the file when there
    // is no projection area.
    const uint64_t end = h.projection_offset ? std::min<uint64_t>(h.projection_offset, file_len) : file_len;
    const uint64_t F = factor_count_;

    // Walk the chunks; an append or projection that was cut short leaves bytes after the last
    // complete chunk, which are cut off here so later appends follow the chunks without a gap.
    uint64_t p = kHeaderSize, records = 0;
    std::optional<uint64_t> cut;
    while (p + kChunkHeaderSize <= end) {
        uint8_t ch[12] = {};
        size_t n = 0;
        // Twelve bytes are read, although the chunk header is only the first 8. The same read can
        // therefore recognise a projection head, whose factor count and row total take 12 bytes.
        if (bs::pread_all(file_.get(), ch, sizeof ch, p, &n) != 0 || n < kChunkHeaderSize) break;
        const uint32_t cs = load<uint32_t>(ch), k = load<uint32_t>(ch + 4);
        // The head of an unfinished projection: segment count F, then the row count so far.
        if (!h.projection_offset && n == 12 && cs == F && load<uint64_t>(ch + 4) == records) {
            cut = p;
            break;
        }
        // An uncompressed chunk's length follows from its row count and F; a compressed chunk
        // states its own length.
        const uint64_t len = cs ? cs : raw_payload_size(k, F);
        const uint64_t q = p + kChunkHeaderSize + len;
        // A chunk counts as whole only if it ends inside the chunk area and, when it is
        // uncompressed, all of its ids fall inside the dictionary.
        bool whole = q <= end;
        if (whole && cs == 0 && k > 0) {
            // Ids beyond the dictionary belong to an append whose dictionary was never written.
            std::vector<uint32_t> ids(2 * static_cast<size_t>(k));
            size_t got_ids = 0;
            if (bs::pread_all(file_.get(), ids.data(), 8 * static_cast<size_t>(k), p + 8, &got_ids) != 0 ||
                got_ids < 8 * static_cast<size_t>(k))
                whole = false;
            for (uint32_t i = 0; whole && i < k; ++i)
                if (ids[i] >= dict_.dates.size() || ids[k + i] >= dict_.codes.size()) whole = false;
        }
        // A compressed chunk whose bytes are all there is kept whatever they decode to: this
        // writer never writes one, so it is no interrupted append, and a frame that does not
        // decode is damage for the readers to report, never bytes to cut.
        if (!whole) {
            // Only the last chunk of an unprojected store may be cut. A broken chunk with more
            // data after it, or any broken chunk in a projected store, is damage and stops the
            // resume.
            if (h.projection_offset || q < end)
                return io_error("colblk 损坏: 位置 " + std::to_string(p) + " 的 chunk 无法读取");
            cut = p;
            break;
        }
        // The chunks recorded here supply the header's chunk count and are the source that
        // projection reads.
        chunks_.push_back({p + kChunkHeaderSize, cs, k});
        records += k;
        p = q;
    }
    if (!cut && !h.projection_offset && p < end) cut = p;  // fewer than 8 stray bytes
    if (cut) {
        std::fprintf(stderr, "⚠️ factors.colblk: 截断位置 %llu 之后未完成的写入 (%llu 字节)\n",
                     static_cast<unsigned long long>(*cut), static_cast<unsigned long long>(file_len - *cut));
        // Truncation puts the end of the file on the last whole chunk, so the next append follows
        // it directly.
        if (::ftruncate(file_.get(), static_cast<off_t>(*cut)) != 0)
            return io_error("截断未完成的 chunk 失败: " + cause(errno));
    }
    if (::lseek(file_.get(), 0, SEEK_END) < 0) return io_error("seek 末尾失败: " + cause(errno));
    // total_records comes from the walk, not from the header, so rows in a cut chunk are no longer
    // counted.
    total_records_ = records;
    projection_offset_ = h.projection_offset;
    if (cut) QV_TRY_STATUS(write_header());
    return ok();
}

// Decompresses every compressed chunk that can be read in full. It fails on a frame that does not
// decode or that yields fewer bytes than the chunk's ids need (8 per row); chunks that read short
// are passed over.
Status FactorStoreWriter::check_compressed_chunks() const
{
    std::vector<uint8_t> frame, payload;
    for (const auto& c : chunks_) {
        if (!c.compressed_size) continue;
        // One frame buffer and one payload buffer are reused for all chunks.
        frame.resize(c.compressed_size);
        size_t got = 0;
        if (int e = bs::pread_all(file_.get(), frame.data(), frame.size(), c.payload_pos, &got); e || got < frame.size())
            continue;  // cut short by the end of the file: resume has already cut it
        const uint64_t k = c.rows;
        payload.resize(static_cast<size_t>(raw_payload_size(k, factor_count_)));
        const size_t n = ZSTD_decompress(payload.data(), payload.size(), frame.data(), frame.size());
        if (ZSTD_isError(n)) return io_error(std::string("解压 chunk 失败: ") + ZSTD_getErrorName(n));
        if (n < 8 * k) return io_error("解压 chunk 失败: 数据短于 " + std::to_string(8 * k) + " 字节");
    }
    return ok();
}

Status FactorStoreWriter::append_chunk(const std::vector<uint32_t>& date_ids, const std::vector<uint32_t>& code_ids,
                                       const std::vector<const backup_reader::TaskResult*>& rows, size_t begin,
                                       size_t end)
{
    // Lays out one uncompressed chunk in memory: compressed size 0, the row count k, then k date
    // ids, k code ids and F columns of k floats. Factor j of row i sits at payload byte 8k + 4(jk
    // + i); with k = 3 and F = 2, factor 1 of row 2 is at 24 + 4·5 = 44.
    const uint64_t k = end - begin, F = factor_count_;
    std::vector<uint8_t> buf(kChunkHeaderSize + raw_payload_size(k, F));
    uint8_t* h = buf.data();
    store<uint32_t>(h, 0);
    store<uint32_t>(h + 4, static_cast<uint32_t>(k));
    uint8_t* pl = h + kChunkHeaderSize;
    for (uint64_t i = 0; i < k; ++i) {
        store<uint32_t>(pl + 4 * i, date_ids[begin + i]);
        store<uint32_t>(pl + 4 * k + 4 * i, code_ids[begin + i]);
    }
    const float nan = missing_value();
    for (uint64_t j = 0; j < F; ++j) {
        uint8_t* col = pl + 8 * k + 4 * j * k;
        for (uint64_t i = 0; i < k; ++i) {
            const auto& facs = rows[begin + i]->facs;
            // A row with fewer than F values gets the missing marker in its remaining columns;
            // values past F are dropped.
            store<float>(col + 4 * i, j < facs.size() ? facs[j] : nan);
        }
    }
    // The chunk goes at the current end of the file, which resume and earlier appends leave on a
    // chunk boundary.
    off_t pos = ::lseek(file_.get(), 0, SEEK_END);
    if (pos < 0) return io_error("seek End 失败: " + cause(errno));
    uint64_t written = 0;
    int e = write_at_end_checked(file_.get(), buf.data(), buf.size(), fail_after_, written);
    if (e) {
        // Cut back, so the file still ends at the last complete chunk.
        if (::ftruncate(file_.get(), pos) == 0) (void)::lseek(file_.get(), pos, SEEK_SET);
        // The failing field follows from how many bytes went out: fewer than 4 means the size
        // word, fewer than 8 the row count, otherwise the payload.
        const char* what = written < 4 ? "写 chunk compressed_size 失败: "
                           : written < 8 ? "写 chunk n_in_batch 失败: "
                                         : "写 chunk 数据失败: ";
        return io_error(what + cause(e));
    }
    // The order is chunk, then header, then dictionary. A stop between these steps leaves a chunk
    // whose ids the dictionary lacks, and resume cuts that chunk.
    chunks_.push_back({static_cast<uint64_t>(pos) + kChunkHeaderSize, 0, static_cast<uint32_t>(k)});
    total_records_ += k;
    QV_TRY_STATUS(write_header());
    return dict_.write_idx(idx_path_, 0);
}

Status FactorStoreWriter::append_batch(const std::vector<backup_reader::TaskResult>& batch)
{
    if (batch.empty()) return ok();
    // A projected store refuses appends, because its segments were built from the chunks as they
    // stood then.
    if (projection_offset_ != 0) return io_error("存储已投影，不能再追加数据");
    std::vector<const backup_reader::TaskResult*> rows;
    rows.reserve(batch.size());
    for (const auto& r : batch) {
        // The dictionary keeps 15 bytes of a code: a longer one would come back as another code.
        if (r.code.size() > kMaxStoredCodeBytes || r.code.find('\0') != std::string::npos) {
            // A code containing a zero byte is skipped for a similar reason: reading a code back
            // stops at its first zero byte.
            std::fprintf(stderr, "WARNING: 跳过无效记录: date=%lld code=%s (代码超过 15 字节)\n",
                         static_cast<long long>(r.date), r.code.c_str());
            continue;
        }
        rows.push_back(&r);
    }
    if (rows.empty()) return ok();
    // Ids are assigned for every kept row, in batch order, before any chunk is written.
    std::vector<uint32_t> date_ids(rows.size()), code_ids(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        date_ids[i] = dict_.date_id(rows[i]->date);
        code_ids[i] = dict_.code_id(rows[i]->code);
    }
    // Batches too large for one chunk are split so every chunk's payload length fits 32 bits.
    const uint64_t per_row = 8 + 4 * factor_count_;
    // With F = 100 a row takes 408 bytes, so one chunk holds at most 10,526,880 rows. At least one
    // row per chunk is allowed however wide the row is.
    const size_t max_rows = static_cast<size_t>(std::max<uint64_t>(1, kMaxRawPayload / per_row));
    for (size_t b = 0; b < rows.size(); b += max_rows)
        QV_TRY_STATUS(append_chunk(date_ids, code_ids, rows, b, std::min(rows.size(), b + max_rows)));
    return ok();
}

Status FactorStoreWriter::finish_and_project()
{
    // A second projection area would sit inside the range the chunk walk reads.
    if (projection_offset_ != 0) return ok();
    // An empty store gets no projection area; only its dictionary is marked projected.
    if (total_records_ == 0) return dict_.write_idx(idx_path_, 1);
    const uint64_t F = factor_count_;
    int err = 0;
    bs::Fd rfd = bs::open_fd(colblk_path_, O_RDONLY, err);
    if (!rfd) return io_error(cause(err));
    struct stat st;
    if (::fstat(rfd.get(), &st) != 0) return io_error("mmap colblk 失败: " + cause(errno));
    bs::Mapping map;
    if (int e = bs::Mapping::map(rfd.get(), static_cast<size_t>(st.st_size), map))
        return io_error("mmap colblk 失败: " + cause(e));
    // The mapping stays valid after its descriptor is closed.
    rfd = bs::Fd();

    // Pass 1: ids in memory, the factor columns streamed to the scratch file.
    const std::string tmp_path = join(dir_, kProjTmpName);
    bs::Fd tfd = bs::open_fd(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, err, 0666);
    if (!tfd) return io_error("创建临时文件失败: " + cause(err));
    std::vector<uint32_t> all_dates, all_codes;
    all_dates.reserve(total_records_);
    all_codes.reserve(total_records_);
    std::vector<uint8_t> out_buf;
    out_buf.reserve(kProjBufferBytes);
    auto flush = [&]() -> int {
        int e = bs::write_all(tfd.get(), out_buf.data(), out_buf.size());
        out_buf.clear();
        return e;
    };
    std::vector<uint64_t> scratch_rows;  // rows of each chunk that reached the scratch file
    for (const auto& c : chunks_) {
        const uint64_t k = c.rows, raw = raw_payload_size(k, F);
        const uint8_t* payload = nullptr;
        std::vector<uint8_t> unpacked;
        if (c.compressed_size == 0) {
            // A chunk that runs past the mapping adds no ids and a block of zero rows, so pass 2
            // passes over it.
            if (c.payload_pos + raw > map.size()) {
                scratch_rows.push_back(0);
                continue;
            }
            payload = map.data() + c.payload_pos;
        } else {
            if (c.payload_pos + c.compressed_size > map.size()) {
                scratch_rows.push_back(0);
                continue;
            }
            // A compressed chunk is decoded in full, and the same size checks as the readers'
            // apply.
            auto d = decompress_frame(map.data() + c.payload_pos, c.compressed_size, raw, "");
            if (!d) return io_error("投影解压 chunk 失败: " + d.error().message);
            unpacked = std::move(*d);
            payload = unpacked.data();
        }
        // The ids go into one list per axis, in store order, so that global row g in pass 2 finds
        // its date id and code id at index g.
        for (uint64_t i = 0; i < k; ++i) {
            all_dates.push_back(load<uint32_t>(payload + 4 * i));
            all_codes.push_back(load<uint32_t>(payload + 4 * k + 4 * i));
        }
        const uint8_t* cols = payload + 8 * k;
        // The F columns are copied as one block of 4·F·k bytes, so the scratch file holds the
        // chunks' column blocks back to back in chunk order.
        uint64_t left = 4 * F * k;
        while (left) {
            // take fills the buffer to exactly kProjBufferBytes before each flush; the last
            // partial buffer is written after the loop.
            size_t take = static_cast<size_t>(std::min<uint64_t>(left, kProjBufferBytes - out_buf.size()));
            out_buf.insert(out_buf.end(), cols, cols + take);
            cols += take;
            left -= take;
            if (out_buf.size() == kProjBufferBytes)
                if (int e = flush()) return io_error("写临时文件失败: " + cause(e));
        }
        scratch_rows.push_back(k);
    }
    if (int e = flush()) return io_error("flush临时文件失败: " + cause(e));
    tfd = bs::Fd();

    // Pass 2: one uncompressed segment per factor, built from the scratch columns.
    bs::Fd sfd = bs::open_fd(tmp_path, O_RDONLY, err);
    if (!sfd) return io_error("打开临时文件失败: " + cause(err));
    if (::fstat(sfd.get(), &st) != 0) return io_error("mmap临时文件失败: " + cause(errno));
    bs::Mapping scratch;
    if (int e = bs::Mapping::map(sfd.get(), static_cast<size_t>(st.st_size), scratch))
        return io_error("mmap临时文件失败: " + cause(e));
    const uint64_t n_rows = all_dates.size();
    // Each factor's segment is built and compressed as one task on the shared pool; only the
    // compressed segments are kept until they are written in factor order.
    std::vector<std::vector<uint8_t>> packed(F);
    std::vector<std::string> pack_errors(F);
    pool::shared_arena().parallel_for(0, F, [&](size_t j) {
        // Each task holds its raw segment, 12 bytes per row, until it is compressed; only the
        // compressed copy outlives the task.
        std::vector<uint8_t> seg(kSegmentRecordSize * n_rows);
        uint8_t* o = seg.data();
        uint64_t g = 0, off = 0;
        // Factor j's column starts 4·j·k bytes into a chunk's block, and the next block starts
        // 4·F·k bytes later. With blocks of 3 and 2 rows and F = 2, factor 1 reads from offsets 12
        // and 32.
        for (uint64_t k : scratch_rows) {
            const uint8_t* col = scratch.data() + off + 4 * j * k;
            for (uint64_t i = 0; i < k; ++i, ++g, o += kSegmentRecordSize) {
                store<uint32_t>(o, all_dates[g]);
                store<uint32_t>(o + 4, all_codes[g]);
                std::memcpy(o + 8, col + 4 * i, 4);
            }
            off += 4 * F * k;
        }
        // Each task makes its own compression context, so no zstd state is shared between tasks.
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        if (!cctx) {
            pack_errors[j] = "out of memory";
            return;
        }
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);  // damaged segments fail to decode
        packed[j].resize(ZSTD_compressBound(seg.size()));
        size_t n = ZSTD_compress2(cctx, packed[j].data(), packed[j].size(), seg.data(), seg.size());
        ZSTD_freeCCtx(cctx);
        if (ZSTD_isError(n)) pack_errors[j] = ZSTD_getErrorName(n);
        else packed[j].resize(n);
    });
    scratch = bs::Mapping();
    map = bs::Mapping();

    off_t P = ::lseek(file_.get(), 0, SEEK_END);
    // P is the end of the chunks, where the projection area begins.
    if (P < 0) return io_error("seek 投影起点失败: " + cause(errno));
    // Any failure from here cuts the file back to P: a partial projection area must never be
    // read as chunks by a later walk.
    auto fail = [&](std::string msg) -> Status {
        if (::ftruncate(file_.get(), P) == 0) (void)::lseek(file_.get(), P, SEEK_SET);
        return io_error(std::move(msg));
    };
    // The head is written with a zero index first and backfilled after the segments. Until then it
    // reads as just a factor count and a row total, which resume recognises as an unfinished
    // projection and cuts.
    std::vector<uint8_t> head(kProjectionHeadSize + 16 * F, 0);
    store<uint32_t>(head.data(), static_cast<uint32_t>(F));
    store<uint64_t>(head.data() + 4, total_records_);
    if (int e = bs::write_all(file_.get(), head.data(), head.size())) return fail("写投影 header 失败: " + cause(e));
    // next tracks the file offset of the segment about to be written, for its index entry.
    uint64_t next = static_cast<uint64_t>(P) + head.size();
    for (uint64_t j = 0; j < F; ++j) {
        if (!pack_errors[j].empty()) return fail("投影段压缩失败: " + pack_errors[j]);
        if (int e = bs::write_all(file_.get(), packed[j].data(), packed[j].size())) return fail("写投影段失败: " + cause(e));
        store<uint64_t>(head.data() + kProjectionHeadSize + 16 * j, next);
        store<uint64_t>(head.data() + kProjectionHeadSize + 16 * j + 8, packed[j].size());
        next += packed[j].size();
        // Each segment's memory is freed as soon as the segment is written.
        std::vector<uint8_t>().swap(packed[j]);
    }
    if (int e = bs::pwrite_all(file_.get(), head.data() + kProjectionHeadSize, 16 * F, P + kProjectionHeadSize))
        return fail("回填投影索引失败: " + cause(e));
    // projection_offset is set only once the area is complete. If the header cannot be written,
    // the old value is restored, its header write attempted, and the area cut off.
    projection_offset_ = static_cast<uint64_t>(P);
    if (auto s = write_header(); !s.ok()) {
        projection_offset_ = 0;
        (void)write_header();
        return fail(s.error().message);
    }
    // The dictionary is marked projected last.
    return dict_.write_idx(idx_path_, 1);
}

// ---------------------------------------------------------------- reader

Result<FactorStoreReader> FactorStoreReader::open(const std::string& store_dir)
{
    // Maps the whole data file read-only, checks its header and loads the dictionary. The
    // descriptor is closed once the mapping exists.
    FactorStoreReader r;
    r.dir_ = store_dir;
    const std::string colblk = join(store_dir, kColblkName), idx = join(store_dir, kIdxName);
    if (!exists(colblk) || !exists(idx))
        return io_error("存储目录不完整: 缺少 colblk 或 idx: \"" + store_dir + "\"");
    int err = 0;
    bs::Fd fd = bs::open_regular_read(colblk, err);
    if (!fd) return io_error("打开 colblk 失败: " + cause(err));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return io_error("mmap colblk 失败: " + cause(errno));
    if (static_cast<uint64_t>(st.st_size) < kHeaderSize)
        return io_error("colblk 文件过短: " + std::to_string(st.st_size) + " 字节，至少需要 64 字节");
    if (int e = bs::Mapping::map(fd.get(), static_cast<size_t>(st.st_size), r.map_))
        return io_error("mmap colblk 失败: " + cause(e));
    fd = bs::Fd();
    auto h = decode_colblk_header(r.map_.data());
    if (!h) return std::move(h).error();
    r.header_ = *h;
    QV_ASSIGN_OR_RETURN(auto read, FactorDict::read_idx(idx));
    r.dict_ = std::move(read.first);
    const uint64_t po = r.header_.projection_offset, size = r.map_.size();
    // The projection index is read only when the head lies inside the file. Entries that would run
    // past the end are left out, and read_factor_to_matrix checks the bounds of each segment
    // again.
    if (po != 0 && po <= size && size - po >= kProjectionHeadSize) {
        const uint32_t segs = load<uint32_t>(r.map_.data() + po);
        std::vector<std::pair<uint64_t, uint64_t>> index;
        for (uint64_t j = 0; j < segs; ++j) {
            const uint64_t at = po + kProjectionHeadSize + 16 * j;
            if (at + 16 > size) break;
            index.emplace_back(load<uint64_t>(r.map_.data() + at), load<uint64_t>(r.map_.data() + at + 8));
        }
        r.projection_index_ = std::move(index);
    }
    return r;
}

std::pair<std::vector<int32_t>, std::vector<std::string>> FactorStoreReader::template_axes() const
{
    std::vector<int32_t> dates;
    dates.reserve(dict_.dates.size());
    // Dates are cut to their low 32 bits as int32, then sorted and deduplicated, and codes are
    // sorted and deduplicated too. The axes come out in ascending order whatever the dictionary's
    // order.
    for (int64_t d : dict_.dates) dates.push_back(static_cast<int32_t>(static_cast<uint32_t>(d)));
    std::sort(dates.begin(), dates.end());
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    std::vector<std::string> codes = dict_.codes;
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return {std::move(dates), std::move(codes)};
}

FactorStoreReader::IdPositions FactorStoreReader::id_positions(const std::vector<int32_t>& dates,
                                                              const std::vector<std::string>& codes) const
{
    // The template's dates and codes become lookup maps. A code is matched by its part before the
    // first '.', so '600000.SH' in a template meets '600000' in the dictionary; a key listed twice
    // keeps its later position.
    std::unordered_map<int64_t, uint32_t> row_of;
    for (size_t i = 0; i < dates.size(); ++i) row_of[static_cast<int64_t>(dates[i])] = static_cast<uint32_t>(i);
    auto key = [](const std::string& c) { return c.substr(0, c.find('.')); };
    std::unordered_map<std::string, uint32_t> col_of;
    for (size_t i = 0; i < codes.size(); ++i) col_of[key(codes[i])] = static_cast<uint32_t>(i);
    // Resolved once per call: a record then costs two array reads.
    IdPositions at;
    // An id with no position in the template keeps kNone, and the readers pass over it.
    at.row_by_id.assign(dict_.dates.size(), IdPositions::kNone);
    at.col_by_id.assign(dict_.codes.size(), IdPositions::kNone);
    for (size_t i = 0; i < dict_.dates.size(); ++i)
        if (auto it = row_of.find(dict_.dates[i]); it != row_of.end()) at.row_by_id[i] = it->second;
    for (size_t i = 0; i < dict_.codes.size(); ++i)
        if (auto it = col_of.find(key(dict_.codes[i])); it != col_of.end()) at.col_by_id[i] = it->second;
    return at;
}

Result<std::vector<float>> FactorStoreReader::read_factor_to_matrix(uint64_t col_idx,
                                                                    const std::vector<int32_t>& dates,
                                                                    const std::vector<std::string>& codes,
                                                                    Layout layout) const
{
    const size_t R = dates.size(), C = codes.size();
    // R is compared against the limit divided by C, so R·C·4 is never computed when it would
    // overflow.
    if (C && R > std::numeric_limits<size_t>::max() / sizeof(float) / C)
        return memory_error("矩阵过大: " + std::to_string(R) + " x " + std::to_string(C));
    // Every cell starts as the missing marker, so cells with no record stay missing.
    std::vector<float> m(R * C, missing_value());
    const IdPositions at = id_positions(dates, codes);
    auto place = [&](uint32_t did, uint32_t cid, float v) {
        if (did >= at.row_by_id.size() || cid >= at.col_by_id.size()) return;
        size_t r = at.row_by_id[did], c = at.col_by_id[cid];
        if (r == IdPositions::kNone || c == IdPositions::kNone) return;
        // With R = 2 and C = 3, cell (0, 2) is at index 2 row-major and index 4 column-major. A
        // non-finite value is stored as the missing marker, and a later record of the same cell
        // overwrites an earlier one.
        m[layout == Layout::RowMajor ? r * C + c : c * R + r] = std::isfinite(v) ? v : missing_value();
    };
    const uint8_t* base = map_.data();
    const uint64_t size = map_.size();
    // The projection segment is used when its index entry lies inside the file. Otherwise, or for
    // a column past the index, the chunks are walked.
    if (projection_index_ && col_idx < projection_index_->size()) {
        auto [off, len] = (*projection_index_)[col_idx];
        if (off <= size && len <= size - off) {
            QV_TRY_STATUS(for_each_segment_record(base + off, static_cast<size_t>(len), place));
            return m;
        }
    }
    // Chunk path. Rows the header counts must all be readable: a damaged chunk within them is
    // an error, while a partial trailing chunk of an interrupted append is passed over.
    const uint64_t F = header_.factor_count;
    const uint64_t end = header_.projection_offset ? std::min(header_.projection_offset, size) : size;
    uint64_t p = kHeaderSize, placed_rows = 0;
    // Damage is an error only while fewer rows than total_records have been placed. Once all the
    // counted rows are in, whatever follows is treated as an unfinished append and passed over.
    auto damaged = [&](const std::string& why) -> Status {
        if (placed_rows < header_.total_records)
            return io_error("colblk 损坏: 位置 " + std::to_string(p) + " 的 chunk " + why);
        return ok();
    };
    while (p + kChunkHeaderSize <= end) {
        const uint32_t cs = load<uint32_t>(base + p), k = load<uint32_t>(base + p + 4);
        const uint64_t raw = raw_payload_size(k, F);
        const uint64_t len = cs ? cs : raw;
        // The payload bound is the whole mapping rather than the chunk area, matching the header
        // check of the loop.
        if (p + kChunkHeaderSize + len > size) {
            QV_TRY_STATUS(damaged("超出文件末尾"));
            break;
        }
        const uint8_t* payload = base + p + kChunkHeaderSize;
        std::vector<uint8_t> unpacked;
        if (cs) {
            auto d = decompress_frame(payload, cs, raw, "");
            if (!d) {
                QV_TRY_STATUS(damaged("解压失败: " + d.error().message));
                break;
            }
            unpacked = std::move(*d);
            payload = unpacked.data();
        }
        // A column past F places nothing, but the walk still runs, so damage among the counted
        // rows is still reported.
        if (col_idx < F)
            for (uint64_t i = 0; i < k; ++i)
                place(load<uint32_t>(payload + 4 * i), load<uint32_t>(payload + 4 * k + 4 * i),
                      load<float>(payload + 8 * k + 4 * (col_idx * k + i)));
        placed_rows += k;
        p += kChunkHeaderSize + len;
    }
    // The file ends (on a chunk boundary or inside a chunk header) before the rows the header counts.
    QV_TRY_STATUS(damaged("超出文件末尾"));
    return m;
}

namespace {

// One chunk of a factor read: where its ids and the factor's values are (in the mapping, or in
// `unpacked` for a compressed chunk).
struct ChunkPart {
    uint64_t header_pos = 0;
    uint32_t compressed_size = 0, rows = 0;
    const uint8_t* ids = nullptr;     // k date ids, then k code ids
    const uint8_t* values = nullptr;  // k float32
    std::vector<uint8_t> unpacked;
    // Set by the parallel pass when a compressed chunk does not decode; any failed chunk sends the
    // read to the general path.
    bool failed = false;
};

// Consecutive rows of one chunk whose placed rows all fall on one requested date.
struct Run {
    // chunk indexes parts and row is the date's template row. begin and end bound the chunk rows
    // from the run's first placed row to its last, and rows between them may be unplaced.
    uint32_t chunk, row;
    uint32_t begin, end;  // rows of the chunk
    uint64_t placed;      // placed rows among them
};

}  // namespace

// Serves read_factor_entries from the chunks alone when every chunk is intact and decodes.
// std::nullopt sends the caller to the matrix path, which reports the damage.
std::optional<FactorStoreReader::Entries> FactorStoreReader::read_entries_from_chunks(
    uint64_t col_idx, size_t R, size_t C, const IdPositions& at) const
{
    // Every chunk must lie inside the file; otherwise the reading rules for damage apply and
    // the caller takes the general path.
    const uint8_t* base = map_.data();
    const uint64_t size = map_.size(), F = header_.factor_count;
    if (col_idx >= F) return std::nullopt;
    const uint64_t end = header_.projection_offset ? std::min<uint64_t>(header_.projection_offset, size) : size;
    std::vector<ChunkPart> parts;
    uint64_t rows = 0;
    for (uint64_t p = kHeaderSize; p + kChunkHeaderSize <= end;) {
        ChunkPart c;
        c.header_pos = p;
        c.compressed_size = load<uint32_t>(base + p);
        c.rows = load<uint32_t>(base + p + 4);
        const uint64_t len = c.compressed_size ? c.compressed_size : raw_payload_size(c.rows, F);
        // len is compared with the room left after the chunk header, which p + 8 ≤ end ≤ size
        // keeps from wrapping.
        if (len > size - p - kChunkHeaderSize) return std::nullopt;
        rows += c.rows;
        parts.push_back(std::move(c));
        p += kChunkHeaderSize + len;
    }
    // Run::chunk holds the chunk number in 32 bits.
    if (parts.size() > UINT32_MAX) return std::nullopt;
    if (rows < header_.total_records) return std::nullopt;  // missing rows: the general path reports them
    if (header_.projection_offset) {
        // A projected store answers from its chunks only when they hold exactly the rows its
        // segment was built from (they are the segment's source, and take no appends after it).
        if (!projection_index_ || col_idx >= projection_index_->size()) return std::nullopt;
        auto [off, len] = (*projection_index_)[col_idx];
        if (off > size || len > size - off) return std::nullopt;
        const unsigned long long n = ZSTD_getFrameContentSize(base + off, static_cast<size_t>(len));
        // The segment must state its size, and that size must be 12 bytes for every chunk row.
        if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN || n != rows * kSegmentRecordSize)
            return std::nullopt;
    }
    // A placed row: both ids inside the dictionary and both requested; its (row, column).
    auto placed = [&](const ChunkPart& c, uint64_t i, uint32_t& row, uint32_t& col) {
        const uint64_t k = c.rows;
        const uint32_t did = load<uint32_t>(c.ids + 4 * i), cid = load<uint32_t>(c.ids + 4 * k + 4 * i);
        if (did >= at.row_by_id.size() || cid >= at.col_by_id.size()) return false;
        row = at.row_by_id[did];
        col = at.col_by_id[cid];
        return row != IdPositions::kNone && col != IdPositions::kNone;
    };

    // Chunks in parallel: locate (or decompress) the ids and the factor's values, and cut the
    // chunk into runs of one date.
    std::vector<std::vector<Run>> chunk_runs(parts.size());
    auto arena = pool::shared_arena();
    arena.parallel_for(0, parts.size(), [&](size_t t) {
        ChunkPart& c = parts[t];
        const uint64_t k = c.rows;
        const uint8_t* payload = base + c.header_pos + kChunkHeaderSize;
        if (c.compressed_size) {
            auto d = decompress_frame(payload, c.compressed_size, raw_payload_size(k, F), "");
            if (!d) {
                c.failed = true;
                return;
            }
            // Only the ids and this factor's values are kept.
            c.unpacked.resize(12 * k);
            std::memcpy(c.unpacked.data(), d->data(), 8 * k);
            // The factor's column sits at 8k + 4·col_idx·k in the decompressed payload.
            std::memcpy(c.unpacked.data() + 8 * k, d->data() + 8 * k + 4 * col_idx * k, 4 * k);
            c.ids = c.unpacked.data();
            c.values = c.ids + 8 * k;
        } else {
            // An uncompressed chunk is read in place from the mapping, with no copy.
            c.ids = payload;
            c.values = payload + 8 * k + 4 * col_idx * k;
        }
        auto& runs = chunk_runs[t];
        uint32_t row, col;
        for (uint64_t i = 0; i < k; ++i) {
            if (!placed(c, i, row, col)) continue;
            // A run grows over consecutive placed rows of one date. Unplaced rows inside a run are
            // filtered out again when the run is read.
            if (!runs.empty() && runs.back().row == row) {
                runs.back().end = static_cast<uint32_t>(i + 1);
                ++runs.back().placed;
            } else {
                runs.push_back({static_cast<uint32_t>(t), row, static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1), 1});
            }
        }
    });
    for (const auto& c : parts)
        if (c.failed) return std::nullopt;

    // Each date's runs in store order, and its first slot in the output.
    std::vector<uint64_t> first_run(R + 1, 0), start(R + 1, 0);
    // This is a counting sort by date: first_run counts runs and start counts placed rows, then
    // prefix sums turn both into offsets. If date 0 owns runs of 3 and 2 placed rows and date 1
    // one run of 4, start becomes [0, 5, 9].
    for (const auto& runs : chunk_runs)
        for (const auto& run : runs) {
            ++first_run[run.row + 1];
            start[run.row + 1] += run.placed;
        }
    for (size_t r = 0; r < R; ++r) {
        first_run[r + 1] += first_run[r];
        start[r + 1] += start[r];
    }
    std::vector<const Run*> by_row(first_run[R]);
    {
        // Runs are filled in chunk order, and within a chunk in row order, so each date's runs
        // keep store order. The later-record-wins rule depends on this.
        std::vector<uint64_t> cursor(first_run.begin(), first_run.end() - 1);
        for (const auto& runs : chunk_runs)
            for (const auto& run : runs) by_row[cursor[run.row]++] = &run;
    }

    // Dates in parallel: the later record of a cell wins, and the finite cells go out in code
    // order from the date's first slot. Nothing moves afterwards unless cells were dropped.
    Entries e;
    e.date_pos.resize(start[R]);
    e.code_pos.resize(start[R]);
    e.values.resize(start[R]);
    // kept[r] ends up as the number of cells date r actually wrote, which is at most its placed
    // count.
    std::vector<uint64_t> kept(R, 0);
    constexpr size_t kRowsPerTask = 4;
    // Dates go four to a task, and each task keeps one value array and one stamp array of C
    // entries.
    arena.parallel_for(0, (R + kRowsPerTask - 1) / kRowsPerTask, [&](size_t b) {
        std::vector<float> cell(C);
        std::vector<uint32_t> stamp(C, 0), touched;
        for (size_t r = b * kRowsPerTask; r < std::min(R, (b + 1) * kRowsPerTask); ++r) {
            // The tag is different for each of a task's up to four dates and is never 0. stamp can
            // therefore mark this date's cells without being cleared between dates, and cell needs
            // no clearing because only stamped columns are read.
            const uint32_t tag = static_cast<uint32_t>(r - b * kRowsPerTask) + 1;
            touched.clear();
            uint32_t row, col;
            for (uint64_t j = first_run[r]; j < first_run[r + 1]; ++j) {
                const Run& run = *by_row[j];
                const ChunkPart& c = parts[run.chunk];
                for (uint64_t i = run.begin; i < run.end; ++i) {
                    if (!placed(c, i, row, col)) continue;
                    if (stamp[col] != tag) {
                        stamp[col] = tag;
                        touched.push_back(col);
                    }
                    cell[col] = load<float>(c.values + 4 * i);
                }
            }
            uint64_t o = start[r];
            auto keep = [&](uint32_t col) {
                if (std::isfinite(cell[col])) {
                    e.code_pos[o] = col;
                    e.values[o++] = cell[col];
                }
            };
            // When at least one column in eight was touched, a full scan is used; otherwise the
            // touched columns are sorted. Both emit cells in ascending code order, and non-finite
            // values are dropped.
            if (touched.size() * 8 >= C) {
                for (uint32_t col = 0; col < C; ++col)
                    if (stamp[col] == tag) keep(col);
            } else {
                std::sort(touched.begin(), touched.end());
                for (uint32_t col : touched) keep(col);
            }
            // Only the slots actually filled get the date; the slots a dropped cell left behind
            // are removed below.
            std::fill(e.date_pos.begin() + start[r], e.date_pos.begin() + o, static_cast<uint32_t>(r));
            kept[r] = o - start[r];
        }
    });
    uint64_t total = 0;
    for (size_t r = 0; r < R; ++r) total += kept[r];
    // When nothing was dropped, every slot was filled exactly and e is returned as it is.
    if (total == start[R]) return e;
    // Repeated or non-finite cells were dropped: close the gaps.
    std::vector<uint64_t> out_at(R + 1, 0);
    // out_at holds each date's final offset, the prefix sums of the kept counts.
    for (size_t r = 0; r < R; ++r) out_at[r + 1] = out_at[r] + kept[r];
    Entries packed;
    packed.date_pos.resize(total);
    packed.code_pos.resize(total);
    packed.values.resize(total);
    arena.parallel_for(0, R, [&](size_t r) {
        const uint64_t from = start[r], to = out_at[r], n = kept[r];
        std::copy_n(e.date_pos.begin() + from, n, packed.date_pos.begin() + to);
        std::copy_n(e.code_pos.begin() + from, n, packed.code_pos.begin() + to);
        std::copy_n(e.values.begin() + from, n, packed.values.begin() + to);
    }, 4);
    return packed;
}

Result<FactorStoreReader::Entries> FactorStoreReader::read_factor_entries(uint64_t col_idx) const
{
    // Both paths use the sorted axes from template_axes, so entry positions index into those axes.
    auto [dates, codes] = template_axes();
    // Chunks decode independently, so they are read in parallel; a projection segment is one
    // zstd frame, which decodes on one thread only.
    if (auto e = read_entries_from_chunks(col_idx, dates.size(), codes.size(), id_positions(dates, codes)))
        return std::move(*e);
    // When the chunks cannot serve the read, the dense matrix is built instead and scanned as R
    // rows of C cells.
    QV_ASSIGN_OR_RETURN(std::vector<float> m, read_factor_to_matrix(col_idx, dates, codes));
    const size_t R = dates.size(), C = codes.size();
    // Rows are counted, then filled, in parallel: each row's entries land at its prefix offset,
    // so the order is the same as one pass over the matrix.
    std::vector<size_t> start(R + 1, 0);
    auto arena = pool::shared_arena();
    arena.parallel_for(0, R, [&](size_t r) {
        size_t c = 0;
        // Row r's finite count is stored at start[r + 1], so the prefix sum below turns the counts
        // into offsets.
        for (size_t j = 0; j < C; ++j) c += std::isfinite(m[r * C + j]);
        start[r + 1] = c;
    }, 8);
    for (size_t r = 0; r < R; ++r) start[r + 1] += start[r];
    Entries e;
    e.date_pos.resize(start[R]);
    e.code_pos.resize(start[R]);
    e.values.resize(start[R]);
    arena.parallel_for(0, R, [&](size_t r) {
        size_t o = start[r];
        for (size_t j = 0; j < C; ++j)
            if (float v = m[r * C + j]; std::isfinite(v)) {
                e.date_pos[o] = static_cast<uint32_t>(r);
                e.code_pos[o] = static_cast<uint32_t>(j);
                e.values[o++] = v;
            }
    }, 8);
    return e;
}

// The first digit picks the suffix: '6' or '9' gives .SH, '4' or '8' gives .BJ, and anything else
// gives .SZ. So '600000' becomes '600000.SH' and '000001' becomes '000001.SZ'; an empty code comes
// back unchanged.
std::string add_exchange_suffix(const std::string& code)
{
    if (code.empty()) return code;
    switch (code[0]) {
    case '6':
    case '9': return code + ".SH";
    case '4':
    case '8': return code + ".BJ";
    default: return code + ".SZ";
    }
}

// ---------------------------------------------------------------- in-place decompression

Result<uint64_t> decompress_inplace(const std::string& store_dir, void (*log)(const std::string&))
{
    // Rewrites the data file with every chunk uncompressed, keeps the header and returns the
    // number of chunks converted.
    const std::string colblk = join(store_dir, kColblkName), target = join(store_dir, kNewName);
    int err = 0;
    bs::Fd in = bs::open_regular_read(colblk, err);
    if (!in) return io_error(cause(err));
    uint8_t hb[kHeaderSize];
    size_t got = 0;
    int e = bs::pread_all(in.get(), hb, kHeaderSize, 0, &got);
    if (e || got < kHeaderSize) return io_error(e ? cause(e) : std::string("colblk 文件过短，不足 64 字节"));
    QV_ASSIGN_OR_RETURN(ColblkHeader h, decode_colblk_header(hb));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return io_error(cause(errno));
    const uint64_t file_len = static_cast<uint64_t>(st.st_size);
    // The walk stops at the recorded projection offset, so the projection area is not carried
    // over.
    const uint64_t end = h.projection_offset ? h.projection_offset : file_len;
    const uint64_t F = h.factor_count;

    // The new file is written beside the old one and renamed over it in one step: the store
    // always has a complete factors.colblk.
    QV_TRY_STATUS(qv::replace_target::check(bs::resolve_link_target(colblk)));
    // The new file takes the old file's permission bits.
    bs::Fd out = bs::open_fd(target, O_RDWR | O_CREAT | O_TRUNC, err, st.st_mode & 07777);
    if (!out) return io_error(cause(err));
    // Until the rename succeeds, the destructor removes the half-written file on every return.
    struct Cleanup {
        const std::string& path;
        bool keep = false;
        ~Cleanup() { if (!keep) ::unlink(path.c_str()); }
    } cleanup{target};
    if (int w = bs::write_all(out.get(), hb, kHeaderSize)) return io_error(cause(w));
    uint64_t p = kHeaderSize, count = 0, written = kHeaderSize;
    bool any_compressed = false;
    std::vector<uint8_t> buf;
    while (p + kChunkHeaderSize <= end) {
        uint8_t ch[8];
        size_t n = 0;
        // A chunk header that cannot be read in full ends the walk.
        if (bs::pread_all(in.get(), ch, 8, p, &n) != 0 || n < 8) break;
        const uint32_t cs = load<uint32_t>(ch), k = load<uint32_t>(ch + 4);
        const uint64_t raw = raw_payload_size(k, F);
        const uint64_t len = cs ? cs : raw;
        // A chunk whose payload runs past the end of the file fails the whole conversion, and the
        // old file stays in place.
        if (p + kChunkHeaderSize + len > file_len) return io_error(cause(EIO) + ": chunk 数据被截断");
        buf.resize(static_cast<size_t>(len));
        if (int r = bs::pread_all(in.get(), buf.data(), buf.size(), p + 8, &n); r || n < len)
            return io_error(cause(r ? r : EIO));
        std::vector<uint8_t> unpacked;
        const std::vector<uint8_t>* body = &buf;
        if (cs) {
            any_compressed = true;
            auto d = decompress_frame(buf.data(), cs, raw, "");
            if (!d) return io_error("解压失败: " + d.error().message);
            unpacked = std::move(*d);
            body = &unpacked;
        }
        // Each chunk gets a size word of 0 and its row count, the same form the writer's own
        // chunks take.
        uint8_t nh[8];
        store<uint32_t>(nh, 0);
        store<uint32_t>(nh + 4, k);
        if (int w = bs::write_all(out.get(), nh, 8)) return io_error(cause(w));
        if (int w = bs::write_all(out.get(), body->data(), body->size())) return io_error(cause(w));
        written += 8 + body->size();
        ++count;
        // Progress is logged once every 10,000 chunks.
        if (count % 10000 == 0) log("已转换 " + std::to_string(count) + " chunks...\n");
        p += kChunkHeaderSize + len;
    }
    // The projection area is not copied; when chunks grew, the recorded projection offset must
    // still mark the end of the chunks, or readers would stop walking part way.
    if (h.projection_offset && any_compressed) {
        // Written is the end of the new chunks. Pointing the offset there keeps chunk walks
        // stopping at the end of the chunk area.
        h.projection_offset = written;
        std::string nb = encode_colblk_header(h);
        if (int w = bs::pwrite_all(out.get(), nb.data(), nb.size(), 0)) return io_error(cause(w));
    }
    // fsync makes the new contents durable before they take the old file's name.
    if (::fsync(out.get()) != 0) return io_error(cause(errno));
    out = bs::Fd();
    in = bs::Fd();
    // The rename targets the resolved link target, so a link to the data file ends up naming the
    // converted file.
    const std::string real = bs::resolve_link_target(colblk);
    if (::rename(target.c_str(), real.c_str()) != 0) return io_error(cause(errno));
    cleanup.keep = true;
    log("✅ 转换完成，" + std::to_string(count) + " chunks 已转为不压缩格式\n");
    return count;
}

Status check_export_file_name(const std::string& name)
{
    if (name.empty()) return value_error("因子名为空，不能作为文件名");
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return value_error("因子名 '" + name + "' 不能作为文件名: 不能包含路径分隔符或为 '.'/'..'");
    // Leaves room within the 255-byte name limit for the longest temporary suffix of this shape.
    if (name.size() + std::string(".parquet.tmp.4294967295.18446744073709551615").size() > 255)
        return value_error("因子名 '" + name + "' 过长，不能作为文件名");
    return ok();
}

}  // namespace qv::factor_store_v5
