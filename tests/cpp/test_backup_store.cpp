// Backup store: format, writer, the runners' readers and the legacy readers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <map>

#include "backup_fixtures.hpp"
#include "backup_reader.hpp"
#include "backup_store/chunks.hpp"
#include "backup_store/format.hpp"
#include "backup_store/legacy.hpp"
#include "backup_store/writer_hooks.hpp"
#include "backup_writer.hpp"

using namespace qv_test;
using qv::backup_reader::BackupResults;
using qv::backup_reader::CodeSet;
using qv::backup_reader::DateSet;
using qv::backup_reader::RowFilter;
using qv::backup_reader::TaskResult;
namespace br = qv::backup_reader;
namespace bs = qv::backup_store;

namespace {

qv::Status save(const std::vector<TaskResult>& rows, const std::string& path, uint64_t n)
{
    return qv::backup_writer::save_results_to_backup(rows, path, n);
}

bs::Header header_of(const std::string& path)
{
    Bytes b = read_file(path);
    return bs::Header::parse(b.data());
}

// Returns the unfiltered or filtered matrix for a versioned file. Failures are recorded with
// EXPECT rather than ASSERT, so the calling test keeps running. Each matrix row holds date, the
// code as a number, timestamp, then every factor, so cols is factor count plus 3; two factors give
// 5 columns.
br::ResultMatrix matrix(const std::string& path, const DateSet* d = nullptr, const CodeSet* c = nullptr)
{
    auto r = br::read_backup_results_with_filter(path, d, c);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    EXPECT_EQ(r->kind, BackupResults::Kind::Matrix);
    return std::move(r->matrix);
}

// Emits two lowercase digits per byte, high nibble first, so a mismatch in the checksum example
// points straight at the differing byte.
std::string hex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

// Builds k rows of n factors. Factor j of row i is (seed*1000 + i*10 + j) * 0.5; for seed 0, i 1,
// j 1 that is 11 * 0.5 = 5.5. The code is seed*100 + i as six digits, e.g. seed 1, i 2 gives
// "000102". Dates cycle over date0 to date0+2 through i % 3, and timestamps rise by one per row.
std::vector<TaskResult> sample_rows(int k, int n, int64_t date0 = 20240102, int seed = 0)
{
    std::vector<TaskResult> v;
    for (int i = 0; i < k; ++i) {
        std::vector<float> f;
        for (int j = 0; j < n; ++j) f.push_back(float(seed * 1000 + i * 10 + j) * 0.5f);
        char code[8];
        // Eight bytes hold the six digits plus the terminator; larger numbers would be cut by
        // snprintf.
        std::snprintf(code, sizeof code, "%06d", seed * 100 + i);
        v.push_back(task(date0 + i % 3, code, 1700000000000 + i, f));
    }
    return v;
}

}  // namespace

// ---------------------------------------------------------------- format

TEST(BackupFormat, ChecksumWorkedExample)
{
    TaskResult r = task(20240102, "000001", 1700000000000, {1.0f, -2.5f});
    // A v3 row is 32 fixed bytes (8 date, 16 code, 8 timestamp), 4 bytes per factor and a 4-byte
    // checksum, so two factors give 44 bytes. That matches the record_size the writer reports
    // later.
    Bytes row(bs::v3_record_size(2), 0);
    bs::encode_v3_row(row.data(), r, 2);
    EXPECT_EQ(hex(row.data(), row.size()),
              "e6d6340100000000"
              "30303030303100000000000000000000"
              "0068e5cf8b010000"
              "0000803f"
              "000020c0"
              "9241bad0");
    // The checksum is recomputed over the encoded row, so it must agree with the trailing four
    // bytes of the image above.
    EXPECT_EQ(bs::v3_checksum(row.data(), 2), 0xD0BA4192u);
}

TEST(BackupFormat, CodeFieldDecoding)
{
    struct Case {
        std::string field;  // 16 bytes
        std::string text;
    } cases[] = {
        {std::string(16, '\0'), ""},
        {std::string("ABCDEFGHIJKLMNO") + '\0', "ABCDEFGHIJKLMNO"},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},  // no zero byte: all 16
        {std::string("AB\0CD", 5) + std::string(11, '\0'), "AB"},
        {std::string("\xE4\xB8\xAD\xE4\xB8", 5) + std::string(11, '\0'), "\xE4\xB8\xAD\xEF\xBF\xBD"},  // cut character
        {std::string("\xFF" "A", 2) + std::string(14, '\0'), "\xEF\xBF\xBD" "A"},
    };
    for (const auto& c : cases) {
        // Only bytes 8 to 23, the code field, matter to read_v3_code. The 36-byte row is just
        // large enough to hold the fixed part and one factor.
        Bytes row(36, 0);
        std::memcpy(row.data() + 8, c.field.data(), 16);
        // Decoding stops at the first zero byte and takes all 16 bytes when none is present. Bytes
        // that are not valid UTF-8 become U+FFFD, and a multibyte character cut at the end becomes
        // a single replacement.
        EXPECT_EQ(bs::read_v3_code(row.data()), c.text);
    }
}

TEST(BackupFormat, LossyUtf8FollowsMaximalSubparts)
{
    // each maximal invalid subsequence becomes one U+FFFD
    EXPECT_EQ(bs::utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
    // A surrogate encoding has no valid two-byte prefix, so each of its three bytes is replaced on
    // its own. The truncated four-byte sequence above is a valid prefix and collapses into one
    // replacement.
    EXPECT_EQ(bs::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(bs::utf8_lossy("a\x80\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(bs::utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(BackupFormat, CodeValueParsing)
{
    struct Case {
        const char* text;
        double value;  // NaN: does not parse
    } cases[] = {{"000001", 1.0},  {"600000", 600000.0}, {"600000.SH", NAN}, {"", NAN},     {" 1", NAN},
                 {"1.5e3", 1500.0}, {"-2", -2.0},        {"+7", 7.0},        {".5", 0.5},   {"5.", 5.0},
                 {"1e", NAN},      {"e5", NAN},          {"inf", INFINITY},  {"-Infinity", -INFINITY},
                 {"1e400", INFINITY}, {"1e-400", 0.0},   {"0x10", NAN},      {".", NAN}};
    for (const auto& c : cases) {
        // The whole text must be a decimal number: a sign and a leading or trailing dot are
        // allowed, an exponent needs digits, and whitespace, suffixes and hex are rejected.
        // Overflow gives infinity and underflow gives zero.
        double v = bs::code_value(c.text);
        // NaN marks "does not parse" and never compares equal, so it is checked with isnan.
        if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(v)) << c.text;
        else EXPECT_EQ(v, c.value) << c.text;
    }
    // The text "NaN" also yields NaN, so callers cannot tell it apart from a parse failure.
    EXPECT_TRUE(std::isnan(bs::code_value("NaN")));
}

// ---------------------------------------------------------------- writer

TEST(BackupWriter, CreatesThenAppendsOneChunkPerCall)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    // The first save creates a version 4 file: a 64-byte header followed by one compressed chunk
    // holding all three rows.
    ASSERT_TRUE(save(sample_rows(3, 2), path, 2).ok());
    Bytes first = read_file(path);
    bs::Header h = header_of(path);
    EXPECT_EQ(h.version, 4u);
    EXPECT_EQ(h.record_count, 3u);
    EXPECT_EQ(h.record_size, 44u);
    EXPECT_EQ(h.factor_count, 2u);
    EXPECT_EQ(h.chunk_count, 1u);
    uint32_t c;
    // Each chunk starts with an 8-byte prefix whose first four bytes hold the compressed length.
    // The file is therefore exactly header plus prefix plus payload.
    std::memcpy(&c, first.data() + 64, 4);
    EXPECT_EQ(first.size(), 64u + 8u + c);
    // The second save adds one chunk and updates the header counts in place: 3 + 2 = 5 records, 2
    // chunks.
    ASSERT_TRUE(save(sample_rows(2, 2, 20240201, 1), path, 2).ok());
    h = header_of(path);
    EXPECT_EQ(h.record_count, 5u);
    EXPECT_EQ(h.chunk_count, 2u);
    Bytes second = read_file(path);
    uint32_t c2;
    // The new chunk's prefix starts where the old file ended, so appending never rewrites earlier
    // chunks.
    std::memcpy(&c2, second.data() + first.size(), 4);
    EXPECT_EQ(second.size(), first.size() + 8 + c2);
    auto m = matrix(path);
    ASSERT_EQ(m.rows, 5u);
    EXPECT_EQ(m.values[0], 20240102.0);          // first chunk first
    // Row 3, the first row of the second batch, starts at index 3 * 5 because each row has 2
    // factors plus 3 leading columns.
    EXPECT_EQ(m.values[3 * 5], 20240201.0);      // then the second
}

TEST(BackupWriter, FactorListsArePaddedWithZeroOrCut)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    // With factor count 3, row A's single factor is padded with zeros and row B's five factors are
    // cut to the first three.
    ASSERT_TRUE(save({task(1, "A", 2, {7.5f}), task(1, "B", 2, {1, 2, 3, 4, 5})}, path, 3).ok());
    auto m = matrix(path);
    ASSERT_EQ(m.cols, 6u);
    // Row 0's factors sit at indices 3 to 5 and row 1's at 9 to 11, after the three leading
    // columns of each row.
    std::vector<double> a(m.values.begin() + 3, m.values.begin() + 6), b(m.values.begin() + 9, m.values.end());
    EXPECT_EQ(a, (std::vector<double>{7.5, 0.0, 0.0}));
    EXPECT_EQ(b, (std::vector<double>{1, 2, 3}));
    // the stored checksum covers exactly the three stored values
    Bytes file = read_file(path);
    auto body = bs::decompress_all_chunks_v4(file.data(), file.size());
    ASSERT_TRUE(body.ok());
    const uint8_t* row = body->row(1);
    uint32_t stored;
    // With three factors, the checksum sits after 32 fixed bytes and 3 * 4 factor bytes, at offset
    // 44.
    std::memcpy(&stored, row + 32 + 12, 4);
    EXPECT_EQ(stored, bs::v3_checksum(row, 3));
}

TEST(BackupWriter, LongCodesAreSkippedWithAWarning)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    ::testing::internal::CaptureStderr();
    // The 16-byte code goes over the writer's 15-byte limit even though the reader accepts a full
    // 16-byte field. The four Chinese characters take 3 UTF-8 bytes each, 12 in all, so they are
    // kept.
    auto st = save({task(1, "0123456789ABCDEF", 1, {1}), task(2, "OK", 1, {2}), task(3, "中文代码", 1, {3})}, path, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok());
    // One warning line per skipped record is written to stderr, and the save still succeeds.
    EXPECT_EQ(err, "WARNING: 跳过无效记录: 代码 '0123456789ABCDEF' 长度 16 超过 15 字节限制\n");
    EXPECT_EQ(header_of(path).record_count, 2u);  // 12-byte Chinese code fits

    // When every row is skipped, or no rows are given, the save succeeds without creating a file.
    std::string missing = dir.file("never.bin");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save({task(1, std::string(20, 'x'), 1, {1})}, missing, 1).ok());
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(missing));
    ASSERT_TRUE(save({}, missing, 1).ok());
    EXPECT_FALSE(fs::exists(missing));
}

TEST(BackupWriter, ShortFileIsReplacedByANewFile)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    // Forty bytes is shorter than the 64-byte header, so the writer replaces the file instead of
    // refusing it.
    write_file(path, Bytes(40, 'z'));
    ASSERT_TRUE(save(sample_rows(2, 1), path, 1).ok());
    EXPECT_EQ(header_of(path).record_count, 2u);
    EXPECT_EQ(matrix(path).rows, 2u);
}

TEST(BackupWriter, RefusesFilesItMustNotAppendTo)
{
    TempDir dir;
    struct Case {
        Bytes content;
        uint64_t n;
        std::string message;
    } cases[] = {
        {cat({header(3, 1, 40, 1, 0), v3_row(1, "A", 1, {1})}), 1, "不支持的备份文件版本 3，仅支持 v4 格式写入"},
        {header(4, 0, 76, 10, 0), 12, "Factor count mismatch: file has 10, expected 12"},
        // a headerless file long enough to look like it has a header
        {cat({legacy_block({{1, "A", 1, {1, 2, 3, 4, 5, 6, 7, 8}}}), Bytes(16, 0)}), 1, "无效的备份文件：魔数不匹配"},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("r.bin");
        write_file(path, c.content);
        // The rows match the requested factor count, so each refusal comes from the existing file
        // alone.
        auto st = save(sample_rows(1, int(c.n)), path, c.n);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.message);
        // A refused append must leave the file byte for byte as it was.
        EXPECT_EQ(read_file(path), c.content);
    }
}

// Runs the same append-failure test once for each stage at which the writer's hook can inject an
// error.
class BackupWriterFaults : public ::testing::TestWithParam<bs::testing::Stage> {};

TEST_P(BackupWriterFaults, FailedAppendLeavesTheFileAsItWas)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    ASSERT_TRUE(save(sample_rows(3, 4), path, 4).ok());
    Bytes before = read_file(path);
    // Arms an ENOSPC failure at the chosen stage for the next write. The append after the failure
    // succeeds, which shows the injected error does not persist.
    bs::testing::inject_fault(GetParam(), ENOSPC);
    auto st = save(sample_rows(5, 4, 20240301, 1), path, 4);
    ASSERT_FALSE(st.ok());
    // The injected errno must come back as an OS error, not as a format error.
    EXPECT_EQ(st.error().kind, qv::ErrorKind::OS);
    EXPECT_EQ(read_file(path), before);
    // and the next append works as if nothing had happened
    ASSERT_TRUE(save(sample_rows(2, 4, 20240401, 2), path, 4).ok());
    auto m = matrix(path);
    // Three original rows plus two new ones; the failed five-row batch leaves nothing behind.
    EXPECT_EQ(m.rows, 5u);
}

INSTANTIATE_TEST_SUITE_P(Stages, BackupWriterFaults,
                         ::testing::Values(bs::testing::Stage::ChunkWrite, bs::testing::Stage::HeaderWrite));

TEST(BackupWriter, FailedCreateLeavesNoFile)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    // The failure is injected while a new file is being written, before it replaces the target
    // path.
    bs::testing::inject_fault(bs::testing::Stage::CreateWrite, EIO);
    ASSERT_FALSE(save(sample_rows(3, 2), path, 2).ok());
    EXPECT_FALSE(fs::exists(path));
    // An empty directory shows that the temporary file written before the rename was removed as
    // well.
    EXPECT_TRUE(fs::is_empty(dir.path));  // no temporary sibling left behind
}

TEST(BackupWriter, AppendOverwritesBytesLeftByACrash)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    ASSERT_TRUE(save(sample_rows(3, 4), path, 4).ok());
    // a crash in the middle of a chunk write leaves bytes the header does not count
    Bytes b = read_file(path);
    // Thirty-seven stray bytes follow the last chunk the header counts, as a crash in mid-write
    // would leave them.
    Bytes junk(37, 0x5A);
    b.insert(b.end(), junk.begin(), junk.end());
    write_file(path, b);
    // Reading afterwards only works if the append starts where the counted chunks end. Otherwise
    // the chunk walk would meet the stray bytes between chunks.
    ASSERT_TRUE(save(sample_rows(2, 4, 20240401, 1), path, 4).ok());
    EXPECT_EQ(matrix(path).rows, 5u);
    auto set = br::read_existing_backup_with_filter(path);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->size(), 5u);
}

TEST(BackupWriter, CursorSkipsTheChunkWalkOnlyWhileItMatches)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    // The cursor remembers the chunk count and end offset after each save, so the next save with
    // the same cursor can skip walking the chunks.
    qv::backup_writer::AppendCursor cur;
    for (int b = 0; b < 4; ++b)
        ASSERT_TRUE(qv::backup_writer::save_results_to_backup(sample_rows(3, 2, 20240101, b), path, 2, &cur).ok());
    EXPECT_EQ(cur.chunk_count, 4u);
    // After four saves, the cursor's end offset must equal the real file size.
    EXPECT_EQ(cur.end_offset, fs::file_size(path));
    // another writer appended meanwhile: the stale cursor must not be trusted
    qv::backup_writer::AppendCursor stale = cur;
    ASSERT_TRUE(save(sample_rows(1, 2, 20240501, 9), path, 2).ok());
    // The file now has a fifth chunk that the stale cursor does not know about. The writer must
    // notice the mismatch and walk the chunks again, giving 4 * 3 + 1 + 2 = 15 rows.
    ASSERT_TRUE(qv::backup_writer::save_results_to_backup(sample_rows(2, 2, 20240601, 8), path, 2, &stale).ok());
    EXPECT_EQ(matrix(path).rows, 15u);
}

// ---------------------------------------------------------------- readers of versioned files

namespace {

// Holds one set of three rows and writes it in the v2, v3, v4 and legacy layouts, so the readers
// can be compared on equal input.
struct Fixture {
    TempDir dir;
    // rows shared by every versioned layout: (date, code, ts, factors)
    std::vector<TaskResult> rows{task(20240102, "000001", 11, {1.0f, 0.1f}),
                                 task(20240102, "600000.SH", 12, {2.0f, 0.2f}),
                                 task(20240103, "000002", 13, {3.0f, 0.3f})};

    std::string v2()
    {
        // v2 records are 68 fixed bytes plus 8 per factor, since factors are stored as doubles.
        Bytes b = header(2, rows.size(), 68 + 16, 2, 0);
        for (const auto& r : rows) {
            // The first row's second factor is written as the exact double 0.1, not the widened
            // float, so the test can see the reader round v2 values to 32-bit precision.
            Bytes row = v2_row(r.date, r.code, r.timestamp, {double(r.facs[0]), r.facs[1] == 0.1f ? 0.1 : double(r.facs[1])});
            b.insert(b.end(), row.begin(), row.end());
        }
        std::string p = dir.file("v2.bin");
        write_file(p, b);
        return p;
    }
    std::string v3()
    {
        // v3 rows follow the header directly, with no chunks.
        Bytes b = header(3, rows.size(), 44, 2, 16);
        for (const auto& r : rows) {
            Bytes row = v3_row(r.date, r.code, r.timestamp, r.facs);
            b.insert(b.end(), row.begin(), row.end());
        }
        std::string p = dir.file("v3.bin");
        write_file(p, b);
        return p;
    }
    std::string v4()
    {
        std::string p = dir.file("v4.bin");
        // Two saves give a v4 file with two chunks, so reading has to cross a chunk boundary.
        EXPECT_TRUE(save({rows[0], rows[1]}, p, 2).ok());
        EXPECT_TRUE(save({rows[2]}, p, 2).ok());
        return p;
    }
    std::string legacy()
    {
        std::string p = dir.file("legacy.bin");
        std::vector<LegacyItem> items;
        for (const auto& r : rows) items.push_back({r.date, r.code, r.timestamp, r.facs});
        // The legacy file is two length-prefixed blocks, the first holding two items and the
        // second one item.
        write_file(p, cat({legacy_block({items[0], items[1]}), legacy_block({items[2]})}));
        return p;
    }
};

}  // namespace

TEST(BackupReaders, EveryVersionGivesTheSameRows)
{
    Fixture fx;
    for (const std::string& path : {fx.v2(), fx.v3(), fx.v4()}) {
        SCOPED_TRACE(path);
        auto m = matrix(path);
        ASSERT_EQ(m.rows, 3u);
        ASSERT_EQ(m.cols, 5u);
        EXPECT_EQ(m.values[0], 20240102.0);
        // Column 1 is the code parsed with code_value. "000001" gives 1 and a code with a suffix
        // gives NaN.
        EXPECT_EQ(m.values[1], 1.0);              // "000001" as a number
        EXPECT_TRUE(std::isnan(m.values[5 + 1]));  // "600000.SH" is not a number
        EXPECT_EQ(m.values[2], 11.0);
        // v2 stores 0.1 as a double, yet the reader still yields the float value, the same as in
        // v3 and v4.
        EXPECT_EQ(m.values[4], double(0.1f));     // 32-bit precision in every version
        EXPECT_EQ(m.values[4], 0.10000000149011612);
        auto set = br::read_existing_backup_with_filter(path);
        ASSERT_TRUE(set.ok());
        // The set reader returns only the (date, code) pairs used to resume work, and it must
        // agree across versions.
        EXPECT_EQ(*set, (br::DateCodeSet{{20240102, "000001"}, {20240102, "600000.SH"}, {20240103, "000002"}}));
    }
    auto legacy = br::read_backup_results_with_filter(fx.legacy());
    ASSERT_TRUE(legacy.ok());
    ASSERT_EQ(legacy->kind, BackupResults::Kind::Legacy);
    EXPECT_EQ(legacy->legacy.codes, (std::vector<std::string>{"000001", "600000.SH", "000002"}));
    // Legacy results keep factors in one flat vector, 3 rows * 2 factors = 6.
    EXPECT_EQ(legacy->legacy.factors.size(), 6u);
    auto lset = br::read_existing_backup_with_filter(fx.legacy());
    ASSERT_TRUE(lset.ok());
    EXPECT_EQ(lset->size(), 3u);
}

TEST(BackupReaders, FiltersByDateThenCode)
{
    Fixture fx;
    // A null pointer means "no filter", while an empty set matches nothing. Code matching is
    // exact, so "000001 " with its trailing space matches no row.
    DateSet d02{20240102}, none{}, d03{20240103};
    CodeSet c1{"000001", "000002"}, cnone{}, cspace{"000001 "};
    struct Case {
        const DateSet* d;
        const CodeSet* c;
        size_t rows;
    } cases[] = {{&d02, nullptr, 2}, {&none, nullptr, 0}, {nullptr, &c1, 2},   {&d02, &c1, 1},
                 {nullptr, &cnone, 0}, {&d03, &c1, 1},     {nullptr, &cspace, 0}};
    for (const std::string& path : {fx.v2(), fx.v3(), fx.v4()}) {
        for (const auto& c : cases) {
            auto m = matrix(path, c.d, c.c);
            EXPECT_EQ(m.rows, c.rows) << path;
            EXPECT_EQ(m.values.size(), c.rows * 5);
        }
        auto set = br::read_existing_backup_with_filter(path, &d02);
        ASSERT_TRUE(set.ok());
        EXPECT_EQ(set->size(), 2u);
        auto empty = br::read_existing_backup_with_filter(path, &none);
        EXPECT_TRUE(empty->empty());
    }
    auto lr = br::read_backup_results_with_filter(fx.legacy(), &d03, nullptr);
    ASSERT_TRUE(lr.ok());
    EXPECT_EQ(lr->legacy.size(), 1u);
    // Unlike the versioned readers, the legacy path reports a filter that leaves no rows as an
    // error.
    auto lnone = br::read_backup_results_with_filter(fx.legacy(), &none, nullptr);
    ASSERT_FALSE(lnone.ok());
    EXPECT_EQ(lnone.error().message, "No valid results found in backup file");
}

TEST(BackupReaders, VersionOneRows)
{
    TempDir dir;
    std::string path = dir.file("v1.bin");
    // factor_count 4 but rows of 256 slots; the first row stores only 2 values
    Bytes b = header(1, 2, 2116, 4, 0);
    Bytes r1 = v2_row(20240102, "000001", 5, {1.25, 2.5, 99, 99}, 0, 2, 256);
    Bytes r2 = v2_row(20240102, "ABC", 6, {0.1, 0.2, 0.3, 0.4}, 42, 4, 256);
    ASSERT_EQ(r1.size(), 2116u);
    write_file(path, cat({b, r1, r2}));
    auto m = matrix(path);
    ASSERT_EQ(m.rows, 2u);
    // Four factors plus three leading columns give 7. Factors past a row's stored count become
    // NaN, not the 99s in the unused slots.
    ASSERT_EQ(m.cols, 7u);
    EXPECT_EQ(m.values[1], 1.0);
    EXPECT_EQ(m.values[3], 1.25);
    EXPECT_EQ(m.values[4], 2.5);
    EXPECT_TRUE(std::isnan(m.values[5]) && std::isnan(m.values[6]));
    // "ABC" does not parse as a number, so column 1 comes from the row's numeric field, 42.
    EXPECT_EQ(m.values[7 + 1], 42.0);  // numeric code field stands in for a non-numeric code
    EXPECT_EQ(m.values[7 + 3], 0.1);   // 64-bit values kept unchanged

    // factor_count above 256 still means 2116-byte rows; the missing slots are NaN
    write_file(path, cat({header(1, 1, 2116, 300, 0), r2}));
    auto wide = matrix(path);
    ASSERT_EQ(wide.cols, 303u);
    EXPECT_EQ(wide.values[3 + 3], 0.4);
    EXPECT_TRUE(std::isnan(wide.values[3 + 4]));
}

TEST(BackupReaders, DamagedFilesAreReportedNotRead)
{
    Fixture fx;
    Bytes v3 = read_file(fx.v3());
    std::string path = fx.dir.file("bad.bin");
    struct Case {
        Bytes content;
        std::string full_error;
        bool set_ok;
        size_t set_size;
    };
    Bytes v4 = read_file(fx.v4());
    Bytes more_chunks = v4;
    // The header keeps the chunk count at offset 28, the record count at offset 12 (8 bytes) and
    // the version at offset 8.
    uint32_t cc = 3;
    std::memcpy(more_chunks.data() + 28, &cc, 4);
    Bytes more_rows = v4;
    uint64_t rc = 4;
    std::memcpy(more_rows.data() + 12, &rc, 8);
    Bytes bad_frame = v4;
    // Byte 2 of the first frame lies inside its frame header, because frames start after the
    // 64-byte header and the 8-byte chunk prefix.
    bad_frame[64 + 8 + 2] ^= 0xFF;  // inside the first frame's header
    Bytes unknown = v3;
    uint32_t ver = 7;
    std::memcpy(unknown.data() + 8, &ver, 4);
    Bytes zero = header(4, 0, 44, 2, 0);
    Case cases[] = {
        {Bytes(v3.begin(), v3.end() - 5), "Backup file appears to be truncated", true, 2},
        {more_chunks, "chunk 头部越界: offset=" + std::to_string(v4.size()) + ", len=" + std::to_string(v4.size()), false, 0},
        {more_rows, "解压后大小不匹配: 期望 176 (4 * 44), 实际 132", false, 0},
        {bad_frame, "", false, 0},
        {unknown, "Unsupported backup file version: 7", false, 0},
        {zero, "No records found in backup file", true, 0},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto r = br::read_backup_results_with_filter(path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, qv::ErrorKind::Value);
        // The zstd error text varies, so only its prefix is checked.
        if (!c.full_error.empty()) EXPECT_EQ(r.error().message, c.full_error);
        else EXPECT_EQ(r.error().message.rfind("zstd 解压失败: ", 0), 0u) << r.error().message;
        auto s = br::read_existing_backup_with_filter(path);
        EXPECT_EQ(s.ok(), c.set_ok);
        if (s.ok()) {
            EXPECT_EQ(s->size(), c.set_size);
        } else if (!c.full_error.empty()) {
            EXPECT_EQ(s.error().message, c.full_error);
        }
    }
}

TEST(BackupReaders, MissingFileAndShortFiles)
{
    TempDir dir;
    // A missing file is not an error: the set reader gives an empty set and the full reader gives
    // Kind::Missing.
    auto set = br::read_existing_backup_with_filter(dir.file("nope"));
    ASSERT_TRUE(set.ok());
    EXPECT_TRUE(set->empty());
    auto r = br::read_backup_results_with_filter(dir.file("nope"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, BackupResults::Kind::Missing);

    std::string five = dir.file("five");
    write_file(five, Bytes{1, 2, 3, 4, 5});
    auto s5 = br::read_existing_backup_with_filter(five);
    ASSERT_TRUE(s5.ok());
    EXPECT_TRUE(s5->empty());
    // A 5-byte file has no header and decodes to nothing, so the full reader rejects it. An empty
    // file gets its own message.
    auto r5 = br::read_backup_results_with_filter(five);
    ASSERT_FALSE(r5.ok());
    EXPECT_EQ(r5.error().message, "No valid results found in backup file");
    write_file(five, Bytes{});
    EXPECT_EQ(br::read_backup_results_with_filter(five).error().message, "Backup file is empty");
}

// ---------------------------------------------------------------- legacy readers

TEST(LegacyReaders, BlockWalkAndScan)
{
    TempDir dir;
    std::string path = dir.file("l.bin");
    RowFilter all;
    auto rows_of = [&](const Bytes& content) {
        write_file(path, content);
        std::vector<int64_t> dates;
        Bytes b = read_file(path);
        // The walk reads blocks of an 8-byte length followed by a list, and calls back once for
        // each item that passes the filter.
        bs::walk_legacy_file(b.data(), b.size(), all, [&](const bs::LegacyItem& it) { dates.push_back(it.date); });
        return dates;
    };
    Bytes b1 = legacy_block({{1, "a", 0, {1}}, {2, "b", 0, {1}}});
    Bytes b2 = legacy_block({{3, "c", 0, {1}}, {4, "d", 0, {1}}, {5, "e", 0, {1}}});
    EXPECT_EQ(rows_of(cat({b1, b2})), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    // last block cut short: the whole blocks before it remain
    EXPECT_EQ(rows_of(cat({b1, Bytes(b2.begin(), b2.end() - 3)})), (std::vector<int64_t>{1, 2}));
    // a block length past the end stops the walk; the scan steps 64 bytes at a time and
    // so misses a list that starts 8 bytes in
    Bytes huge = b2;
    uint64_t big = 1ull << 40;
    // The block length now points far past the end of the file, so the walk stops after b1.
    std::memcpy(huge.data(), &big, 8);
    EXPECT_EQ(rows_of(cat({b1, huge})), (std::vector<int64_t>{1, 2}));
    // but resynchronises on a bare list 64 bytes past a damaged stretch
    EXPECT_EQ(rows_of(cat({b1, Bytes(64, 0xFF), legacy_list({{6, "f", 0, {1}}})})), (std::vector<int64_t>{1, 2, 6}));
    // a valid list followed by extra bytes inside its block
    Bytes payload = cat({legacy_list({{7, "x", 0, {1, 2}}}), Bytes(5, 0xEE)});
    Bytes padded;
    put(padded, uint64_t(payload.size()));
    padded.insert(padded.end(), payload.begin(), payload.end());
    // Bytes inside a block after a complete list are ignored, and the walk goes on at the next
    // block.
    EXPECT_EQ(rows_of(padded), (std::vector<int64_t>{7}));
    // a list holding a code that is not UTF-8 does not decode at all
    Bytes bad = legacy_list({{8, "ok", 0, {1}}, {9, "\xFF\xFE", 0, {1}}});
    // decode_legacy_list returns the number of bytes consumed, or nothing. One code that is not
    // UTF-8 rejects the whole list.
    EXPECT_FALSE(bs::decode_legacy_list(bad.data(), bad.size()).has_value());
    Bytes good = legacy_list({{8, "ok", 0, {1}}});
    EXPECT_EQ(bs::decode_legacy_list(good.data(), good.size()), good.size());
}

TEST(LegacyReaders, ColumnReadersTakeWidthFromTheFirstRow)
{
    TempDir dir;
    std::string path = dir.file("l.bin");
    write_file(path, legacy_block({{1, "a", 0, {10, 11, 12, 13}}, {2, "b", 0, {20, 21, 22}}}));
    RowFilter all;
    // The width is taken from the first row (4 factors). The second row has only 3, so its column
    // 3 is NaN rather than an error.
    auto col = bs::read_legacy_backup_results_factor_only_with_filter(path, 3, all);
    ASSERT_TRUE(col.ok());
    ASSERT_EQ(col->size(), 2u);
    EXPECT_EQ((*col)[0], 13.0);
    EXPECT_TRUE(std::isnan((*col)[1]));
    auto bad = bs::read_legacy_backup_results_factor_only_with_filter(path, 4, all);
    ASSERT_FALSE(bad.ok());
    // The bound is checked against the first row's width, so index 4 is out of range for 4
    // columns.
    EXPECT_EQ(bad.error().message, "列索引 4 超出范围，因子列数为 4");
    auto single = bs::read_legacy_backup_results_single_column_with_filter(path, 0, all);
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single->codes, (std::vector<std::string>{"a", "b"}));

    write_file(path, legacy_block({{1, "a", 0, {0, 1, 2, 3, 4}}, {2, "b", 0, {0, 1}}, {3, "c", 0, {0, 1, 2, 3, 4}}}));
    // The range is cut to the first row's width of 5, giving columns 2 to 4. The 2-factor row
    // narrower than the first is dropped entirely, so only dates 1 and 3 remain.
    auto range = bs::read_legacy_backup_results_columns_range_with_filter(path, 2, 10, all);
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(range->dates, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(range->factors[0], (std::vector<double>{2, 3, 4}));
    DateSet nothing{99};
    RowFilter none{&nothing, nullptr};
    auto empty = bs::read_legacy_backup_results_columns_range_with_filter(path, 0, 1, none);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->dates.empty());
    auto empty_file = dir.file("e.bin");
    write_file(empty_file, {});
    EXPECT_EQ(bs::read_legacy_backup_results_factor_only_with_filter(empty_file, 0, all).error().message, "备份文件为空");
    // An empty file is an error for the factor-only reader but an empty success for the range
    // reader.
    EXPECT_TRUE(bs::read_legacy_backup_results_columns_range_with_filter(empty_file, 0, 0, all).ok());
}

// ---------------------------------------------------------------- at scale and under damage

TEST(BackupRoundTrip, HundredThousandRowsInBatches)
{
    TempDir dir;
    std::string path = dir.file("big.bin");
    // 7919 does not divide 100000: twelve full batches cover 95028 rows and a thirteenth holds
    // 4972, giving 13 chunks.
    const int N = 100000, F = 50, batch = 7919;
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1e6f, 1e6f);
    std::vector<TaskResult> all;
    all.reserve(N);
    for (int i = 0; i < N; ++i) {
        std::vector<float> f(F);
        for (auto& x : f) x = u(rng);
        // Every 97th row gets one NaN factor, so NaN has to survive compression and decoding.
        if (i % 97 == 0) f[i % F] = NAN;
        char code[8];
        std::snprintf(code, sizeof code, "%06d", i % 5000);
        // Codes cycle every 5000 rows and the date rises every 5000 rows. Each of the 20 dates
        // therefore pairs with all 5000 codes exactly once.
        all.push_back(task(20200101 + i / 5000, code, 1600000000000 + i, std::move(f)));
    }
    for (int s = 0; s < N; s += batch) {
        std::vector<TaskResult> part(all.begin() + s, all.begin() + std::min(N, s + batch));
        ASSERT_TRUE(save(part, path, F).ok());
    }
    EXPECT_EQ(header_of(path).chunk_count, uint32_t((N + batch - 1) / batch));
    auto m = matrix(path);
    ASSERT_EQ(m.rows, size_t(N));
    for (int i = 0; i < N; ++i) {
        const double* r = m.values.data() + size_t(i) * (F + 3);
        ASSERT_EQ(r[0], double(all[i].date));
        // Six-digit codes parse back to their numbers, so column 1 must equal i % 5000.
        ASSERT_EQ(r[1], double(i % 5000));
        ASSERT_EQ(r[2], double(all[i].timestamp));
        for (int j = 0; j < F; ++j) {
            float want = all[i].facs[j];
            if (std::isnan(want)) ASSERT_TRUE(std::isnan(r[3 + j]));
            else ASSERT_EQ(r[3 + j], double(want));
        }
    }
    DateSet dates{20200101, 20200110, 20200120};
    CodeSet codes{"000007", "004999"};
    auto fm = matrix(path, &dates, &codes);
    std::vector<double> want;
    for (int i = 0; i < N; ++i)
        if (dates.count(all[i].date) && codes.count(all[i].code)) want.push_back(double(all[i].timestamp));
    ASSERT_EQ(fm.rows, want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(fm.values[k * (F + 3) + 2], want[k]);
    auto set = br::read_existing_backup_with_filter(path, &dates);
    ASSERT_TRUE(set.ok());
    // Three dates times 5000 distinct codes gives 15000 pairs.
    EXPECT_EQ(set->size(), 3u * 5000u);
}

TEST(BackupRoundTrip, RandomDamageNeverCrashes)
{
    TempDir dir;
    std::string good = dir.file("good.bin");
    for (int b = 0; b < 4; ++b) ASSERT_TRUE(save(sample_rows(40, 6, 20240101, b), good, 6).ok());
    Fixture fx;
    std::vector<Bytes> sources{read_file(good), read_file(fx.v3()), read_file(fx.v2()), read_file(fx.legacy())};
    std::mt19937 rng(7);
    std::string path = dir.file("damaged.bin");
    DateSet d{20240101};
    CodeSet c{"000001"};
    RowFilter f{&d, &c};
    for (int iter = 0; iter < 600; ++iter) {
        Bytes b = sources[iter % sources.size()];
        // Each iteration copies a fresh source, so the file is never empty before the damage is
        // applied and the modulo by b.size() is well defined.
        switch (rng() % 4) {
        case 0:  // flip a few bytes
            for (int k = 0; k < 1 + int(rng() % 6); ++k) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
            break;
        case 1:  // cut the file
            b.resize(rng() % b.size());
            break;
        case 2:  // random bytes behind a valid header
            for (size_t k = 64; k < b.size(); ++k) b[k] = uint8_t(rng());
            break;
        default:  // damage the header counts
            if (b.size() >= 64) {
                uint64_t v = (uint64_t(rng()) << 32) | rng();
                // Four random bytes land somewhere in offsets 12 to 27, the range that holds the
                // record, size, factor and chunk counts.
                std::memcpy(b.data() + 12 + (rng() % 16), &v, 4);
            }
        }
        write_file(path, b);
        (void)br::read_backup_results_with_filter(path);
        (void)br::read_backup_results_with_filter(path, &d, &c);
        (void)br::read_existing_backup_with_filter(path, &d);
        (void)bs::read_legacy_backup_results_columns_range_with_filter(path, 1, 3, f);
        (void)bs::read_legacy_backup_results_factor_only_with_filter(path, 2, RowFilter{});
    }
    SUCCEED();
}

// The resume reader of the runners reads the same damage as the other readers: a header
// whose record size disagrees with its factor count, or a row whose checksum disagrees.
TEST(BackupSetReader, DamagedHeadersAndRowsAreErrors)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    for (uint32_t version : {2u, 3u, 4u}) {
        Bytes b;
        if (version == 2) {
            // Two v2 rows of 3 factors each use 68 + 8 * 3 = 92 bytes. The v3 and v4 rows use 32 +
            // 3 * 4 + 4 = 48 bytes.
            b = header(2, 2, 68 + 8 * 3, 3, 0);
            for (int i = 0; i < 2; ++i) {
                Bytes r = v2_row(20240102 + i, "00000" + std::to_string(i), 0, {1, 2, 3});
                b.insert(b.end(), r.begin(), r.end());
            }
        } else {
            Bytes rows = cat({v3_row(20240102, "000001", 0, {1, 2, 3}), v3_row(20240103, "000002", 0, {4, 5, 6})});
            b = version == 3 ? cat({header(3, 2, 48, 3, 0), rows}) : cat({header(4, 2, 48, 3, 1), chunk(rows, 2)});
        }
        write_file(path, b);
        ASSERT_TRUE(br::read_existing_backup_with_filter(path).ok()) << version;
        Bytes d = b;
        // Byte 24 is the low byte of the factor count. Lowering it to 2 while the record size
        // stays the same must be rejected in every version.
        d[24] = 2;  // factor_count 3 -> 2, record size left
        write_file(path, d);
        auto r = br::read_existing_backup_with_filter(path);
        ASSERT_FALSE(r.ok()) << version;
        EXPECT_EQ(r.error().message.rfind("Record size mismatch", 0), 0u) << r.error().message;
    }
    Bytes rows = cat({v3_row(20240102, "000001", 0, {1, 2, 3}), v3_row(20240103, "000002", 0, {4, 5, 6})});
    // Byte 48 + 32 is the first factor byte of the second row, so only record 1's checksum fails.
    rows[48 + 32] ^= 0x10;  // a factor bit of the second row
    for (Bytes b : {cat({header(3, 2, 48, 3, 0), rows}), cat({header(4, 2, 48, 3, 1), chunk(rows, 2)})}) {
        write_file(path, b);
        auto r = br::read_existing_backup_with_filter(path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message.rfind("Checksum mismatch in record 1", 0), 0u) << r.error().message;
    }
}

TEST(BackupWriter, ChunksCarryTheZstdContentChecksum)
{
    TempDir dir;
    std::string path = dir.file("b.bin");
    ASSERT_TRUE(save(sample_rows(3, 4), path, 4).ok());
    Bytes b = read_file(path);
    // frame header descriptor byte: bit 2 is the content checksum flag
    ASSERT_EQ(bs::load<uint32_t>(b.data() + 72), 0xFD2FB528u);
    // Byte 76 is the frame header descriptor that follows the 4-byte magic.
    EXPECT_TRUE(b[76] & 0x04);
}
