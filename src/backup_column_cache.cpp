/*
 * Builds a column-oriented cache beside a backup file and reads single factor columns back from
 * it. A build maps the backup, checks its header and chunks, numbers every distinct date and code,
 * and orders records by (date id, code id). Into a sibling directory it writes the dictionaries,
 * meta.bin and one zstd block file per block_cols factors, then a manifest holding the source
 * fingerprint and content hashes, and only then swaps the directory into place. Readers accept a
 * cache only when its manifest, file sizes and fingerprint agree, and they decode either the
 * current compressed layout or the legacy uncompressed one.
 */
#include "backup_column_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "backup_store/chunks.hpp"
#include "backup_store/file_io.hpp"
#include "backup_store/format.hpp"
#include "common/pool.hpp"
#include "common/replace_target.hpp"

namespace qv::backup_column_cache {

namespace bs = qv::backup_store;
namespace fs = std::filesystem;
using bs::load;
using bs::store;

namespace {

// The first eight manifest bytes; is_current and is_legacy compare against these to choose between
// the compressed and the uncompressed layout.
constexpr char kMagicV2[8] = {'Q', 'V', 'C', 'L', 'B', 'K', 'V', '2'};
constexpr char kMagicV1[8] = {'Q', 'V', 'C', 'L', 'B', 'K', 'V', '1'};
// Write buffer for the two dictionary files, which are small next to meta.bin and the block files
// that use kBigBuffer.
constexpr size_t kDictBuffer = 4u << 20;
constexpr size_t kBigBuffer = 16u << 20;
constexpr uint64_t kDefaultBudget = 45812984490ull;  // a third of 128 GiB

// A block file may carry, ahead of its payload frame, one zstd skippable frame per column
// with that column's values alone: every zstd decoder passes over skippable frames, so the
// file still decodes to the same row-major payload, while a one-column read decompresses
// only its own column (in pieces, in parallel) instead of the whole block.
constexpr uint32_t kColumnFrameMagic = 0x184D2A5E;  // one of zstd's skippable-frame magics
// Checked together with the frame magic in find_column_copy, so a skippable frame of another
// origin is passed over rather than read as a column.
constexpr char kColumnTag[8] = {'Q', 'V', 'C', 'O', 'L', '0', '0', '1'};
// The 24 bytes are an 8-byte tag, a 4-byte column index, a 4-byte block width and an 8-byte row
// count.
constexpr size_t kColumnHeader = 24;  // tag, column, width, row count
// Rows per compressed piece, which is 512 KiB of 4-byte values; each piece is one parallel task
// when it is written and when it is read.
constexpr uint64_t kColumnPieceRows = 131072;
constexpr int kColumnLevel = 3;

std::string join(const std::string& dir, const char* name) { return dir + "/" + name; }

qv::Error sys_error(int err) { return qv::os_error(err, bs::sys_text(err)); }

// Size of a file, or nullopt when it cannot be obtained.
std::optional<uint64_t> file_size(const std::string& path)
{
    auto st = bs::stat_path(path);
    if (!st) return std::nullopt;
    return static_cast<uint64_t>(st->st_size);
}

// True only when the file exists and is exactly count*width bytes. A product that overflows uint64
// counts as a mismatch instead of wrapping. Example: 1000 records checked at 4 bytes each want a
// meta.bin of 4000 bytes.
bool size_is(const std::string& path, uint64_t count, uint64_t width)
{
    uint64_t want = 0;
    if (!bs::mul_fits(count, width, want)) return false;
    auto s = file_size(path);
    return s && *s == want;
}

// A file written through a large buffer: creation and write errors come back as the
// OSError subclass of the system error.
class BufferedFile {
public:
    static qv::Result<BufferedFile> create(const std::string& path, size_t buffer)
    {
        int err = 0;
        // O_TRUNC lets a rebuild overwrite a file left in the working directory instead of
        // appending to it.
        bs::Fd fd = bs::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, err, 0666);
        if (!fd) return sys_error(err);
        BufferedFile f;
        f.fd_ = std::move(fd);
        f.cap_ = buffer;
        f.buf_.reserve(buffer);
        return f;
    }
    qv::Status write(const void* data, size_t len)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        // A write that would overflow the buffer flushes what is held first, so file order is
        // kept. Example: with a 16 MiB cap, 10 MiB held and 8 MiB coming, the 10 MiB go out and
        // the 8 MiB are buffered.
        if (buf_.size() + len > cap_) QV_TRY_STATUS(flush());
        // A write at least as large as the buffer goes straight to the descriptor, so buf_ never
        // grows past cap_.
        if (len >= cap_) {
            if (int e = bs::write_all(fd_.get(), p, len)) return sys_error(e);
            return qv::ok();
        }
        buf_.insert(buf_.end(), p, p + len);
        return qv::ok();
    }
    qv::Status flush()
    {
        if (!buf_.empty()) {
            if (int e = bs::write_all(fd_.get(), buf_.data(), buf_.size())) return sys_error(e);
            buf_.clear();
        }
        return qv::ok();
    }
    qv::Status close()
    {
        QV_TRY_STATUS(flush());
        // The descriptor is released from fd_ so that it is closed here, where the close result
        // can be reported; an EINTR from close is not reported as an error.
        int f = fd_.release();
        if (f >= 0 && ::close(f) != 0 && errno != EINTR) return sys_error(errno);
        return qv::ok();
    }

private:
    bs::Fd fd_;
    std::vector<uint8_t> buf_;
    size_t cap_ = 0;
};

}  // namespace

namespace {
// Marks the optional trailer after the manifest: this tag and the hashes of meta.bin,
// dict_dates.bin and dict_codes.bin.
constexpr char kSumsTag[8] = {'Q', 'V', 'C', 'K', 'S', 'U', 'M', '1'};
constexpr size_t kSumsSize = 32;  // tag and three hashes
// Every call site here passes r between 1 and 31, so neither shift reaches 64 bits.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
}  // namespace

// Four accumulators take 32-byte stripes, then 8-byte words and single bytes take the tail, and a
// final multiply-xorshift mix spreads the bits. The length is added in, so inputs differing only
// in trailing zero bytes hash differently. This is the value stored in FileSums and compared by
// check_sum.
uint64_t content_hash(const uint8_t* p, size_t n)
{
    constexpr uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full, P3 = 0x165667B19E3779F9ull;
    auto round = [&](uint64_t acc, uint64_t x) { return rotl(acc + x * P2, 31) * P1; };
    uint64_t a = P1 + P2, b = P2, c = 0, d = 0 - P1;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a = round(a, load<uint64_t>(p + i));
        b = round(b, load<uint64_t>(p + i + 8));
        c = round(c, load<uint64_t>(p + i + 16));
        d = round(d, load<uint64_t>(p + i + 24));
    }
    uint64_t h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18) + static_cast<uint64_t>(n);
    for (; i + 8 <= n; i += 8) h = rotl(h ^ round(0, load<uint64_t>(p + i)), 27) * P1 + P3;
    for (; i < n; ++i) h = rotl(h ^ (p[i] * P3), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    return h ^ (h >> 32);
}

qv::Status check_sum(const CacheManifest& m, const char* file, const uint8_t* data, size_t len)
{
    // Manifests without the sums trailer, and legacy caches, are accepted without hashing.
    if (!m.sums || !m.is_current()) return qv::ok();
    std::string_view f(file);
    // The file name picks the stored hash; any name other than meta.bin and dict_dates.bin is
    // compared with the codes hash.
    uint64_t want = f == "meta.bin" ? m.sums->meta : f == "dict_dates.bin" ? m.sums->dates : m.sums->codes;
    if (content_hash(data, len) != want)
        return qv::value_error(std::string(file) + " 的校验和与 manifest 记录不符，缓存可能损坏");
    return qv::ok();
}

bool CacheManifest::is_current() const { return std::memcmp(magic, kMagicV2, 8) == 0; }
bool CacheManifest::is_legacy() const { return std::memcmp(magic, kMagicV1, 8) == 0; }

// The last block holds what is left of the factors. Example: 10 factors with block_cols 4 give
// widths 4, 4 and 2 for g = 0, 1 and 2. g must lie below block_count, or the subtraction wraps.
uint64_t CacheManifest::block_width(uint64_t g) const
{
    uint64_t c0 = g * block_cols;
    return std::min<uint64_t>(block_cols, factor_count - c0);
}

std::string block_path(const std::string& dir, uint64_t g)
{
    char name[32];
    // At least three digits, zero-padded; groups from 1000 on simply get a longer name.
    std::snprintf(name, sizeof name, "blk_%03llu.bin", static_cast<unsigned long long>(g));
    return join(dir, name);
}

qv::Result<CacheManifest> load_manifest(const std::string& dir)
{
    int err = 0;
    char stage = 0;
    auto bytes = bs::read_whole_file(join(dir, "manifest.bin"), err, stage);
    if (!bytes) return qv::io_error("读取 manifest.bin 失败: " + bs::sys_text(err));
    // The fixed part takes bytes 0 to 59; shorter files are refused, while longer ones are allowed
    // because they may carry the sums trailer.
    if (bytes->size() < kManifestSize)
        return qv::value_error("解析 manifest.bin 失败: 需要 60 字节，文件只有 " + std::to_string(bytes->size()) + " 字节");
    const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
    CacheManifest m;
    std::memcpy(m.magic, p, 8);
    m.version = load<uint32_t>(p + 8);
    m.source_size = load<uint64_t>(p + 12);
    m.source_mtime_secs = load<uint64_t>(p + 20);
    m.source_mtime_nanos = load<uint32_t>(p + 28);
    m.record_count = load<uint64_t>(p + 32);
    m.factor_count = load<uint32_t>(p + 40);
    m.record_size = load<uint32_t>(p + 44);
    m.block_cols = load<uint32_t>(p + 48);
    m.code_count = load<uint32_t>(p + 52);
    m.date_count = load<uint32_t>(p + 56);
    // The hashes follow the 8-byte tag at kManifestSize, which is why they are read at 68, 76 and
    // 84. Without the tag, sums stays empty and check_sum skips every file.
    if (bytes->size() >= kManifestSize + kSumsSize && std::memcmp(p + kManifestSize, kSumsTag, 8) == 0)
        m.sums = FileSums{load<uint64_t>(p + 68), load<uint64_t>(p + 76), load<uint64_t>(p + 84)};
    return m;
}

qv::Status save_manifest(const std::string& dir, const CacheManifest& m)
{
    // Large enough for the fixed part plus the sums trailer; len grows by kSumsSize only when sums
    // are present, matching what load_manifest accepts.
    uint8_t b[kManifestSize + kSumsSize];
    std::memcpy(b, m.magic, 8);
    store<uint32_t>(b + 8, m.version);
    store<uint64_t>(b + 12, m.source_size);
    store<uint64_t>(b + 20, m.source_mtime_secs);
    store<uint32_t>(b + 28, m.source_mtime_nanos);
    store<uint64_t>(b + 32, m.record_count);
    store<uint32_t>(b + 40, m.factor_count);
    store<uint32_t>(b + 44, m.record_size);
    store<uint32_t>(b + 48, m.block_cols);
    store<uint32_t>(b + 52, m.code_count);
    store<uint32_t>(b + 56, m.date_count);
    size_t len = kManifestSize;
    if (m.sums) {
        std::memcpy(b + kManifestSize, kSumsTag, 8);
        store<uint64_t>(b + 68, m.sums->meta);
        store<uint64_t>(b + 76, m.sums->dates);
        store<uint64_t>(b + 84, m.sums->codes);
        len += kSumsSize;
    }
    int err = 0;
    bs::Fd fd = bs::open_fd(join(dir, "manifest.bin"), O_WRONLY | O_CREAT | O_TRUNC, err, 0666);
    if (!fd) return qv::io_error("写入 manifest.bin 失败: " + bs::sys_text(err));
    if (int e = bs::write_all(fd.get(), b, len)) return qv::io_error("写入 manifest.bin 失败: " + bs::sys_text(e));
    return qv::ok();
}

bool validate_v2_cache_files(const std::string& dir, const CacheManifest& m)
{
    if (m.version != 2 || m.block_cols == 0) return false;
    // Each current meta.bin row is two 16-bit ids (4 bytes), each code entry a zero-padded 16-byte
    // slot, and each date an 8-byte value. Block files are only required to exist, since their
    // compressed size cannot be predicted.
    if (!size_is(join(dir, "meta.bin"), m.record_count, 4)) return false;
    if (!size_is(join(dir, "dict_codes.bin"), m.code_count, 16)) return false;
    if (!size_is(join(dir, "dict_dates.bin"), m.date_count, 8)) return false;
    for (uint64_t g = 0; g < m.block_count(); ++g)
        if (!file_size(block_path(dir, g))) return false;
    return true;
}

bool validate_v1_cache_files(const std::string& dir, const CacheManifest& m)
{
    if (m.version != 1 || m.block_cols == 0) return false;
    // A legacy meta row is 12 bytes (an 8-byte date and a 4-byte code id), and a legacy code entry
    // is a 4-byte length plus 32 bytes.
    if (!size_is(join(dir, "meta.bin"), m.record_count, 12)) return false;
    if (!size_is(join(dir, "codes.bin"), m.code_count, 36)) return false;
    for (uint64_t g = 0; g < m.block_count(); ++g) {
        uint64_t bytes = 0;
        // Legacy blocks hold uncompressed 8-byte values, so their exact size follows from
        // record_count times block width; an overflowing product makes the cache invalid.
        if (!bs::mul_fits(m.record_count, 8 * m.block_width(g), bytes)) return false;
        if (!size_is(block_path(dir, g), bytes, 1)) return false;
    }
    return true;
}

namespace {

qv::Result<Fingerprint> fingerprint_of(const struct stat& st)
{
    // The seconds are stored unsigned in the manifest, so a time before the epoch is refused
    // instead of being wrapped into a huge value.
    if (st.st_mtim.tv_sec < 0)
        return qv::value_error("源文件时间戳无效: 修改时间早于 1970-01-01 (" + std::to_string(st.st_mtim.tv_sec) + "s)");
    return Fingerprint{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
                       static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

bool cache_files_valid(const std::string& dir, const CacheManifest& m)
{
    if (m.is_current()) return validate_v2_cache_files(dir, m);
    if (m.is_legacy()) return validate_v1_cache_files(dir, m);
    return false;
}

}  // namespace

qv::Result<Fingerprint> source_fingerprint(const std::string& backup_file)
{
    int err = 0;
    auto st = bs::stat_path(backup_file, &err);
    if (!st) return qv::io_error("读取源文件元数据失败: " + bs::sys_text(err));
    return fingerprint_of(*st);
}

qv::Result<std::optional<CacheManifest>> try_get_valid_manifest(const std::string& dir, const std::string& backup_file)
{
    // A missing directory, an unreadable manifest or files of the wrong size all mean "no usable
    // cache", reported as an empty optional rather than an error; only failing to stat the backup
    // itself is an error.
    if (!bs::stat_path(dir)) return std::optional<CacheManifest>();
    auto m = load_manifest(dir);
    if (!m.ok() || !cache_files_valid(dir, *m)) return std::optional<CacheManifest>();
    QV_ASSIGN_OR_RETURN(Fingerprint fp, source_fingerprint(backup_file));
    // Any change in the backup's size or modification time to the nanosecond marks the cache
    // stale.
    if (fp.size != m->source_size || fp.mtime_secs != m->source_mtime_secs || fp.mtime_nanos != m->source_mtime_nanos)
        return std::optional<CacheManifest>();
    return std::optional<CacheManifest>(*m);
}

// Chooses how many blocks one pass over the records fills at once. One block needs
// record_count*block_cols*4 bytes. Example: 1,000,000 records, 100 columns and a 4 GiB budget give
// 400,000,000 bytes a block and a group of 10. The result is at least 1 and at most blocks.
uint64_t compute_group_size(uint64_t record_count, uint64_t block_cols, uint64_t blocks,
                            std::optional<double> memory_budget_gb)
{
    uint64_t budget;
    if (memory_budget_gb) {
        double b = *memory_budget_gb * 1024.0 * 1024.0 * 1024.0;
        // The negated comparison also catches NaN, which fails every comparison.
        if (!(b > 0)) budget = 0;  // negative and NaN
        else if (b >= 18446744073709551615.0) budget = std::numeric_limits<uint64_t>::max();
        else budget = static_cast<uint64_t>(b);
    } else {
        uint64_t total = bs::total_memory_bytes();
        budget = total ? total / 3 : kDefaultBudget;
    }
    uint64_t one = 0;
    uint64_t group;
    // When the block size overflows, one block per pass is the only choice left; a zero-sized
    // block, from zero records, also gives 1 to avoid dividing by zero.
    if (!bs::mul_fits(record_count, block_cols, one) || !bs::mul_fits(one, 4, one)) group = 1;
    else if (one == 0) group = 1;
    else group = std::max<uint64_t>(1, budget / one);
    return std::min(group, blocks);
}

// ---------------------------------------------------------------- build

namespace {

struct HeaderValues {
    uint32_t version = 0;
    uint64_t record_count = 0;
    uint32_t record_size = 0;
    uint32_t factor_count = 0;
    uint32_t chunk_count = 0;
};

qv::Result<HeaderValues> parse_header(const uint8_t* data, size_t len)
{
    // Every later check relies on a whole header being present, which also keeps len - kHeaderSize
    // below from wrapping.
    if (len < bs::kHeaderSize) return qv::value_error("备份文件头部不足64字节");
    if (!bs::has_magic(data, len)) return qv::value_error("仅支持 QVBACKUP 格式构建列缓存");
    bs::Header h = bs::Header::parse(data);
    if (h.version < 2 || h.version > 4)
        return qv::value_error("列缓存仅支持 QVBACKUP v2/v3/v4 格式，当前版本为 " + std::to_string(h.version));
    // Version 2 has its own record layout, while versions 3 and 4 share one; a header whose record
    // size disagrees with its factor count is refused.
    uint64_t rs = h.version == 2 ? bs::v2_record_size(h.factor_count) : bs::v3_record_size(h.factor_count);
    if (h.record_size != rs)
        return qv::value_error("记录大小不匹配: 头部为 " + std::to_string(h.record_size) + ", 计算为 " + std::to_string(rs));
    // Only versions 2 and 3 store rows uncompressed after the header, so only they can be measured
    // against the file length here; version-4 chunks are checked in RecordSource::open.
    if (h.version != 4) {
        uint64_t bytes = 0;
        // a count whose rows cannot even be addressed cannot be in the file either
        if (!bs::mul_fits(h.record_count, rs, bytes) || bytes > len - bs::kHeaderSize)
            return qv::value_error("备份文件被截断，无法构建列缓存");
    }
    return HeaderValues{h.version, h.record_count, h.record_size, h.factor_count, h.chunk_count};
}

// Calls visit(record_index, row) for every record in file order; version-4 chunks are
// decompressed one at a time into a reused buffer.
class RecordSource {
public:
    static qv::Result<RecordSource> open(const uint8_t* data, size_t len, const HeaderValues& h)
    {
        RecordSource s;
        s.data_ = data;
        s.h_ = h;
        // Versions 2 and 3 need no preparation, since rows are read in place from the mapping.
        if (h.version != 4) return s;
        QV_ASSIGN_OR_RETURN(auto chunks, bs::walk_chunks(data, len, h.chunk_count));
        uint64_t rows = 0;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto& c = chunks[i];
            // Bytes that are no zstd frame do not decompress: that is the decoder's error,
            // not a count too large for a valid frame.
            if (std::string e = bs::frame_sequence_error(data + c.data_offset, c.compressed_size); !e.empty())
                return qv::io_error("zstd 解压失败: " + e);
            // Counts are checked against what the compressed bytes can hold before any
            // buffer is sized from them: a damaged count never asks for memory.
            uint64_t need = 0;
            // This product check also guarantees that the size_t size computed for this chunk in
            // for_each cannot overflow.
            if (!bs::mul_fits(c.row_count, h.record_size, need) ||
                !bs::frame_can_hold(data + c.data_offset, c.compressed_size, need))
                return qv::value_error("chunk " + std::to_string(i) + " 的记录数 " + std::to_string(c.row_count) +
                                       " 超出其压缩数据可容纳的大小，备份文件可能损坏");
            rows += c.row_count;
        }
        // The chunks must account for exactly the header's record count, which is also what
        // number_and_order sized its arrays from.
        if (rows != h.record_count)
            return qv::value_error("chunk 记录数之和 " + std::to_string(rows) + " 与文件头记录数 " +
                                   std::to_string(h.record_count) + " 不符，备份文件可能损坏");
        s.chunks_ = std::move(chunks);
        return s;
    }

    // `verify`: rows of the version-3 layout must carry their checksum.
    template <class F>
    qv::Status for_each(F&& visit, bool verify = false)
    {
        const uint64_t rs = h_.record_size;
        // Version-2 rows have no per-row checksum, so verification is switched off for them
        // whatever the caller asked.
        verify = verify && h_.version != 2;
        auto check = [&](const uint8_t* rows, uint64_t count, uint64_t first) -> qv::Status {
            if (!verify) return qv::ok();
            // first_bad_v3_row returns count when every row passes; otherwise the error names the
            // record's index in the whole file.
            uint64_t bad = bs::first_bad_v3_row(rows, count, rs, h_.factor_count);
            if (bad == count) return qv::ok();
            return qv::value_error("备份文件第 " + std::to_string(first + bad) + " 条记录校验和不匹配，文件可能损坏");
        };
        if (h_.version != 4) {
            const uint8_t* base = data_ + bs::kHeaderSize;
            // All rows of an uncompressed file are checked before the first visit, so a damaged
            // file is refused before any row is used.
            QV_TRY_STATUS(check(base, h_.record_count, 0));
            for (uint64_t i = 0; i < h_.record_count; ++i) visit(i, base + i * rs);
            return qv::ok();
        }
        uint64_t index = 0;
        for (const auto& c : chunks_) {
            size_t need = static_cast<size_t>(uint64_t(c.row_count) * rs);
            // scratch_ only grows, so a chunk no larger than an earlier one reuses the buffer
            // without reallocating.
            if (scratch_.size() < need) scratch_.resize(need);
            uint64_t actual = 0;
            std::string e = bs::decompress_frame_exact(data_ + c.data_offset, c.compressed_size, scratch_.data(), need,
                                                       &actual);
            if (!e.empty()) {
                if (e == "decompressed size differs")
                    return qv::value_error("chunk 解压后大小 " + std::to_string(actual) + " 与记录数 " +
                                           std::to_string(c.row_count) + " × " + std::to_string(rs) + " 不符，备份文件可能损坏");
                return qv::io_error("zstd 解压失败: " + e);
            }
            // The checksums of a chunk are checked before its rows are visited, but rows of
            // earlier chunks have already been visited when a later chunk fails.
            QV_TRY_STATUS(check(scratch_.data(), c.row_count, index));
            for (uint32_t k = 0; k < c.row_count; ++k) visit(index++, scratch_.data() + uint64_t(k) * rs);
        }
        // Releases the largest chunk buffer after each pass; the next pass allocates it again.
        std::vector<uint8_t>().swap(scratch_);
        return qv::ok();
    }

private:
    const uint8_t* data_ = nullptr;
    HeaderValues h_;
    std::vector<bs::ChunkRef> chunks_;
    std::vector<uint8_t> scratch_;
};

inline std::string_view record_code(const uint8_t* row, uint32_t version)
{
    return version == 2 ? bs::v2_code_bytes(row) : bs::v3_code_bytes(row);
}

// Factor c of a record as the cache stores it: version 2 rounded to 32 bits, versions
// 3 and 4 bit for bit (NaN payloads included).
inline uint32_t record_bits(const uint8_t* row, uint32_t version, uint64_t c)
{
    if (version == 2) {
        // Version 2 rounds its stored value to float here, so every cache version holds 4-byte
        // values.
        float f = static_cast<float>(bs::v2_factor(row, c));
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    }
    // Versions 3 and 4 already hold 4-byte factors, starting 32 bytes into the row, and are copied
    // bit for bit.
    return load<uint32_t>(row + 32 + 4 * c);
}

// Ids are assigned in first-seen order. position and order are inverse permutations between record
// index and cache row.
struct Numbering {
    std::vector<int64_t> dates;       // by id
    std::vector<std::string> codes;   // by id
    std::vector<uint16_t> date_ids, code_ids;  // per record
    std::vector<uint32_t> position;   // record -> cache row
    std::vector<uint32_t> order;      // cache row -> record
};

qv::Result<Numbering> number_and_order(RecordSource& src, const HeaderValues& h)
{
    Numbering nb;
    const uint64_t N = h.record_count;
    nb.date_ids.resize(N);
    nb.code_ids.resize(N);
    std::unordered_map<int64_t, uint32_t> date_map;
    std::unordered_map<std::string, uint32_t, backup_reader::CodeHash, std::equal_to<>> code_map;
    QV_TRY_STATUS(src.for_each([&](uint64_t i, const uint8_t* row) {
        int64_t d = bs::row_date(row);
        auto dit = date_map.find(d);
        uint32_t did;
        if (dit == date_map.end()) {
            did = static_cast<uint32_t>(nb.dates.size());
            date_map.emplace(d, did);
            nb.dates.push_back(d);
        } else {
            did = dit->second;
        }
        std::string_view raw = record_code(row, h.version);
        std::string lossy;
        std::string_view code = raw;
        // Invalid UTF-8 is replaced before lookup, so two raw codes that map to the same replaced
        // text share an id.
        if (!bs::utf8_valid(raw)) code = lossy = bs::utf8_lossy(raw);
        auto cit = code_map.find(code);
        uint32_t cid;
        if (cit == code_map.end()) {
            cid = static_cast<uint32_t>(nb.codes.size());
            code_map.emplace(std::string(code), cid);
            nb.codes.emplace_back(code);
        } else {
            cid = cit->second;
        }
        // The narrowing can truncate ids beyond 65535, but the size checks after the pass refuse
        // such a file before the ids are used.
        nb.date_ids[i] = static_cast<uint16_t>(did);
        nb.code_ids[i] = static_cast<uint16_t>(cid);
    }, /*verify*/ true));
    if (nb.dates.size() > kMaxDictEntries)
        return qv::value_error("日期数量 " + std::to_string(nb.dates.size()) + " 超过 65535 限制");
    if (nb.codes.size() > kMaxDictEntries)
        return qv::value_error("代码数量 " + std::to_string(nb.codes.size()) + " 超过 65535 限制");
    // (date id, code id) as one 32-bit key: sort key and record number together
    std::vector<uint64_t> keyed(N);
    for (uint64_t i = 0; i < N; ++i)
        keyed[i] = (uint64_t(nb.date_ids[i]) << 48) | (uint64_t(nb.code_ids[i]) << 32) | i;
    std::sort(keyed.begin(), keyed.end());
    nb.order.resize(N);
    nb.position.resize(N);
    for (uint64_t r = 0; r < N; ++r) {
        uint32_t rec = static_cast<uint32_t>(keyed[r] & 0xFFFFFFFFu);
        nb.order[r] = rec;
        nb.position[rec] = static_cast<uint32_t>(r);
    }
    return nb;
}

qv::Result<FileSums> write_dictionaries(const std::string& dir, const Numbering& nb)
{
    FileSums sums;
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes, size_t buffer, uint64_t& sum) -> qv::Status {
        // The hash is taken from the bytes in memory before writing, and it is the value later
        // compared with the file as read back.
        sum = content_hash(bytes.data(), bytes.size());
        QV_ASSIGN_OR_RETURN(BufferedFile f, BufferedFile::create(join(dir, name), buffer));
        QV_TRY_STATUS(f.write(bytes.data(), bytes.size()));
        return f.close();
    };
    std::vector<uint8_t> bytes(nb.dates.size() * 8);
    // Dates are written as raw 8-byte values in id order, so a date's id is its index in
    // dict_dates.bin.
    if (!bytes.empty()) std::memcpy(bytes.data(), nb.dates.data(), bytes.size());
    QV_TRY_STATUS(write("dict_dates.bin", bytes, kDictBuffer, sums.dates));
    bytes.assign(nb.codes.size() * 16, 0);
    for (size_t i = 0; i < nb.codes.size(); ++i)
        std::memcpy(bytes.data() + 16 * i, nb.codes[i].data(), std::min<size_t>(nb.codes[i].size(), bs::kMaxStoredCodeBytes));
    QV_TRY_STATUS(write("dict_codes.bin", bytes, kDictBuffer, sums.codes));
    bytes.resize(nb.order.size() * 4);
    for (size_t r = 0; r < nb.order.size(); ++r) {
        // meta.bin is written in cache-row order, so row r holds the date and code ids of record
        // order[r].
        store<uint16_t>(bytes.data() + 4 * r, nb.date_ids[nb.order[r]]);
        store<uint16_t>(bytes.data() + 4 * r + 2, nb.code_ids[nb.order[r]]);
    }
    QV_TRY_STATUS(write("meta.bin", bytes, kBigBuffer, sums.meta));
    return sums;
}

// The skippable column frames of one block (N rows, w columns, row-major): for each
// column, the 24-byte header and its values as zstd frames of kColumnPieceRows rows.
// Nothing when a column would not fit a skippable frame's 32-bit size.
qv::Result<std::vector<uint8_t>> column_frames(const std::vector<uint32_t>& block, uint64_t N, uint64_t w)
{
    std::vector<uint8_t> out;
    // A column larger than half the 32-bit range gets no copy, and nothing at all is emitted for
    // the block; readers then stream the payload frame instead.
    if (N == 0 || N * 4 > std::numeric_limits<uint32_t>::max() / 2) return out;
    // Example: 300,000 rows give 3 pieces of 131072, 131072 and 37856 rows.
    const uint64_t pieces = (N + kColumnPieceRows - 1) / kColumnPieceRows;
    std::vector<std::vector<uint8_t>> frames(w * pieces);
    std::atomic<bool> failed{false};
    std::string error;
    std::mutex m;
    auto arena = qv::pool::shared_arena();
    arena.parallel_for(0, w * pieces, [&](size_t t) {
        // Once a task has failed, the remaining tasks return without compressing.
        if (failed) return;
        // Task t is piece k of column p, so all pieces of one column sit next to each other in
        // frames.
        const uint64_t p = t / pieces, k = t % pieces;
        const uint64_t r0 = k * kColumnPieceRows, r1 = std::min(N, r0 + kColumnPieceRows);
        std::vector<uint32_t> col(r1 - r0);
        for (uint64_t r = r0; r < r1; ++r) col[r - r0] = block[r * w + p];
        auto f = bs::compress_frame(reinterpret_cast<const uint8_t*>(col.data()), col.size() * 4, kColumnLevel);
        if (!f.ok()) {
            std::lock_guard<std::mutex> g(m);
            error = f.error().message;
            failed = true;
            return;
        }
        frames[t] = std::move(*f);
    });
    if (failed) return qv::io_error("zstd 压缩失败: " + error);
    for (uint64_t p = 0; p < w; ++p) {
        uint64_t size = kColumnHeader;
        for (uint64_t k = 0; k < pieces; ++k) size += frames[p * pieces + k].size();
        // A skippable frame records its size in 32 bits; if any column would exceed that, the
        // whole block is written without copies rather than with only some of them.
        if (size > std::numeric_limits<uint32_t>::max()) return std::vector<uint8_t>();
        size_t at = out.size();
        out.resize(at + 8 + kColumnHeader);
        uint8_t* h = out.data() + at;
        store<uint32_t>(h, kColumnFrameMagic);
        store<uint32_t>(h + 4, static_cast<uint32_t>(size));
        std::memcpy(h + 8, kColumnTag, 8);
        store<uint32_t>(h + 16, static_cast<uint32_t>(p));
        store<uint32_t>(h + 20, static_cast<uint32_t>(w));
        // The header stores the block width and row count, which find_column_copy compares with
        // the manifest.
        store<uint64_t>(h + 24, N);
        for (uint64_t k = 0; k < pieces; ++k) {
            auto& f = frames[p * pieces + k];
            out.insert(out.end(), f.begin(), f.end());
            // Each piece's memory is freed as soon as it is copied, so the compressed data is not
            // held twice.
            std::vector<uint8_t>().swap(f);
        }
    }
    return out;
}

// Blocks group by group: one pass over the records per group.
qv::Status write_block_groups(const std::string& dir, RecordSource& src, const HeaderValues& h, const Numbering& nb,
                              uint64_t B, uint64_t group)
{
    const uint64_t N = h.record_count, F = h.factor_count;
    // Blocks are processed group blocks at a time, and each group costs one more pass over every
    // record, including decompression for version 4.
    const uint64_t blocks = (F + B - 1) / B;
    for (uint64_t g0 = 0; g0 < blocks; g0 += group) {
        uint64_t g1 = std::min(blocks, g0 + group);
        std::vector<std::vector<uint32_t>> buf(g1 - g0);
        for (uint64_t g = g0; g < g1; ++g) {
            uint64_t w = std::min(B, F - g * B);
            try {
                // A failed allocation is reported as a memory error instead of escaping as an
                // exception.
                buf[g - g0].assign(N * w, 0);
            } catch (const std::bad_alloc&) {
                return qv::memory_error("列缓存块缓冲区分配失败");
            }
        }
        QV_TRY_STATUS(src.for_each([&](uint64_t j, const uint8_t* row) {
            // A record's values go to its sorted cache row, so all block files follow the same row
            // order as meta.bin.
            uint64_t p = nb.position[j];
            for (uint64_t g = g0; g < g1; ++g) {
                uint64_t c0 = g * B, w = std::min(B, F - c0);
                uint32_t* dst = buf[g - g0].data() + p * w;
                for (uint64_t c = 0; c < w; ++c) dst[c] = record_bits(row, h.version, c0 + c);
            }
        }));
        for (uint64_t g = g0; g < g1; ++g) {
            auto& b = buf[g - g0];
            const uint64_t w = std::min(B, F - g * B);
            QV_ASSIGN_OR_RETURN(std::vector<uint8_t> columns, column_frames(b, N, w));
            // Multithreaded compression is used only for payloads of at least 8 MiB; smaller ones
            // get 0 workers.
            const int workers = b.size() * 4 >= (8u << 20) ? static_cast<int>(qv::pool::shared_size()) : 0;
            auto frame = bs::compress_frame(reinterpret_cast<const uint8_t*>(b.data()), b.size() * 4, bs::kZstdLevel,
                                            workers);
            if (!frame.ok()) return qv::io_error("zstd 压缩失败: " + frame.error().message);
            // The row-major buffer is freed before the file is written, so at most the compressed
            // copies stay in memory.
            std::vector<uint32_t>().swap(b);
            QV_ASSIGN_OR_RETURN(BufferedFile f, BufferedFile::create(block_path(dir, g), kBigBuffer));
            uint64_t len = uint64_t(N) * w * 4;
            // A block file is the 8-byte uncompressed payload length, then the column frames, then
            // the payload frame; read_factor_from_v2_block reads it in that order.
            QV_TRY_STATUS(f.write(&len, 8));
            QV_TRY_STATUS(f.write(columns.data(), columns.size()));
            QV_TRY_STATUS(f.write(frame->data(), frame->size()));
            QV_TRY_STATUS(f.close());
        }
    }
    return qv::ok();
}

}  // namespace

namespace testing {
namespace {
// When set, it is called with the backup path after the source is opened and checked, just before
// the working directory is created.
std::atomic<void (*)(const std::string&)> g_build_hook{nullptr};
}
void set_build_hook(void (*hook)(const std::string&)) { g_build_hook.store(hook); }
}  // namespace testing

namespace {

// Moves the finished build in place of `dir`. The old directory is set aside first and
// only removed once the new one stands, and put back when the swap fails.
qv::Status swap_in(const std::string& built, const std::string& dir)
{
    std::error_code ec;
    std::string aside;
    // Checked again immediately before the rename, since the path may have changed while the build
    // ran.
    QV_TRY_STATUS(qv::replace_target::check(dir, qv::replace_target::Kind::Directory));
    if (fs::exists(fs::symlink_status(dir, ec))) {
        aside = bs::temp_sibling_name(dir);
        // The old cache is renamed aside rather than deleted, so it can be restored if the new
        // directory cannot take its place.
        if (::rename(dir.c_str(), aside.c_str()) != 0) return qv::io_error("删除旧缓存目录失败: " + bs::sys_text(errno));
    }
    if (::rename(built.c_str(), dir.c_str()) != 0) {
        int e = errno;
        // Puts the old cache back under its name; a failure of that restore is ignored and the
        // rename error is reported.
        if (!aside.empty()) (void)::rename(aside.c_str(), dir.c_str());
        return qv::io_error("创建缓存目录失败: " + bs::sys_text(e));
    }
    if (!aside.empty()) fs::remove_all(aside, ec);  // a leftover is removed by a later build
    return qv::ok();
}

// A directory beside the cache that is removed unless the build completes.
struct BuildDir {
    std::string path;
    bool keep = false;
    ~BuildDir()
    {
        std::error_code ec;
        // Runs on every early return of a build, so a half-written working directory does not stay
        // beside the cache.
        if (!keep && !path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

qv::Result<BuildResult> build_cache_internal(const std::string& backup_file, uint64_t block_cols, bool force_rebuild,
                                             std::optional<double> memory_budget_gb)
{
    if (block_cols == 0) return qv::value_error("block_cols 必须大于 0");
    // The manifest stores block_cols in 32 bits.
    if (block_cols > std::numeric_limits<uint32_t>::max())
        return qv::value_error("block_cols " + std::to_string(block_cols) + " 超出范围，最大为 4294967295");
    if (!bs::stat_path(backup_file)) return qv::file_not_found("备份文件不存在");
    const std::string dir = backup_file + kCacheSuffix;
    if (!force_rebuild) {
        QV_ASSIGN_OR_RETURN(auto valid, try_get_valid_manifest(dir, backup_file));
        // A valid cache is returned as is, with the built flag false.
        if (valid) return BuildResult{dir, *valid, false};
    }
    // The finished build is renamed over the cache path: only a directory may stand there.
    QV_TRY_STATUS(qv::replace_target::check(dir, qv::replace_target::Kind::Directory));

    // The backup is opened and checked before the cache is touched: a missing, damaged or
    // unreadable backup leaves the existing cache (and the file system) as it was.
    int err = 0;
    bs::Fd fd = bs::open_regular_read(backup_file, err);
    if (!fd) return qv::io_error("无法打开备份文件: " + bs::sys_text(err));
    // The fingerprint is taken from the file about to be read: rows appended during the
    // build then change it, and the cache counts as stale instead of complete.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return qv::io_error("读取源文件元数据失败: " + bs::sys_text(errno));
    QV_ASSIGN_OR_RETURN(Fingerprint fp, fingerprint_of(st));
    // The mapping covers the size taken when the fingerprint was read, so the rows read match the
    // recorded fingerprint.
    const size_t len = static_cast<size_t>(st.st_size);
    if (len < bs::kHeaderSize) return qv::value_error("备份文件头部不足64字节");
    bs::Mapping map;
    if (int e = bs::Mapping::map(fd.get(), len, map, true)) return qv::io_error("无法映射备份文件: " + bs::sys_text(e));
    QV_ASSIGN_OR_RETURN(HeaderValues h, parse_header(map.data(), len));
    // Zero factors would mean zero blocks and empty block widths.
    if (h.factor_count == 0) return qv::value_error("备份文件因子数为 0，无法构建列缓存");
    // Cache rows and record indices are kept in 32 bits in position, order and the sort key.
    if (h.record_count > std::numeric_limits<uint32_t>::max())
        return qv::value_error("记录数 " + std::to_string(h.record_count) + " 超过列缓存上限 4294967295");
    uint64_t block_bytes = 0;
    // One block buffer holds record_count times the block width at 4 bytes each; limiting it to
    // half the size_t range leaves room for the compressed copies made from it.
    if (!bs::mul_fits(h.record_count, std::min<uint64_t>(block_cols, h.factor_count) * 4, block_bytes) ||
        block_bytes > std::numeric_limits<size_t>::max() / 2)
        return qv::value_error("列缓存块过大: 记录数 " + std::to_string(h.record_count) + " × 块列数 " +
                               std::to_string(block_cols));
    // Rounds up so the last, narrower block still gets a file.
    const uint64_t blocks = (uint64_t(h.factor_count) + block_cols - 1) / block_cols;
    const uint64_t group = compute_group_size(h.record_count, block_cols, blocks, memory_budget_gb);
    QV_ASSIGN_OR_RETURN(RecordSource src, RecordSource::open(map.data(), len, h));
    if (auto hook = testing::g_build_hook.load()) hook(backup_file);

    // Built in a sibling directory and swapped in only when complete.
    bs::remove_stale_temps(dir);
    BuildDir work{bs::temp_sibling_name(dir)};
    if (::mkdir(work.path.c_str(), 0777) != 0) {
        int e = errno;
        // Clearing the path keeps BuildDir from deleting a directory this build did not create.
        work.path.clear();
        return qv::io_error("创建缓存目录失败: " + bs::sys_text(e));
    }
    QV_ASSIGN_OR_RETURN(Numbering nb, number_and_order(src, h));
    QV_ASSIGN_OR_RETURN(FileSums sums, write_dictionaries(work.path, nb));
    QV_TRY_STATUS(write_block_groups(work.path, src, h, nb, block_cols, std::max<uint64_t>(1, group)));

    CacheManifest m;
    m.source_size = fp.size;
    m.source_mtime_secs = fp.mtime_secs;
    m.source_mtime_nanos = fp.mtime_nanos;
    m.record_count = h.record_count;
    m.factor_count = h.factor_count;
    m.record_size = h.record_size;
    m.block_cols = static_cast<uint32_t>(block_cols);
    m.code_count = static_cast<uint32_t>(nb.codes.size());
    m.date_count = static_cast<uint32_t>(nb.dates.size());
    m.sums = sums;
    QV_TRY_STATUS(save_manifest(work.path, m));
    // After the swap the working path no longer exists, and keep stops the destructor from trying
    // to remove it.
    QV_TRY_STATUS(swap_in(work.path, dir));
    work.keep = true;
    return BuildResult{dir, m, true};
}

// ---------------------------------------------------------------- queries

qv::Result<std::pair<std::string, CacheManifest>> ensure_cache(const std::string& backup_file, bool build_allowed)
{
    if (!bs::stat_path(backup_file)) return qv::file_not_found("备份文件不存在");
    // A cache under the current suffix is tried first, then one under the legacy suffix; a valid
    // one under either is used.
    for (const char* suffix : {kCacheSuffix, kLegacyCacheSuffix}) {
        std::string dir = backup_file + suffix;
        QV_ASSIGN_OR_RETURN(auto valid, try_get_valid_manifest(dir, backup_file));
        if (valid) return std::make_pair(dir, *valid);
    }
    if (!build_allowed) return qv::file_not_found("缓存不存在或已失效，请先构建缓存");
    // A build always uses the current suffix and the default block width.
    QV_ASSIGN_OR_RETURN(BuildResult b, build_cache_internal(backup_file, kDefaultBlockCols, false, std::nullopt));
    return std::make_pair(b.cache_dir, b.manifest);
}

// Checks only the directory, the manifest and the file sizes, not the source fingerprint, since no
// backup file is given.
qv::Result<CacheManifest> open_cache_dir(const std::string& cache_dir)
{
    auto st = bs::stat_path(cache_dir);
    if (!st) return qv::file_not_found("缓存目录不存在");
    if (!S_ISDIR(st->st_mode)) return qv::value_error("cache_dir 必须是目录路径");
    QV_ASSIGN_OR_RETURN(CacheManifest m, load_manifest(cache_dir));
    // A manifest with neither magic is sent to the legacy check, which refuses it unless its
    // version is 1.
    bool ok = m.is_current() ? validate_v2_cache_files(cache_dir, m) : validate_v1_cache_files(cache_dir, m);
    if (!ok) return qv::value_error("缓存目录结构或文件大小无效，缓存可能损坏");
    return m;
}

qv::Result<std::vector<double>> read_factor_from_v2_block(const std::string& block_bytes, uint64_t n_rows, uint64_t w,
                                                          uint64_t p)
{
    QV_ASSIGN_OR_RETURN(Buffer<double> v, read_factor_from_v2_block(reinterpret_cast<const uint8_t*>(block_bytes.data()),
                                                                   block_bytes.size(), n_rows, w, p));
    // Copies the values into a vector for callers holding the block as a string.
    return std::vector<double>(v.begin(), v.end());
}

namespace {

// Looks for column p's skippable frame among those ahead of the payload frame. Returns the
// column's pieces (zstd frames) or nothing when the block has no copy of the column.
struct ColumnCopy {
    const uint8_t* pieces = nullptr;
    size_t size = 0;
};

qv::Result<std::optional<ColumnCopy>> find_column_copy(const uint8_t* data, size_t size, uint64_t N, uint64_t w,
                                                       uint64_t p)
{
    // Skippable frames are walked from just past the 8-byte length; the first frame without a
    // skippable magic (any of 16, hence the mask) is the payload and ends the search.
    size_t pos = 8;
    while (size - pos >= 8) {
        uint32_t magic = load<uint32_t>(data + pos);
        if ((magic & 0xFFFFFFF0u) != ZSTD_MAGIC_SKIPPABLE_START) break;
        uint64_t fsize = load<uint32_t>(data + pos + 4);
        const uint8_t* content = data + pos + 8;
        // A size running past the end of the file is damage; the check also keeps pos within size,
        // so the loop condition cannot wrap.
        if (fsize > size - pos - 8) return qv::value_error("块文件损坏: 跳过帧超出文件末尾");
        if (magic == kColumnFrameMagic && fsize >= kColumnHeader && std::memcmp(content, kColumnTag, 8) == 0 &&
            load<uint32_t>(content + 8) == p) {
            // A copy for the right column whose width or row count disagrees with the manifest is
            // refused, not silently used.
            if (load<uint32_t>(content + 12) != w || load<uint64_t>(content + 16) != N)
                return qv::value_error("块文件损坏: 列副本的行列数与 manifest 不符");
            return std::optional<ColumnCopy>(ColumnCopy{content + kColumnHeader, static_cast<size_t>(fsize - kColumnHeader)});
        }
        pos += 8 + fsize;
    }
    return std::optional<ColumnCopy>();
}

// Decompresses a column copy's pieces in parallel, widening each value into `out` (N values).
qv::Status read_column_copy(const ColumnCopy& c, uint64_t N, double* out)
{
    struct Piece {
        const uint8_t* src;
        size_t len;
        uint64_t first, rows;
    };
    std::vector<Piece> pieces;
    uint64_t rows = 0;
    size_t pos = 0;
    while (pos < c.size) {
        // Piece boundaries come from the frame headers, so the stored piece size is not needed to
        // split the data.
        size_t len = ZSTD_findFrameCompressedSize(c.pieces + pos, c.size - pos);
        if (ZSTD_isError(len)) return qv::value_error(std::string("zstd 解压失败: ") + ZSTD_getErrorName(len));
        unsigned long long bytes = ZSTD_getFrameContentSize(c.pieces + pos, len);
        // Every piece must state its content size, hold whole 4-byte values and not go past N rows
        // in total; this fixes each piece's output offset before any decompression starts.
        if (bytes == ZSTD_CONTENTSIZE_UNKNOWN || bytes == ZSTD_CONTENTSIZE_ERROR || bytes % 4 != 0 ||
            bytes / 4 > N - rows)
            return qv::value_error("块文件损坏: 列副本的数据量与行数不符");
        pieces.push_back({c.pieces + pos, len, rows, bytes / 4});
        rows += bytes / 4;
        pos += len;
    }
    if (rows != N) return qv::value_error("块文件损坏: 列副本只有 " + std::to_string(rows) + " 行，应有 " + std::to_string(N));
    std::atomic<bool> failed{false};
    std::string error;
    std::mutex m;
    auto one = [&](size_t i) {
        const Piece& pc = pieces[i];
        std::vector<float> vals(pc.rows);
        size_t r = ZSTD_decompress(vals.data(), pc.rows * 4, pc.src, pc.len);  // checks the content checksum
        if (ZSTD_isError(r) || r != pc.rows * 4) {
            std::lock_guard<std::mutex> g(m);
            // Only the first error message is kept when several pieces fail.
            if (!failed) error = ZSTD_isError(r) ? ZSTD_getErrorName(r) : "decompressed size differs";
            failed = true;
            return;
        }
        double* dst = out + pc.first;
        // Each 4-byte value is widened to double while copying into the piece's own range of out,
        // so the tasks never write to the same memory.
        for (uint64_t k = 0; k < pc.rows; ++k) dst[k] = vals[k];
    };
    if (pieces.size() > 1) qv::pool::shared_arena().parallel_for(0, pieces.size(), one);
    else if (!pieces.empty()) one(0);
    if (failed) return qv::value_error("zstd 解压失败: " + error);
    return qv::ok();
}

}  // namespace

qv::Result<Buffer<double>> read_factor_from_v2_block(const uint8_t* data, size_t size, uint64_t n_rows, uint64_t w,
                                                     uint64_t p)
{
    if (size < 8) return qv::value_error("块文件损坏: 不足 8 字节");
    const uint64_t L = load<uint64_t>(data);
    uint64_t need = 0;
    // L, the stored uncompressed length, must cover n_rows*w 4-byte values, and p must be a column
    // of the block; overflowing products count as too short.
    if (w == 0 || p >= w || !bs::mul_fits(n_rows, w, need) || !bs::mul_fits(need, 4, need) || L < need)
        return qv::value_error("块文件损坏: 数据长度 " + std::to_string(L) + " 不足 " + std::to_string(n_rows) +
                               " 行 × " + std::to_string(w) + " 列");
    Buffer<double> out(n_rows);
    // An empty column is returned before any frame is read.
    if (n_rows == 0) return out;
    QV_ASSIGN_OR_RETURN(auto copy, find_column_copy(data, size, n_rows, w, p));
    if (copy) {
        QV_TRY_STATUS(read_column_copy(*copy, n_rows, out.data()));
        return out;
    }
    // No column copy (caches built before they existed): stream the payload through a
    // window of whole rows and keep column p, so the block is never held whole.
    const uint64_t row_bytes = w * 4;
    // A window of whole rows of about 1 MiB, at least one row. Example: w=1000 gives 4000-byte
    // rows and 262 rows per window.
    const uint64_t rows_per_window = std::max<uint64_t>(1, (1u << 20) / row_bytes);
    std::vector<uint8_t> window(rows_per_window * row_bytes);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) return qv::memory_error("zstd 解压上下文创建失败");
    struct Free {
        ZSTD_DCtx* d;
        ~Free() { ZSTD_freeDCtx(d); }
    } guard{dctx};
    ZSTD_inBuffer in{data + 8, size - 8, 0};
    uint64_t row = 0;
    bool frame_done = false;
    while (row < n_rows) {
        uint64_t want_rows = std::min(rows_per_window, n_rows - row);
        ZSTD_outBuffer out_buf{window.data(), static_cast<size_t>(want_rows * row_bytes), 0};
        while (out_buf.pos < out_buf.size) {
            if (frame_done) return qv::value_error("块文件损坏: 数据少于 " + std::to_string(need) + " 字节");
            size_t r = ZSTD_decompressStream(dctx, &out_buf, &in);
            if (ZSTD_isError(r)) return qv::value_error(std::string("zstd 解压失败: ") + ZSTD_getErrorName(r));
            // A return of 0 means the frame ended; if the window is still short, the next loop
            // turn reports too little data.
            if (r == 0) frame_done = true;
            else if (in.pos == in.size && out_buf.pos < out_buf.size)
                return qv::value_error("zstd 解压失败: 数据被截断");
        }
        const uint8_t* base = window.data() + p * 4;
        // Column p sits 4*p bytes into each row.
        for (uint64_t i = 0; i < want_rows; ++i) out[row + i] = load<float>(base + i * row_bytes);
        row += want_rows;
    }
    // Read the frame to its end, so that its content checksum (when it has one) is checked.
    while (!frame_done) {
        ZSTD_outBuffer out_buf{window.data(), window.size(), 0};
        size_t r = ZSTD_decompressStream(dctx, &out_buf, &in);
        if (ZSTD_isError(r)) return qv::value_error(std::string("zstd 解压失败: ") + ZSTD_getErrorName(r));
        if (r == 0) frame_done = true;
        else if (in.pos == in.size && out_buf.pos == 0) return qv::value_error("zstd 解压失败: 数据被截断");
    }
    return out;
}

std::string read_code_from_dict16(const uint8_t* entry)
{
    const void* z = std::memchr(entry, 0, 16);
    size_t len = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - entry) : 16;
    // The name ends at the first zero byte, or after all 16 bytes when the slot is full.
    return bs::utf8_lossy({reinterpret_cast<const char*>(entry), len});
}

namespace {

qv::Result<std::string> read_cache_file(const std::string& path, const char* what)
{
    int err = 0;
    char stage = 0;
    auto b = bs::read_whole_file(path, err, stage);
    if (!b) return qv::io_error(std::string(what) + bs::sys_text(err));
    return std::move(*b);
}

// A whole cache file mapped read-only (nothing mapped for an empty file); a file that
// cannot be opened or mapped reports `what` + the system's text.
struct MappedFile {
    bs::Fd fd;
    bs::Mapping map;
    const uint8_t* data() const { return map.data(); }
    size_t size() const { return map.size(); }
};

// The descriptor is kept in MappedFile next to the mapping and lives as long as it does.
qv::Result<MappedFile> map_cache_file(const std::string& path, const char* what)
{
    MappedFile f;
    int err = 0;
    f.fd = bs::open_regular_read(path, err);
    if (!f.fd) return qv::io_error(std::string(what) + bs::sys_text(err));
    struct stat st;
    if (::fstat(f.fd.get(), &st) != 0) return qv::io_error(std::string(what) + bs::sys_text(errno));
    if (int e = bs::Mapping::map(f.fd.get(), static_cast<size_t>(st.st_size), f.map, true))
        return qv::io_error(std::string(what) + bs::sys_text(e));
    return f;
}

qv::Error column_out_of_range(uint64_t c, uint64_t f)
{
    return qv::value_error("列索引 " + std::to_string(c) + " 超出范围，因子列数为 " + std::to_string(f));
}

qv::Error damaged(const char* what) { return qv::value_error(std::string(what) + " 与 manifest 不符，缓存可能损坏"); }

}  // namespace

qv::Result<CompactColumn> read_compact_column(const std::string& dir, const CacheManifest& m, uint64_t column,
                                              bool map_legacy_meta)
{
    if (column >= m.factor_count) return column_out_of_range(column, m.factor_count);
    const uint64_t B = m.block_cols;
    if (B == 0) return damaged("block_cols");
    // Example: column 10 with block_cols 4 is position 2 of block 2.
    const uint64_t g = column / B, p = column - g * B, w = m.block_width(g);
    const uint64_t N = m.record_count;
    CompactColumn out;
    if (m.is_current()) {
        QV_ASSIGN_OR_RETURN(MappedFile meta, map_cache_file(join(dir, "meta.bin"), "读取 meta.bin 失败: "));
        if (meta.size() / 4 < N) return damaged("meta.bin");
        // The hash covers the whole mapped meta.bin, so its size must match what was hashed at
        // build time, not only be long enough.
        QV_TRY_STATUS(check_sum(m, "meta.bin", meta.data(), meta.size()));
        QV_ASSIGN_OR_RETURN(MappedFile block, map_cache_file(block_path(dir, g), "读取块文件失败: "));
        QV_ASSIGN_OR_RETURN(out.factor, read_factor_from_v2_block(block.data(), block.size(), N, w, p));
        out.date_ids.resize(N);
        out.code_ids.resize(N);
        const uint8_t* mp = meta.data();
        for (uint64_t r = 0; r < N; ++r) {
            out.date_ids[r] = load<uint16_t>(mp + 4 * r);
            out.code_ids[r] = load<uint16_t>(mp + 4 * r + 2);
        }
        return out;
    }
    out.legacy = true;
    std::string meta_copy;
    bs::Mapping meta_map;
    const uint8_t* mp = nullptr;
    size_t meta_len = 0;
    // The legacy meta.bin is either mapped or read whole into memory, as the caller chooses; both
    // give the same pointer and length.
    if (map_legacy_meta) {
        int err = 0;
        bs::Fd fd = bs::open_fd(join(dir, "meta.bin"), O_RDONLY, err);
        if (!fd) return sys_error(err);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return sys_error(errno);
        meta_len = static_cast<size_t>(st.st_size);
        if (int e = bs::Mapping::map(fd.get(), meta_len, meta_map)) return qv::io_error("映射 meta.bin 失败: " + bs::sys_text(e));
        mp = meta_map.data();
    } else {
        QV_ASSIGN_OR_RETURN(meta_copy, read_cache_file(join(dir, "meta.bin"), "读取 meta.bin 失败: "));
        mp = reinterpret_cast<const uint8_t*>(meta_copy.data());
        meta_len = meta_copy.size();
    }
    if (meta_len / 12 < N) return damaged("meta.bin");
    int err = 0;
    bs::Fd bfd = bs::open_fd(block_path(dir, g), O_RDONLY, err);
    if (!bfd) return sys_error(err);
    struct stat bst;
    if (::fstat(bfd.get(), &bst) != 0) return sys_error(errno);
    bs::Mapping block;
    if (int e = bs::Mapping::map(bfd.get(), static_cast<size_t>(bst.st_size), block))
        return qv::io_error("映射块文件失败: " + bs::sys_text(e));
    // Skipped when N is 0; w is at least 1 here because the column lies within factor_count.
    if (N && (block.size() / 8 / w < N)) return damaged("块文件");
    out.dates.resize(N);
    out.legacy_code_ids.resize(N);
    out.factor.resize(N);
    for (uint64_t r = 0; r < N; ++r) {
        out.dates[r] = load<int64_t>(mp + 12 * r);
        out.legacy_code_ids[r] = load<uint32_t>(mp + 12 * r + 8);
        // Legacy blocks are raw row-major 8-byte values, so a value sits at 8*(r*w+p).
        out.factor[r] = load<double>(block.data() + 8 * (r * w + p));
    }
    return out;
}

qv::Result<std::vector<std::string>> read_codebook(const std::string& dir, const CacheManifest& m)
{
    std::vector<std::string> out;
    if (m.is_current()) {
        QV_ASSIGN_OR_RETURN(std::string b, read_cache_file(join(dir, "dict_codes.bin"), "读取 dict_codes.bin 失败: "));
        // The size must match exactly, since every code occupies one fixed 16-byte slot.
        if (b.size() != uint64_t(m.code_count) * 16)
            return qv::value_error("dict_codes.bin 大小不符合 manifest 记录，缓存可能损坏");
        QV_TRY_STATUS(check_sum(m, "dict_codes.bin", reinterpret_cast<const uint8_t*>(b.data()), b.size()));
        out.reserve(m.code_count);
        for (uint32_t i = 0; i < m.code_count; ++i)
            out.push_back(read_code_from_dict16(reinterpret_cast<const uint8_t*>(b.data()) + 16 * i));
        return out;
    }
    QV_ASSIGN_OR_RETURN(std::string b, read_cache_file(join(dir, "codes.bin"), "读取 codes.bin 失败: "));
    if (b.size() != uint64_t(m.code_count) * 36) return qv::value_error("codes.bin 大小不符合 manifest 记录，缓存可能损坏");
    out.reserve(m.code_count);
    for (uint32_t i = 0; i < m.code_count; ++i) {
        const auto* e = reinterpret_cast<const uint8_t*>(b.data()) + 36 * i;
        // A legacy entry starts with its stored length, capped at the 32 bytes of the slot.
        uint32_t len = std::min<uint32_t>(load<uint32_t>(e), 32);
        out.push_back(bs::utf8_lossy({reinterpret_cast<const char*>(e + 4), len}));
    }
    return out;
}

std::string with_exchange_suffix(const std::string& code)
{
    if (code.empty()) return code;
    // The suffix is chosen by the first character only; an empty code or one starting with any
    // other character is returned unchanged.
    switch (code[0]) {
    case '0':
    case '3': return code + ".SZ";
    case '4':
    case '8': return code + ".BJ";
    case '6':
    case '9': return code + ".SH";
    default: return code;
    }
}

}  // namespace qv::backup_column_cache
