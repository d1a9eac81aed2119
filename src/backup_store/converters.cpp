/*
 * Converts backup files to newer on-disk versions and writes progress lines to standard error.
 * Both converters first call open_source, which checks the source's kind, magic, version, record
 * size and length. They then read rows in batches of at most batch_size with pread_all, at offsets
 * counted from kHeaderSize. Output goes to a TempSibling that replaces the target only in commit,
 * so an early return leaves the target as it was and the sibling is removed. Version-2 rows are
 * rewritten one by one in version-3 layout, while each version-3 batch is compressed whole into
 * one version-4 chunk.
 */
#include "backup_store/converters.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "backup_store/chunks.hpp"
#include "backup_store/file_io.hpp"
#include "backup_store/format.hpp"
#include "common/alloc.hpp"
#include "common/replace_target.hpp"

namespace qv::backup_store {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;

// Formats v with a fixed count of decimals, e.g. fixed(1.5, 2) gives "1.50".
std::string fixed(double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The newline is appended first so each report line reaches stderr in one fwrite call.
void report(const std::string& line)
{
    std::string s = line + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
}

// Wraps an errno value as an IO error whose message is `what` followed by the system's text for
// err.
qv::Error io(const char* what, int err) { return qv::io_error(std::string(what) + sys_text(err)); }

// Builds the decimal text from the lowest digit up, inserting each digit at the front: for 305 the
// digits 5, 0 and 3 go in turn, giving "305". Zero needs its own case because the loop would not
// run.
std::string u128_text(unsigned __int128 v)
{
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

// Throughput and time-left line for a conversion of `total` rows, measured from `start`.
struct Progress {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    uint64_t total;

    double elapsed() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    void line(uint64_t done) const
    {
        double secs = elapsed();
        // Rate is rows per second rounded to whole rows, and remaining is the rows left divided by
        // that rate. For example, 5000 rows done in 2 s out of 20000 gives 2500 rows/s, 6 s left
        // and 25.0%. An empty total counts as 100%.
        double rate = secs > 0 ? std::round(done / secs) : 0.0;
        double remaining = (secs > 0 && rate > 0) ? static_cast<double>(total - done) / rate : 0.0;
        double pct = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
        report("  [" + fixed(pct, 1) + "%] 已处理 " + std::to_string(done) + "/" + std::to_string(total) + " | " +
               fixed(rate, 0) + " 条/秒 | 剩余 ~" + fixed(remaining, 0) + "s");
    }
};

// The checks both converters make before touching any output.
struct Source {
    Fd fd;
    uint64_t size = 0;
    Header header;
    // The source's fstat result: its permission bits go to the converted file, and its device and
    // inode tell whether an output path names the same file.
    struct stat st;
};

// Per-converter texts for open_source. The "{}" placeholders are filled in order: one in
// version_msg, and two in size_msg (the header's value, then the computed one).
struct SourceMessages {
    const char* open;
    const char* metadata;
    uint32_t version;
    const char* version_msg;  // "...{}..."
    const char* size_msg;     // "...{}...{}"
};

qv::Result<Source> open_source(const std::string& path, const SourceMessages& m)
{
    Source s;
    int err = 0;
    // Only regular files open here; a directory or other kind fails with an error code.
    s.fd = open_regular_read(path, err);
    if (!s.fd) return io(m.open, err);
    if (::fstat(s.fd.get(), &s.st) != 0) return io(m.metadata, errno);
    s.size = static_cast<uint64_t>(s.st.st_size);
    // Too short to hold even the header.
    if (s.size < kHeaderSize) return qv::value_error("文件太小，不是有效的备份文件");
    uint8_t hb[kHeaderSize];
    if (int e = pread_all(s.fd.get(), hb, sizeof hb, 0)) return io("无法读取文件头: ", e);
    if (std::memcmp(hb, kMagic, sizeof kMagic) != 0) return qv::value_error("无效的备份文件：魔数不匹配");
    s.header = Header::parse(hb);
    const Header& h = s.header;
    if (h.version != m.version) {
        std::string msg(m.version_msg);
        msg.replace(msg.find("{}"), 2, std::to_string(h.version));
        return qv::value_error(msg);
    }
    // The record size implied by the factor count must equal the header's, so a damaged count or
    // size is refused before any row is read.
    uint64_t rs = m.version == 2 ? v2_record_size(h.factor_count) : v3_record_size(h.factor_count);
    if (h.record_size != rs) {
        std::string msg(m.size_msg);
        msg.replace(msg.find("{}"), 2, std::to_string(h.record_size));
        msg.replace(msg.find("{}"), 2, std::to_string(rs));
        return qv::value_error(msg);
    }
    // Computed in 128 bits so that a huge record_count times record_size cannot wrap around and
    // pass the check. The file may be longer than this, never shorter.
    unsigned __int128 need = static_cast<unsigned __int128>(kHeaderSize) +
                             static_cast<unsigned __int128>(h.record_count) * h.record_size;
    if (s.size < need)
        return qv::value_error("文件被截断: 期望 " + u128_text(need) + " 字节，实际 " + std::to_string(s.size) + " 字节");
    return s;
}

// Returns a zero-filled buffer or nothing. Sizes above half the size_t range and failed
// allocations both give nullopt, which the callers turn into an allocation error.
std::optional<std::vector<uint8_t>> alloc(uint64_t bytes)
{
    if (bytes > std::numeric_limits<size_t>::max() / 2) return std::nullopt;
    try {
        return std::vector<uint8_t>(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace

qv::Result<uint64_t> convert_backup_v2_to_v3_inplace(const std::string& backup_file, uint64_t batch_size)
{
    if (batch_size == 0) return qv::value_error("batch_size 必须大于 0");
    QV_ASSIGN_OR_RETURN(Source src,
                        open_source(backup_file, {"无法打开备份文件: ", "无法获取文件元数据: ", 2,
                                                  "备份文件版本为 {}，仅支持版本 2 的原地转换",
                                                  "v2 记录大小不匹配: 文件头 {}, 计算 {}"}));
    // The file is replaced where it lies: behind a link, the link's target.
    const std::string target_path = resolve_link_target(backup_file);
    // The resolved path is checked because it is the file that will actually be replaced.
    QV_TRY_STATUS(replace_target::check(target_path));
    const Header& h = src.header;
    const uint64_t n = h.factor_count;
    const uint64_t rs2 = v2_record_size(n), rs3 = v3_record_size(n);
    const uint64_t rc = h.record_count;
    // B never exceeds the row count, so a small file does not allocate a full batch. With no rows
    // B is 0, no batch runs, and a header with zero records is written.
    const uint64_t B = std::min(rc, batch_size);
    const double target = static_cast<double>(kHeaderSize) + static_cast<double>(rc) * static_cast<double>(rs3);

    report("开始 v2 -> v3 原地转换:");
    report("  记录数: " + std::to_string(rc));
    report("  因子数: " + std::to_string(n));
    report("  v2 记录大小: " + std::to_string(rs2) + " 字节");
    report("  v3 记录大小: " + std::to_string(rs3) + " 字节");
    report("  源文件大小: " + fixed(src.size / kGiB, 2) + " GB");
    report("  目标文件大小: " + fixed(target / kGiB, 2) + " GB");
    report("  节省空间: " + fixed((static_cast<double>(src.size) - target) / kGiB, 2) + " GB");
    report("  批次大小: " + std::to_string(B) + " 条/批 (读缓冲 " + fixed(B * rs2 / kMiB, 0) + " MB, 写缓冲 " +
           fixed(B * rs3 / kMiB, 0) + " MB)");

    auto rbuf = alloc(B * rs2);
    auto wbuf = alloc(B * rs3);
    if (!rbuf) return qv::allocation_error("转换读缓冲区", B, rs2);
    if (!wbuf) return qv::allocation_error("转换写缓冲区", B, rs3);

    // The new rows go to a sibling that replaces the original only when complete, so a
    // failure at any point leaves the version-2 file as it was.
    TempSibling tmp;
    // Removes only the temporaries of processes that no longer exist.
    remove_stale_temps(target_path);  // left by an earlier conversion that was killed
    // The sibling gets the source's permission bits, so the replaced file keeps its mode.
    if (int e = TempSibling::create(target_path, tmp, src.st.st_mode & 07777)) return io("写入失败: ", e);

    Progress prog{std::chrono::steady_clock::now(), rc};
    uint64_t w = 0, skipped = 0;
    // Ceiling division: 12000 rows with B = 5000 give 3 batches, of 5000, 5000 and 2000 rows.
    const uint64_t batches = B ? (rc + B - 1) / B : 0;
    for (uint64_t b = 0; b < batches; ++b) {
        uint64_t s = b * B, e = std::min(s + B, rc);
        uint64_t rows = e - s;
        if (int err = pread_all(src.fd.get(), rbuf->data(), rows * rs2, kHeaderSize + s * rs2))
            return io("读取失败: ", err);
        // out counts the rows of this batch that fit version 3, so skipped rows leave no gap in
        // wbuf.
        uint64_t out = 0;
        for (uint64_t i = 0; i < rows; ++i) {
            const uint8_t* r = rbuf->data() + i * rs2;
            uint32_t len = v2_code_length(r);
            // Rows whose code is longer than kMaxStoredCodeBytes are dropped. The warning shows
            // the length capped at kV2CodeBytes.
            if (len > kMaxStoredCodeBytes) {
                report("WARNING: 跳过记录 #" + std::to_string(s + i) + " (date=" + std::to_string(row_date(r)) +
                       ", code_len=" + std::to_string(std::min<uint32_t>(len, kV2CodeBytes)) +
                       "), code 超过 15 字节限制");
                ++skipped;
                continue;
            }
            uint8_t* d = wbuf->data() + out * rs3;
            // Zeroing first pads the code field after its len bytes.
            std::memset(d, 0, rs3);
            // Version-3 row: date at 0, code from 8, timestamp at 24, factors as float32 from 32,
            // then the checksum of the row as filled so far.
            store<int64_t>(d, row_date(r));
            std::memcpy(d + 8, r + 32, len);
            store<int64_t>(d + 24, v2_timestamp(r));
            for (uint64_t j = 0; j < n; ++j) store<float>(d + 32 + 4 * j, static_cast<float>(v2_factor(r, j)));
            store<uint32_t>(d + 32 + 4 * n, v3_checksum(d, n));
            ++out;
        }
        if (out) {
            // Rows go at offsets counted by w, the rows written so far, not by source index, so
            // the output stays dense when rows were skipped.
            if (int err = pwrite_all(tmp.fd(), wbuf->data(), out * rs3, kHeaderSize + w * rs3))
                return io("写入失败: ", err);
            w += out;
        }
        // Progress is printed on the first batch, every tenth batch and the last.
        if (b == 0 || b % 10 == 0 || b + 1 == batches) prog.line(e);
    }

    // The header is written after the rows, once the count of rows actually kept is known.
    Header nh;
    nh.version = 3;
    nh.record_count = w;
    nh.record_size = static_cast<uint32_t>(rs3);
    nh.factor_count = static_cast<uint32_t>(n);
    nh.chunk_count = 16;
    uint8_t hb[kHeaderSize];
    nh.write(hb);
    if (int err = pwrite_all(tmp.fd(), hb, sizeof hb, 0)) return io("文件头写入失败: ", err);
    // the original is about to be replaced: its successor must be on disk first
    if (::fsync(tmp.fd()) != 0) return io("写入失败: ", errno);
    if (int err = tmp.commit()) return io("写入失败: ", err);

    double secs = prog.elapsed();
    report("转换完成!");
    report("  转换记录数: " + std::to_string(w) + " / " + std::to_string(rc));
    if (skipped) report("  跳过记录数: " + std::to_string(skipped));
    report("  总耗时: " + fixed(secs, 1) + "s (" + fixed(secs / 60.0, 1) + " 分钟)");
    report("  最终文件大小: " + fixed((kHeaderSize + w * rs3) / kGiB, 2) + " GB");
    return w;
}

qv::Result<uint64_t> convert_backup_v3_to_v4(const std::string& backup_file, const std::string& output_file,
                                             uint64_t batch_size)
{
    if (batch_size == 0) return qv::value_error("batch_size 必须大于 0");
    QV_ASSIGN_OR_RETURN(Source src, open_source(backup_file, {"无法打开源文件: ", "无法获取源文件元数据: ", 3,
                                                              "源文件版本为 {}，仅支持 v3 格式转换",
                                                              "v3 记录大小不匹配: 文件头 {}, 计算 {}"}));
    // Writing over the source would destroy the rows being read.
    if (auto out_st = stat_path(output_file); out_st && out_st->st_dev == src.st.st_dev && out_st->st_ino == src.st.st_ino)
        return qv::value_error("输出文件不能与源文件相同: " + output_file);
    // Refuses an output path whose current kind must not be replaced.
    QV_TRY_STATUS(replace_target::check(output_file));

    const Header& h = src.header;
    const uint64_t n = h.factor_count, rs = h.record_size, rc = h.record_count;
    // The check that follows keeps a batch's raw bytes under half the 32-bit range, leaving room
    // for a frame that is larger than its input.
    const uint64_t B = std::min(rc, batch_size);
    // a chunk records its compressed size in 32 bits
    if (B && (B > std::numeric_limits<uint32_t>::max() || B * rs > std::numeric_limits<uint32_t>::max() / 2))
        return qv::value_error("batch_size 过大: 单个 chunk 超过 4 GiB");
    // One chunk per batch; the chunk count is stored in 32 bits, hence the limit below.
    const uint64_t batches = B ? (rc + B - 1) / B : 0;
    if (batches > std::numeric_limits<uint32_t>::max()) return qv::value_error("chunk 数超过 4294967295，请增大 batch_size");

    report("开始 v3 -> v4 转换:");
    report("  记录数: " + std::to_string(rc));
    report("  因子数: " + std::to_string(n));
    report("  记录大小: " + std::to_string(rs) + " 字节");
    report("  源文件大小: " + fixed(src.size / kGiB, 2) + " GB");
    report("  batch_size: " + std::to_string(batch_size) + " 条/chunk");

    TempSibling tmp;
    remove_stale_temps(output_file);  // left by an earlier conversion that was killed
    // No exact mode is passed, so the new file gets 0666 less the umask.
    if (int e = TempSibling::create(output_file, tmp)) return io("无法创建输出文件: ", e);
    Header oh;
    oh.version = 4;
    oh.record_count = rc;
    oh.record_size = static_cast<uint32_t>(rs);
    oh.factor_count = static_cast<uint32_t>(n);
    // Zero until the loop ends; the real count is patched in afterwards.
    oh.chunk_count = 0;
    uint8_t hb[kHeaderSize];
    oh.write(hb);
    // write_all advances the file position, so the header and the chunks follow one another. The
    // later pwrite_all does not move that position.
    if (int e = write_all(tmp.fd(), hb, sizeof hb)) return io("写入头部失败: ", e);

    auto buf = alloc(B * rs);
    if (!buf) return qv::allocation_error("转换缓冲区", B, rs);
    Progress prog{std::chrono::steady_clock::now(), rc};
    uint32_t chunks = 0;
    for (uint64_t b = 0; b < batches; ++b) {
        uint64_t s = b * B, e = std::min(s + B, rc), k = e - s;
        if (int err = pread_all(src.fd.get(), buf->data(), k * rs, kHeaderSize + s * rs)) return io("读取源文件失败: ", err);
        // Each batch becomes one frame with its content checksum, compressed at kZstdLevel.
        auto frame = compress_frame(buf->data(), k * rs, kZstdLevel);
        if (!frame.ok()) return qv::io_error("zstd 压缩失败: " + frame.error().message);
        uint8_t word[4];
        // Chunk layout: a 32-bit compressed size, a 32-bit row count, then the frame.
        store<uint32_t>(word, static_cast<uint32_t>(frame->size()));
        if (int err = write_all(tmp.fd(), word, 4)) return io("写入 chunk 头失败: ", err);
        store<uint32_t>(word, static_cast<uint32_t>(k));
        if (int err = write_all(tmp.fd(), word, 4)) return io("写入 chunk 记录数失败: ", err);
        if (int err = write_all(tmp.fd(), frame->data(), frame->size())) return io("写入 chunk 数据失败: ", err);
        ++chunks;
        if (b == 0 || b % 10 == 0 || b + 1 == batches) prog.line(e);
    }
    uint8_t word[4];
    store<uint32_t>(word, chunks);
    // Overwrites the zero chunk_count at byte 28 of the header written above.
    if (int err = pwrite_all(tmp.fd(), word, 4, 28)) return io("写入 chunk_count 失败: ", err);
    struct stat ost;
    // Taken before commit closes the descriptor, to report the output size.
    if (::fstat(tmp.fd(), &ost) != 0) return io("获取输出文件元数据失败: ", errno);
    if (int err = tmp.commit()) return io("无法创建输出文件: ", err);

    double secs = prog.elapsed();
    double out_size = static_cast<double>(ost.st_size), in_size = static_cast<double>(src.size);
    report("转换完成!");
    report("  转换记录数: " + std::to_string(rc));
    report("  chunk 数: " + std::to_string(chunks));
    report("  总耗时: " + fixed(secs, 1) + "s (" + fixed(secs / 60.0, 1) + " 分钟)");
    report("  源文件大小: " + fixed(in_size / kGiB, 2) + " GB");
    report("  目标文件大小: " + fixed(out_size / kGiB, 2) + " GB");
    // Input size over output size: 1000 MB in and 250 MB out gives 4.00x, with 75.0% saved.
    report("  压缩率: " + fixed(out_size > 0 ? in_size / out_size : 0.0, 2) + "x (节省 " +
           fixed((1.0 - out_size / in_size) * 100.0, 1) + "%)");
    return rc;
}

}  // namespace qv::backup_store
