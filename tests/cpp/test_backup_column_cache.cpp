// Column-block cache: build, validity, dictionary decoding and the wide Parquet export.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <utime.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>

#include <cmath>
#include <cstdlib>

#include "backup_column_cache.hpp"
#include "backup_store/format.hpp"
#include "backup_fixtures.hpp"
#include "backup_writer.hpp"

using namespace qv_test;
namespace cc = qv::backup_column_cache;

namespace {

std::string dict_entry(const std::string& bytes)
{
    std::string e = bytes;
    e.resize(16, '\0');
    return e;
}

Bytes v3_file(const std::vector<qv::backup_reader::TaskResult>& rows, uint32_t n)
{
    // The header says version 3, a record size of 36 + 4n and n factors. The rows follow
    // uncompressed.
    Bytes b = header(3, rows.size(), 36 + 4 * n, n, 16);
    for (const auto& r : rows) {
        Bytes row = v3_row(r.date, r.code, r.timestamp, r.facs);
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

std::vector<float> block_payload(const std::string& path)
{
    Bytes b = read_file(path);
    uint64_t len;
    std::memcpy(&len, b.data(), 8);
    // A block file is its uncompressed byte length (8 bytes) followed by a zstd frame, which
    // decompresses straight into len/4 floats.
    std::vector<float> out(len / 4);
    size_t r = ZSTD_decompress(out.data(), len, b.data() + 8, b.size() - 8);
    EXPECT_EQ(r, len);
    return out;
}

void bump_mtime(const std::string& path)
{
    struct stat st;
    ::stat(path.c_str(), &st);
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    // The access time is kept and the modification time moved 5 s later, so the change shows even
    // within the same second.
    ts[1].tv_sec += 5;
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

std::shared_ptr<arrow::Table> read_parquet(const std::string& path)
{
    auto in = arrow::io::ReadableFile::Open(path);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(in.ok());
    auto reader = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
    EXPECT_TRUE(reader.ok()) << reader.status().ToString();
    std::shared_ptr<arrow::Table> t;
    EXPECT_TRUE((*reader)->ReadTable(&t).ok());
    return t;
}

double cell(const std::shared_ptr<arrow::Table>& t, const std::string& col, int64_t row)
{
    auto c = t->GetColumnByName(col);
    // Only the first chunk is read, and the cell must not be null.
    auto a = std::static_pointer_cast<arrow::DoubleArray>(c->chunk(0));
    EXPECT_FALSE(a->IsNull(row));
    return a->Value(row);
}

}  // namespace

TEST(ColumnCache, CodeDictionaryEntries)
{
    struct Case {
        std::string entry;
        std::string text;
    } cases[] = {
        {dict_entry(""), ""},
        {dict_entry("000001"), "000001"},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},                        // no zero byte: all 16
        {dict_entry("\xE4\xB8\xAD\xE6\x96"), "\xE4\xB8\xAD\xEF\xBF\xBD"},  // cut inside a character
        {dict_entry(std::string("AB\0CD", 5)), "AB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cc::read_code_from_dict16(reinterpret_cast<const uint8_t*>(c.entry.data())), c.text);
}

TEST(ColumnCache, GroupSizeFollowsTheBudget)
{
    // N = 1000 rows, B = 10: one block is 40,000 bytes
    const double gib = 1024.0 * 1024 * 1024;
    // A zero, negative or NaN budget still gives one block per pass.
    EXPECT_EQ(cc::compute_group_size(1000, 10, 7, 0.0), 1u);
    EXPECT_EQ(cc::compute_group_size(1000, 10, 7, -3.0), 1u);
    EXPECT_EQ(cc::compute_group_size(1000, 10, 7, std::nan("")), 1u);
    // A budget of 80,000 bytes covers two blocks of 40,000 bytes each.
    EXPECT_EQ(cc::compute_group_size(1000, 10, 7, 80000.0 / gib), 2u);
    // A huge budget is capped at the third argument, 7.
    EXPECT_EQ(cc::compute_group_size(1000, 10, 7, 1e30), 7u);
    EXPECT_EQ(cc::compute_group_size(0, 10, 7, 0.0), 1u);
    EXPECT_GE(cc::compute_group_size(1000, 10, 7, std::nullopt), 1u);
}

TEST(ColumnCache, BuildNumbersSortsAndBlocks)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    // first record carries the later date: it gets date id 0 and its rows come first
    std::vector<qv::backup_reader::TaskResult> rows;
    const uint32_t F = 65;
    for (int i = 0; i < 6; ++i) {
        std::vector<float> f(F);
        for (uint32_t j = 0; j < F; ++j) f[j] = float(i * 100 + j);
        rows.push_back(task(i % 2 == 0 ? 20240105 : 20240102, i < 3 ? "600000" : "000001", i, f));
    }
    rows[5].facs[64] = std::nanf("");
    uint32_t payload = 0x7fc01234;  // a NaN with a payload, kept bit for bit
    std::memcpy(&rows[4].facs[64], &payload, 4);
    write_file(path, v3_file(rows, F));
    // The arguments are block_cols 32, not forced, and no memory budget. With 65 factors this
    // gives blocks of 32, 32 and 1 columns.
    auto r = cc::build_cache_internal(path, 32, false, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->rebuilt);
    const std::string cdir = path + ".colblk_cache_v2";
    EXPECT_EQ(r->cache_dir, cdir);
    const auto& m = r->manifest;
    EXPECT_EQ(m.record_count, 6u);
    EXPECT_EQ(m.factor_count, F);
    EXPECT_EQ(m.date_count, 2u);
    EXPECT_EQ(m.code_count, 2u);
    // the 60 manifest bytes, then the content hashes of meta.bin and the dictionaries
    Bytes man = read_file(cdir + "/manifest.bin");
    // 92 bytes = 60 manifest bytes + the 8-byte tag + three 8-byte hashes.
    ASSERT_EQ(man.size(), 92u);
    EXPECT_EQ(std::string(man.begin() + 60, man.begin() + 68), "QVCKSUM1");
    // The first hash covers meta.bin, which is 24 bytes: 6 rows of 4 bytes.
    EXPECT_EQ(qv::backup_store::load<uint64_t>(man.data() + 68), cc::content_hash(read_file(cdir + "/meta.bin").data(), 24));
    // Dates are stored as 8-byte values in id order, and ids follow first appearance, so 20240105
    // comes first.
    Bytes dates = read_file(cdir + "/dict_dates.bin");
    int64_t d0, d1;
    std::memcpy(&d0, dates.data(), 8);
    std::memcpy(&d1, dates.data() + 8, 8);
    EXPECT_EQ(d0, 20240105);
    EXPECT_EQ(d1, 20240102);
    Bytes codes = read_file(cdir + "/dict_codes.bin");
    EXPECT_EQ(cc::read_code_from_dict16(codes.data()), "600000");
    // cache rows sorted by (date id, code id): records 0, 2 | 4 | 1 | 3, 5
    Bytes meta = read_file(cdir + "/meta.bin");
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    // Each cache row in meta.bin is a uint16 date id followed by a uint16 code id.
    for (size_t i = 0; i < meta.size(); i += 4) {
        uint16_t a, b;
        std::memcpy(&a, meta.data() + i, 2);
        std::memcpy(&b, meta.data() + i + 2, 2);
        ids.emplace_back(a, b);
    }
    // Records 0..5 have ids (0,0), (1,0), (0,0), (1,1), (0,1), (1,1); sorting gives the order in
    // the comment above.
    EXPECT_EQ(ids, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 1}}));
    // 65 columns in blocks of 32 make blk_000 to blk_002.
    EXPECT_TRUE(fs::exists(cdir + "/blk_002.bin"));
    EXPECT_FALSE(fs::exists(cdir + "/blk_003.bin"));
    auto last = block_payload(cdir + "/blk_002.bin");  // one column wide
    ASSERT_EQ(last.size(), 6u);
    uint32_t bits;
    std::memcpy(&bits, &last[2], 4);  // cache row 2 is record 4
    EXPECT_EQ(bits, payload);
    auto first = block_payload(cdir + "/blk_000.bin");
    ASSERT_EQ(first.size(), 6u * 32);
    // Blocks are row-major, 32 floats per row: record 1 holds 100 + j, so column 7 is 107.
    EXPECT_EQ(first[3 * 32 + 7], 107.0f);  // cache row 3 is record 1, column 7

    // kept while the backup file is unchanged; rebuilt once it is touched or forced
    auto again = cc::build_cache_internal(path, 32, false, std::nullopt);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->rebuilt);
    bump_mtime(path);
    // The lookup itself succeeds but returns no manifest, because the backup's modification time
    // changed.
    auto valid = cc::try_get_valid_manifest(cdir, path);
    ASSERT_TRUE(valid.ok());
    EXPECT_FALSE(valid->has_value());
    EXPECT_TRUE(cc::build_cache_internal(path, 32, false, std::nullopt)->rebuilt);
    EXPECT_TRUE(cc::build_cache_internal(path, 32, true, std::nullopt)->rebuilt);
    // the budget changes the passes, never the files
    Bytes blk = read_file(cdir + "/blk_001.bin");
    // Forcing a rebuild with a budget of 0.0 must give byte-identical blocks.
    ASSERT_TRUE(cc::build_cache_internal(path, 32, true, 0.0).ok());
    EXPECT_EQ(read_file(cdir + "/blk_001.bin"), blk);
}

TEST(ColumnCache, BuildReadsEveryVersionAlike)
{
    TempDir dir;
    std::vector<qv::backup_reader::TaskResult> rows{task(20240102, "000001", 1, {0.1f, 1.0f}),
                                                    task(20240102, "000002", 2, {0.2f, 2.0f}),
                                                    task(20240103, "000001", 3, {0.3f, 3.0f})};
    std::string v3 = dir.file("v3.bin"), v4 = dir.file("v4.bin"), v2 = dir.file("v2.bin");
    // The same three rows are written in three layouts: hand-made version 3, version 4 from the
    // writer in two appends, and hand-made version 2 with doubles.
    write_file(v3, v3_file(rows, 2));
    ASSERT_TRUE(qv::backup_writer::save_results_to_backup({rows.data(), 2}, v4, 2).ok());
    ASSERT_TRUE(qv::backup_writer::save_results_to_backup({rows.data() + 2, 1}, v4, 2).ok());
    // The record size is 84 = 68 + 8 * 2.
    Bytes b2 = header(2, 3, 84, 2, 0);
    for (const auto& r : rows) {
        // For 0.1f the row stores the double 0.1 rather than the widened float, so the cache's
        // conversion to float is what gets tested. The other values are widened exactly.
        Bytes row = v2_row(r.date, r.code, r.timestamp, {r.facs[0] == 0.1f ? 0.1 : double(r.facs[0]), double(r.facs[1])});
        b2.insert(b2.end(), row.begin(), row.end());
    }
    write_file(v2, b2);
    std::vector<float> want;
    for (const auto& p : {v3, v4, v2}) {
        // With block_cols 1, blk_000 holds column 0 alone.
        auto r = cc::build_cache_internal(p, 1, false, std::nullopt);
        ASSERT_TRUE(r.ok()) << p << ": " << r.error().message;
        auto col = block_payload(p + ".colblk_cache_v2/blk_000.bin");
        if (want.empty()) want = col;
        EXPECT_EQ(col, want) << p;
    }
    EXPECT_EQ(want[0], 0.1f);  // version 2's 0.1 stored as the nearest float
}

TEST(ColumnCache, BuildRefusesWhatItCannotCache)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    struct Case {
        Bytes content;
        uint64_t block_cols;
        qv::ErrorKind kind;
        std::string message;
    };
    Bytes v4 = [&] {
        std::string p = dir.file("src4.bin");
        qv::backup_writer::save_results_to_backup(std::vector{task(1, "A", 1, {1, 2})}, p, 2);
        return read_file(p);
    }();
    Bytes v4_more = v4;
    uint64_t rc = 5;
    // The header's record count sits at offset 12, after the 8-byte tag and the 4-byte version.
    // Here it claims 5, while the chunk holds 1.
    std::memcpy(v4_more.data() + 12, &rc, 8);
    Bytes v3_ok = v3_file({task(1, "A", 1, {1, 2})}, 2);
    // The cases are block_cols of 0 and of 2^32, a version-1 file (record size 2116 = 68 + 8 *
    // 256), a headerless legacy block, a file one byte short, an enormous record count with no
    // rows, a record size of 48 against 36 + 4 * 2, zero factors, a 10-byte file, and a mismatched
    // chunk sum.
    Case cases[] = {
        {v3_ok, 0, qv::ErrorKind::Value, "block_cols 必须大于 0"},
        {v3_ok, 1ull << 32, qv::ErrorKind::Value, "block_cols 4294967296 超出范围，最大为 4294967295"},
        {cat({header(1, 1, 2116, 256, 0), v2_row(1, "A", 1, {1}, 0, 1, 256)}), 32, qv::ErrorKind::Value,
         "列缓存仅支持 QVBACKUP v2/v3/v4 格式，当前版本为 1"},
        {cat({legacy_block({{1, "A", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}})}), 32, qv::ErrorKind::Value,
         "仅支持 QVBACKUP 格式构建列缓存"},
        {Bytes(v3_ok.begin(), v3_ok.end() - 1), 32, qv::ErrorKind::Value, "备份文件被截断，无法构建列缓存"},
        {header(3, 1ull << 62, 44, 2, 0), 32, qv::ErrorKind::Value, "备份文件被截断，无法构建列缓存"},
        {header(3, 1, 48, 2, 0), 32, qv::ErrorKind::Value, "记录大小不匹配: 头部为 48, 计算为 44"},
        {header(3, 0, 36, 0, 0), 32, qv::ErrorKind::Value, "备份文件因子数为 0，无法构建列缓存"},
        {Bytes(10, 1), 32, qv::ErrorKind::Value, "备份文件头部不足64字节"},
        {v4_more, 32, qv::ErrorKind::Value, "chunk 记录数之和 1 与文件头记录数 5 不符，备份文件可能损坏"},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        // Forcing the build makes each case reach the checks rather than reuse an earlier cache.
        auto r = cc::build_cache_internal(path, c.block_cols, true, std::nullopt);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    // block_cols is checked before the file is looked up. With 0 the error is about block_cols;
    // with 32 the missing file is reported.
    auto missing = cc::build_cache_internal(dir.file("nope"), 0, false, std::nullopt);
    EXPECT_EQ(missing.error().message, "block_cols 必须大于 0");
    missing = cc::build_cache_internal(dir.file("nope"), 32, false, std::nullopt);
    EXPECT_EQ(missing.error().kind, qv::ErrorKind::FileNotFound);
}

TEST(ColumnCache, DictionaryLimits)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    // This builds max(n_codes, n_dates) rows, with date i % n_dates and code i % n_codes, and one
    // factor each.
    auto build_with = [&](int n_codes, int n_dates) {
        std::vector<qv::backup_reader::TaskResult> rows;
        int n = std::max(n_codes, n_dates);
        for (int i = 0; i < n; ++i)
            rows.push_back(task(i % n_dates, std::to_string(i % n_codes), 0, {float(i)}));
        write_file(path, v3_file(rows, 1));
        return cc::build_cache_internal(path, 32, true, std::nullopt);
    };
    // 65535 distinct dates and codes are accepted.
    auto ok = build_with(65535, 65535);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->manifest.code_count, 65535u);
    EXPECT_EQ(build_with(65536, 1).error().message, "代码数量 65536 超过 65535 限制");
    // When both dictionaries exceed the limit, the date error is the one returned.
    EXPECT_EQ(build_with(65536, 65536).error().message, "日期数量 65536 超过 65535 限制");
}

TEST(ColumnCache, EmptyBackupAndLongCodes)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    write_file(path, v3_file({}, 3));
    // Three factors with block_cols 2 make blocks 000 and 001. Both exist with empty payloads, and
    // the manifest is still valid.
    auto r = cc::build_cache_internal(path, 2, false, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(fs::file_size(path + ".colblk_cache_v2/meta.bin"), 0u);
    EXPECT_TRUE(block_payload(path + ".colblk_cache_v2/blk_001.bin").empty());
    EXPECT_TRUE(cc::try_get_valid_manifest(path + ".colblk_cache_v2", path)->has_value());

    // version 2 keeps codes of up to 32 bytes: texts equal in their first 15 bytes get their own ids
    Bytes b = header(2, 2, 76, 1, 0);
    for (const char* c : {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPR"}) {
        Bytes row = v2_row(1, c, 0, {1.0});
        b.insert(b.end(), row.begin(), row.end());
    }
    write_file(path, b);
    auto lr = cc::build_cache_internal(path, 2, true, std::nullopt);
    ASSERT_TRUE(lr.ok());
    EXPECT_EQ(lr->manifest.code_count, 2u);
    auto book = cc::read_codebook(lr->cache_dir, lr->manifest);
    // The codebook shows both codes as the same 15-byte text, yet code_count is 2.
    EXPECT_EQ(*book, (std::vector<std::string>{"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"}));
}

namespace {
std::string g_grow_path;
// This appends one more row to the backup at p through the writer; it is installed as the build
// hook below.
void grow_backup(const std::string& p)
{
    qv::backup_writer::save_results_to_backup(std::vector{task(20240109, "000009", 9, {9, 9})}, p, 2);
}
}  // namespace

TEST(ColumnCache, FileGrowingDuringTheBuildNeverLooksCached)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    ASSERT_TRUE(qv::backup_writer::save_results_to_backup(std::vector{task(1, "A", 1, {1, 2})}, path, 2).ok());
    // The hook is cleared right after the build so that later tests build normally.
    cc::testing::set_build_hook(&grow_backup);
    auto r = cc::build_cache_internal(path, 32, true, std::nullopt);
    cc::testing::set_build_hook(nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message;  // the build itself reads the rows counted when it began
    EXPECT_EQ(r->manifest.record_count, 1u);
    // A cache whose backup grew during its build must not validate.
    auto valid = cc::try_get_valid_manifest(path + ".colblk_cache_v2", path);
    ASSERT_TRUE(valid.ok());
    EXPECT_FALSE(valid->has_value());
    // the next build sees both rows
    auto again = cc::build_cache_internal(path, 32, false, std::nullopt);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->rebuilt);
    EXPECT_EQ(again->manifest.record_count, 2u);
}

TEST(ColumnCache, CompactColumnAndValidity)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    std::vector<qv::backup_reader::TaskResult> rows;
    // Every code is distinct, so a code's id is its record number. Dates cycle through 5 values in
    // first-appearance order, so date id = i % 5.
    for (int i = 0; i < 50; ++i) rows.push_back(task(20240101 + i % 5, "C" + std::to_string(i), i, {float(i), float(-i), float(2 * i)}));
    write_file(path, v3_file(rows, 3));
    auto b = cc::build_cache_internal(path, 2, false, std::nullopt);
    ASSERT_TRUE(b.ok());
    // With block_cols 2, column 0 is read from blk_000 and column 2 from blk_001.
    for (uint64_t col : {0, 2}) {
        auto c = cc::read_compact_column(b->cache_dir, b->manifest, col, true);
        ASSERT_TRUE(c.ok()) << c.error().message;
        // every code appears once: its id is its record number
        ASSERT_EQ(c->factor.size(), 50u);
        for (size_t r = 0; r < 50; ++r) {
            int i = c->code_ids[r];
            EXPECT_EQ(c->date_ids[r], uint32_t(i % 5));
            EXPECT_EQ(c->factor[r], col == 0 ? double(i) : double(2 * i));
            // Rows come sorted by date id.
            if (r) EXPECT_LE(c->date_ids[r - 1], c->date_ids[r]);
        }
    }
    auto bad = cc::read_compact_column(b->cache_dir, b->manifest, 3, true);
    EXPECT_EQ(bad.error().message, "列索引 3 超出范围，因子列数为 3");
    // a truncated block passes the validity check but is refused when read
    Bytes blk = read_file(b->cache_dir + "/blk_001.bin");
    write_file(b->cache_dir + "/blk_001.bin", Bytes(blk.begin(), blk.begin() + blk.size() / 2));
    // open_cache_dir still succeeds on the cut block, because it does not detect the truncation.
    EXPECT_TRUE(cc::open_cache_dir(b->cache_dir).ok());
    auto cut = cc::read_compact_column(b->cache_dir, b->manifest, 2, false);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, qv::ErrorKind::Value);
    fs::remove(b->cache_dir + "/dict_dates.bin");
    EXPECT_EQ(cc::open_cache_dir(b->cache_dir).error().message, "缓存目录结构或文件大小无效，缓存可能损坏");
}

// ---------------------------------------------------------------- Parquet export

namespace {

struct ExportFixture {
    // dir is declared first, so it is built before backup and out call dir.file.
    TempDir dir;
    std::string backup = dir.file("b.bin");
    std::string out = dir.file("out");
    cc::BuildResult built;
    std::map<uint16_t, std::string> codes;

    // The fixture writes a version-3 backup, builds the cache with block_cols B and fills codes
    // from the codebook by code id.
    explicit ExportFixture(const std::vector<qv::backup_reader::TaskResult>& rows, uint32_t n, uint64_t B = 2)
    {
        write_file(backup, v3_file(rows, n));
        auto r = cc::build_cache_internal(backup, B, false, std::nullopt);
        EXPECT_TRUE(r.ok());
        built = *r;
        auto book = cc::read_codebook(built.cache_dir, built.manifest);
        for (size_t i = 0; i < book->size(); ++i) codes[uint16_t(i)] = (*book)[i];
        fs::create_directories(out);
    }
    qv::Status run(uint64_t col, const std::string& name)
    {
        return cc::export_single_column(built.cache_dir, built.manifest, codes, col, name, out);
    }
};

}  // namespace

TEST(ParquetExport, WideTableWithSuffixesAndNaN)
{
    std::vector<qv::backup_reader::TaskResult> rows;
    const char* codes[] = {"600000", "000001", "300750", "430047", "830799", "900901", "123456", "A1", "5000", "7x", "2y"};
    // Eleven codes share 20240103; the expected column names show which of them take which suffix.
    for (int i = 0; i < 11; ++i) rows.push_back(task(20240103, codes[i], 0, {float(i), float(10 + i), float(20 + i)}));
    rows.push_back(task(20240102, "000001", 0, {-1, -2, -3}));   // an earlier date, one stock only
    rows.push_back(task(20240103, "600000", 0, {99, 98, 97}));   // duplicate pair: the later row wins
    ExportFixture fx(rows, 3);
    ASSERT_TRUE(fx.run(2, "fac").ok());
    auto t = read_parquet(fx.out + "/fac.parquet");
    std::vector<std::string> names;
    for (const auto& f : t->schema()->fields()) names.push_back(f->name());
    EXPECT_EQ(names, (std::vector<std::string>{"date", "600000.SH", "000001.SZ", "300750.SZ", "430047.BJ", "830799.BJ",
                                               "900901.SH", "123456", "A1", "5000", "7x", "2y"}));
    EXPECT_FALSE(t->schema()->field(0)->nullable());
    EXPECT_TRUE(t->schema()->field(0)->type()->Equals(arrow::int64()));
    EXPECT_TRUE(t->schema()->field(1)->type()->Equals(arrow::float64()));
    // The table has one row per date, in ascending order.
    ASSERT_EQ(t->num_rows(), 2);
    auto dates = std::static_pointer_cast<arrow::Int64Array>(t->column(0)->chunk(0));
    EXPECT_EQ(dates->Value(0), 20240102);
    EXPECT_EQ(dates->Value(1), 20240103);
    // 600000 has no row on 20240102, so that cell is NaN and the column has no nulls.
    EXPECT_TRUE(std::isnan(cell(t, "600000.SH", 0)));  // NaN, not null
    EXPECT_EQ(cell(t, "000001.SZ", 0), -3.0);
    EXPECT_EQ(cell(t, "600000.SH", 1), 97.0);
    EXPECT_EQ(t->column(1)->null_count(), 0);
    // Only fac.parquet is left, with no temporary file beside it.
    for (const auto& e : fs::directory_iterator(fx.out)) EXPECT_EQ(e.path().filename(), "fac.parquet");
}

TEST(ParquetExport, EdgeCasesAndRefusals)
{
    std::vector<qv::backup_reader::TaskResult> rows{task(20240102, "000001", 0, {1, 2, 3}), task(20240105, "600000", 0, {4, 5, 6})};
    ExportFixture fx(rows, 3);
    // Factor columns 0..2 exist, so 3 is refused.
    EXPECT_EQ(fx.run(3, "x").error().message, "列索引 3 超出范围 3");
    // Names holding a path separator, or equal to a dot name, are refused as Value errors, and
    // nothing is written outside out.
    for (const char* bad : {"../escape", "a/b", "..", "."}) {
        auto st = fx.run(0, bad);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind, qv::ErrorKind::Value);
    }
    EXPECT_FALSE(fs::exists(fx.dir.file("escape.parquet")));
    auto missing = cc::export_single_column(fx.built.cache_dir, fx.built.manifest, fx.codes, 0, "f", fx.dir.file("no_dir"));
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 tests that the message starts with the create-file failure for
    // no_dir/f.parquet.
    EXPECT_EQ(missing.error().message.rfind("创建文件 " + fx.dir.file("no_dir") + "/f.parquet 失败: ", 0), 0u);
    // an existing file is replaced
    write_file(fx.out + "/f.parquet", Bytes(10, 'x'));
    ASSERT_TRUE(fx.run(2, "f").ok());
    EXPECT_EQ(read_parquet(fx.out + "/f.parquet")->num_rows(), 2);
    // anything else is not: a FIFO stays and nothing is written beside it
    const std::string fifo = fx.out + "/p.parquet";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto refused = fx.run(2, "p");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, qv::ErrorKind::IO);
    EXPECT_EQ(refused.error().message.rfind("拒绝替换已存在的命名管道: " + fifo, 0), 0u) << refused.error().message;
    struct stat fst;
    EXPECT_TRUE(::lstat(fifo.c_str(), &fst) == 0 && S_ISFIFO(fst.st_mode));
    // The directory holds f.parquet and the FIFO, and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(fx.out), fs::directory_iterator()), 2);
    // without dict_dates.bin the date ids stand in for the dates; a missing code id is its number
    fs::remove(fx.built.cache_dir + "/dict_dates.bin");
    std::map<uint16_t, std::string> partial{{0, "000001"}};
    // partial has no entry for code id 1.
    ASSERT_TRUE(cc::export_single_column(fx.built.cache_dir, fx.built.manifest, partial, 1, "g", fx.out).ok());
    auto t = read_parquet(fx.out + "/g.parquet");
    auto dates = std::static_pointer_cast<arrow::Int64Array>(t->column(0)->chunk(0));
    // Without dict_dates.bin the date ids 0 and 1 stand in for the dates.
    EXPECT_EQ(dates->Value(0), 0);
    EXPECT_EQ(dates->Value(1), 1);
    EXPECT_EQ(t->schema()->field(2)->name(), "1");  // "1" takes no suffix; "3" would take ".SZ"
}

TEST(ParquetExport, NamesThatCannotMakeAFileAreRefused)
{
    std::vector<qv::backup_reader::TaskResult> rows{task(20240102, "000001", 0, {1, 2, 3})};
    ExportFixture fx(rows, 3);
    auto refuse = [&](const std::string& name, const std::string& out, const std::string& says) {
        auto st = cc::export_single_column(fx.built.cache_dir, fx.built.manifest, fx.codes, 0, name, out);
        ASSERT_FALSE(st.ok()) << name.size();
        EXPECT_EQ(st.error().kind, qv::ErrorKind::Value);
        EXPECT_NE(st.error().message.find(says), std::string::npos) << st.error().message;
    };
    refuse("", fx.out, "因子名称为空");
    refuse("f", "", "输出目录为空");
    // the longest name that still leaves room for ".parquet" and the temporary suffix
    size_t longest = 0;
    // Lengths from 150 up are tried until the first refusal, which must be a too-long-name error;
    // longest is the last accepted length.
    for (size_t len = 150; len < 260; ++len) {
        auto st = fx.run(0, std::string(len, 'a'));
        if (!st.ok()) {
            EXPECT_EQ(st.error().kind, qv::ErrorKind::Value) << st.error().message;
            EXPECT_NE(st.error().message.find("因子名称过长"), std::string::npos) << st.error().message;
            break;
        }
        longest = len;
    }
    EXPECT_GT(longest, 150u);
    EXPECT_TRUE(fs::exists(fx.out + "/" + std::string(longest, 'a') + ".parquet"));
    // No file with the temporary suffix may remain after these attempts.
    for (const auto& e : fs::directory_iterator(fx.out))
        EXPECT_EQ(e.path().filename().string().find(".quelvan-tmp."), std::string::npos);
}

TEST(ParquetExport, EmptyCacheGivesOnlyTheDateColumn)
{
    // An empty backup with two factors yields zero rows and only the date column.
    ExportFixture fx({}, 2);
    ASSERT_TRUE(fx.run(1, "empty").ok());
    auto t = read_parquet(fx.out + "/empty.parquet");
    EXPECT_EQ(t->num_columns(), 1);
    EXPECT_EQ(t->num_rows(), 0);
}

// Writes an export for tests/test_backup_cache.py to read back with pandas.
TEST(ParquetExport, DISABLED_ForPandas)
{
    // QV_EXPORT_DIR holds both the backup and the export.
    const char* out = std::getenv("QV_EXPORT_DIR");
    ASSERT_NE(out, nullptr);
    std::string backup = std::string(out) + "/b.bin";
    // Values ending in .5 are exact in float, so pandas can compare them directly.
    std::vector<qv::backup_reader::TaskResult> rows{task(20240102, "000001", 0, {1.5f, 2.5f}),
                                                    task(20240103, "600000", 0, {3.5f, 4.5f}),
                                                    task(20240103, "000001", 0, {5.5f, 6.5f})};
    write_file(backup, v3_file(rows, 2));
    auto b = cc::build_cache_internal(backup, 32, false, std::nullopt);
    ASSERT_TRUE(b.ok());
    std::map<uint16_t, std::string> codes{{0, "000001"}, {1, "600000"}};
    // Column 1 is exported as factor_b with codes mapped by id.
    ASSERT_TRUE(cc::export_single_column(b->cache_dir, b->manifest, codes, 1, "factor_b", out).ok());
}
