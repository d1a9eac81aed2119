// Factor store writer: byte layout, resume after interruptions, projection and the backup export.
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>

#include "backup_fixtures.hpp"
#include "backup_writer.hpp"
#include "factor_pipeline/backup_export.hpp"
#include "factor_store_v5.hpp"

namespace fs5 = qv::factor_store_v5;
using qv::backup_reader::TaskResult;
using qv_test::TempDir;

namespace {

// Reads a whole file as bytes. A file that cannot be opened yields an empty string.
std::string slurp(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Reads a value at a byte offset through memcpy, so unaligned offsets work. The caller must keep
// off + sizeof(T) within b.
template <class T>
T at(const std::string& b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// The third TaskResult field is always 0 here.
TaskResult row(int64_t date, const std::string& code, std::vector<float> f) { return {date, code, 0, std::move(f)}; }

// k rows on one date with codes 600000 + first_code + i and factors i, 10i and 100i, so factor j
// of row i is i * 10^j.
std::vector<TaskResult> batch(int64_t date, int k, int first_code = 0)
{
    std::vector<TaskResult> v;
    for (int i = 0; i < k; ++i)
        v.push_back(row(date, std::to_string(600000 + first_code + i), {float(i), float(10 * i), float(100 * i)}));
    return v;
}

const std::vector<std::string> kNames = {"f0", "f1", "f2"};

}  // namespace

TEST(FactorStoreWriter, FreshStoreAndOneAppendFollowTheLayout)
{
    TempDir d;
    // The nested directory does not exist yet, and open creates it.
    const std::string dir = d.file("store/sub");
    auto w = fs5::FactorStoreWriter::open(dir, kNames);
    ASSERT_TRUE(w.ok()) << w.error().message;
    std::string colblk = slurp(dir + "/factors.colblk");
    // A fresh data file is only its 64-byte header. The magic comes first and the factor count
    // sits at offset 20.
    ASSERT_EQ(colblk.size(), 64u);
    EXPECT_EQ(colblk.substr(0, 8), "QVFBINV5");
    EXPECT_EQ(at<uint32_t>(colblk, 20), 3u);
    std::string idx = slurp(dir + "/factors.idx");
    EXPECT_EQ(idx.substr(0, 8), "QVFBIDX5");
    // The index file is a 64-byte header plus four bytes for each of the three two-character
    // names.
    EXPECT_EQ(idx.size(), 64u + 3 * (2 + 2));

    auto b = batch(20240102, 4);
    b[1].facs = {7.0f};                                        // short row: NaN after
    b[2].facs = {1.0f, 2.0f, 3.0f, 4.0f};                      // long row: surplus dropped
    ASSERT_TRUE(w->append_batch(b).ok());
    colblk = slurp(dir + "/factors.colblk");
    // One 8-byte chunk header, then 4 rows of 8 bytes of date and code ids and 12 bytes of
    // factors: 64 + 8 + 80 = 152.
    ASSERT_EQ(colblk.size(), 64u + 8 + 4 * (8 + 4 * 3));
    EXPECT_EQ(at<uint64_t>(colblk, 12), 4u);                   // total_records
    EXPECT_EQ(at<uint32_t>(colblk, 24), 1u);                   // chunk_count
    EXPECT_EQ(at<uint32_t>(colblk, 28), 1u);                   // one date
    EXPECT_EQ(at<uint32_t>(colblk, 32), 4u);                   // four codes
    EXPECT_EQ(at<uint32_t>(colblk, 64), 0u);                   // raw chunk
    // The second header word is the row count of the chunk.
    EXPECT_EQ(at<uint32_t>(colblk, 68), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        // The payload is column-major. Four date ids start at 72 and four code ids at 88.
        EXPECT_EQ(at<uint32_t>(colblk, 72 + 4 * i), 0u);       // date ids
        EXPECT_EQ(at<uint32_t>(colblk, 88 + 4 * i), i);        // code ids
    }
    // Offset 120 follows 32 bytes of ids and the 16 bytes of factor 0. Row 1 is at +4 and row 2 at
    // +8.
    const size_t f1 = 72 + 32 + 16;                            // factor 1 column
    // The missing value is written as the quiet NaN bit pattern.
    EXPECT_EQ(at<uint32_t>(colblk, f1 + 4), 0x7fc00000u);      // short row
    EXPECT_EQ(at<float>(colblk, f1 + 8), 2.0f);
    // A date first seen later gets the next id whatever its value.
    ASSERT_TRUE(w->append_batch({row(20230101, "600000", {1, 2, 3})}).ok());
    // Date ids follow first appearance, so the earlier date 20230101 gets id 1.
    EXPECT_EQ(w->dict().dates, (std::vector<int64_t>{20240102, 20230101}));
    // An empty batch succeeds without adding a chunk, so only two chunks exist.
    ASSERT_TRUE(w->append_batch({}).ok());
    EXPECT_EQ(w->chunks().size(), 2u);
}

TEST(FactorStoreWriter, LongCodesAreSkippedNotCut)
{
    TempDir d;
    auto w = fs5::FactorStoreWriter::open(d.file("s"), kNames);
    ASSERT_TRUE(w.ok());
    // A 16-character code drops its whole row, so only the second row is stored and only its code
    // enters the dictionary.
    ASSERT_TRUE(w->append_batch({row(1, "0123456789ABCDEF", {1}), row(1, "000001", {2})}).ok());
    EXPECT_EQ(w->total_records(), 1u);
    EXPECT_EQ(w->dict().codes, (std::vector<std::string>{"000001"}));
}

TEST(FactorStoreWriter, ResumeCountsChunksAndCutsAnUnfinishedOne)
{
    TempDir d;
    const std::string dir = d.file("s");
    {
        auto w = fs5::FactorStoreWriter::open(dir, kNames);
        ASSERT_TRUE(w->append_batch(batch(20240102, 3)).ok());
        ASSERT_TRUE(w->append_batch(batch(20240103, 2)).ok());
    }
    const std::string colblk = dir + "/factors.colblk";
    const auto good = slurp(colblk);
    // An append killed after its chunk header and part of its payload.
    {
        std::ofstream f(colblk, std::ios::binary | std::ios::app);
        // The fake chunk header claims 50 rows but only 10 payload bytes follow.
        uint32_t h[2] = {0, 50};
        f.write(reinterpret_cast<const char*>(h), 8);
        f.write("\0\0\0\0\0\0\0\0\0\0", 10);
    }
    {
        auto w = fs5::FactorStoreWriter::open(dir, kNames);
        ASSERT_TRUE(w.ok()) << w.error().message;
        // Reopening keeps the 3 + 2 rows of the two complete chunks.
        EXPECT_EQ(w->total_records(), 5u);
        EXPECT_EQ(w->chunks().size(), 2u);
        EXPECT_EQ(slurp(colblk), good);  // cut back to the last complete chunk
        ASSERT_TRUE(w->append_batch(batch(20240104, 1)).ok());
    }
    auto r = fs5::FactorStoreReader::open(dir);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->header().total_records, 6u);
    // The row of batch(20240104, 1) is i = 0, so factor 1 is 10 * 0 = 0.
    auto m = r->read_factor_to_matrix(1, {20240104}, {"600000"});
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ((*m)[0], 0.0f);
}

TEST(FactorStoreWriter, ResumeDropsAChunkWhoseDictionaryWasNeverWritten)
{
    TempDir d;
    const std::string dir = d.file("s");
    std::string idx_before;
    {
        auto w = fs5::FactorStoreWriter::open(dir, kNames);
        ASSERT_TRUE(w->append_batch(batch(20240102, 2)).ok());
        idx_before = slurp(dir + "/factors.idx");
        // Codes 600005 and 600006 and the date are new, so this append grows the dictionary.
        ASSERT_TRUE(w->append_batch(batch(20240103, 2, 5)).ok());  // new date and codes
    }
    std::ofstream(dir + "/factors.idx", std::ios::binary) << idx_before;  // killed before the idx rewrite
    auto w = fs5::FactorStoreWriter::open(dir, kNames);
    ASSERT_TRUE(w.ok()) << w.error().message;
    // The second chunk refers to ids the restored dictionary lacks, so it is dropped. What remains
    // is 64 + 8 + 2 * (8 + 12) = 112 bytes.
    EXPECT_EQ(w->total_records(), 2u);
    EXPECT_EQ(slurp(dir + "/factors.colblk").size(), 64u + 8 + 2 * (8 + 12));
}

TEST(FactorStoreWriter, FailedAppendLeavesTheFileAtItsLastChunk)
{
    TempDir d;
    const std::string dir = d.file("s");
    auto w = fs5::FactorStoreWriter::open(dir, kNames);
    ASSERT_TRUE(w->append_batch(batch(20240102, 2)).ok());
    const auto good = slurp(dir + "/factors.colblk");
    // The test hook makes the next chunk write fail partway through.
    w->fail_chunk_write_after_for_test(20);
    auto s = w->append_batch(batch(20240103, 4));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message.find("写 chunk 数据失败: "), std::string::npos);
    // The failed append leaves no partial chunk behind.
    EXPECT_EQ(slurp(dir + "/factors.colblk"), good);
    w->fail_chunk_write_after_for_test(std::nullopt);
    // Clearing the hook lets the same batch succeed, and a reopen counts 2 + 4 = 6 rows.
    ASSERT_TRUE(w->append_batch(batch(20240103, 4)).ok());
    auto again = fs5::FactorStoreWriter::open(dir, kNames);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->total_records(), 6u);
}

TEST(FactorStoreWriter, ProjectionSegmentsHoldEveryRowInStoreOrder)
{
    TempDir d;
    const std::string dir = d.file("s");
    auto w = fs5::FactorStoreWriter::open(dir, kNames);
    ASSERT_TRUE(w->append_batch(batch(20240102, 3)).ok());
    ASSERT_TRUE(w->append_batch(batch(20240103, 2, 1)).ok());
    // The projection area starts where the chunk data ends.
    const uint64_t before = slurp(dir + "/factors.colblk").size();
    ASSERT_TRUE(w->finish_and_project().ok());
    EXPECT_EQ(w->projection_offset(), before);
    EXPECT_EQ(w->append_batch(batch(1, 1)).error().message, "存储已投影，不能再追加数据");
    const std::string colblk = slurp(dir + "/factors.colblk");
    // Header offset 36 records where the projection starts, and that position holds the factor
    // count.
    EXPECT_EQ(at<uint64_t>(colblk, 36), before);
    EXPECT_EQ(at<uint32_t>(colblk, before), 3u);
    // The temporary file holds 5 rows times 3 factors times 4 bytes.
    EXPECT_EQ(slurp(dir + "/factors.proj_tmp").size(), 5u * 3 * 4);
    for (uint32_t j = 0; j < 3; ++j) {
        // Each factor has a 16-byte entry after a 12-byte lead: the file offset and length of its
        // compressed segment.
        uint64_t off = at<uint64_t>(colblk, before + 12 + 16 * j), len = at<uint64_t>(colblk, before + 20 + 16 * j);
        // A decompressed segment holds 12 bytes per row: date id, code id and value.
        std::string seg(5 * 12, '\0');
        ASSERT_EQ(ZSTD_decompress(seg.data(), seg.size(), colblk.data() + off, len), seg.size());
        EXPECT_EQ(at<uint32_t>(seg, 0), 0u);
        EXPECT_EQ(at<uint32_t>(seg, 12 * 3), 1u);                   // row 3: second date
        EXPECT_EQ(at<uint32_t>(seg, 12 * 3 + 4), 1u);               // its code id (600001)
        // Row 4 is the second row of the second batch (i = 1), so factor j is 10^j.
        EXPECT_EQ(at<float>(seg, 12 * 4 + 8), float(std::pow(10, j)));
    }
    ASSERT_TRUE(w->finish_and_project().ok());  // already projected: nothing appended
    EXPECT_EQ(slurp(dir + "/factors.colblk").size(), colblk.size());
    auto resumed = fs5::FactorStoreWriter::open(dir, kNames);
    ASSERT_TRUE(resumed.ok());
    // The projected state is read back from disk, so a reopened writer still refuses appends.
    EXPECT_EQ(resumed->append_batch(batch(1, 1)).error().message, "存储已投影，不能再追加数据");
}

TEST(FactorStoreWriter, EmptyProjectionOnlyMarksTheDictionary)
{
    TempDir d;
    const std::string dir = d.file("s");
    auto w = fs5::FactorStoreWriter::open(dir, kNames);
    ASSERT_TRUE(w->finish_and_project().ok());
    // With no rows, projection only sets the flag at index-file offset 24, writes no area and
    // leaves appends allowed.
    EXPECT_EQ(at<uint64_t>(slurp(dir + "/factors.idx"), 24), 1u);
    EXPECT_EQ(w->projection_offset(), 0u);
    EXPECT_TRUE(w->append_batch(batch(1, 1)).ok());
}

TEST(FactorStoreWriter, AnAbandonedProjectionIsCutOnResume)
{
    TempDir d;
    const std::string dir = d.file("s");
    std::string good;
    {
        auto w = fs5::FactorStoreWriter::open(dir, kNames);
        ASSERT_TRUE(w->append_batch(batch(20240102, 3)).ok());
        good = slurp(dir + "/factors.colblk");
        ASSERT_TRUE(w->finish_and_project().ok());
    }
    // The process died after writing the projection area but before the header named it.
    std::string projected = slurp(dir + "/factors.colblk");
    // Zeroing offset 36 makes the written projection area unnamed.
    std::memcpy(projected.data() + 36, "\0\0\0\0\0\0\0\0", 8);
    std::ofstream(dir + "/factors.colblk", std::ios::binary) << projected;
    auto w = fs5::FactorStoreWriter::open(dir, kNames);
    ASSERT_TRUE(w.ok()) << w.error().message;
    EXPECT_EQ(w->total_records(), 3u);
    // The reopen removes the area, and everything after the header matches the pre-projection
    // bytes.
    EXPECT_EQ(slurp(dir + "/factors.colblk").substr(64), good.substr(64));
    ASSERT_TRUE(w->append_batch(batch(20240103, 2)).ok());
    ASSERT_TRUE(w->finish_and_project().ok());
    auto r = fs5::FactorStoreReader::open(dir);
    ASSERT_TRUE(r.ok());
    // 600001 is i = 1 in each batch, so factor 2 is 100 on both dates.
    auto m = r->read_factor_to_matrix(2, {20240102, 20240103}, {"600001"});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)[0], 100.0f);
    EXPECT_EQ((*m)[1], 100.0f);
}

TEST(FactorStoreReader, LookupsAndSuffixes)
{
    // Codes starting with 6 or 9 get .SH, 4 or 8 get .BJ, and others get .SZ.
    EXPECT_EQ(fs5::add_exchange_suffix("600000"), "600000.SH");
    EXPECT_EQ(fs5::add_exchange_suffix("900001"), "900001.SH");
    EXPECT_EQ(fs5::add_exchange_suffix("430001"), "430001.BJ");
    EXPECT_EQ(fs5::add_exchange_suffix("830001"), "830001.BJ");
    EXPECT_EQ(fs5::add_exchange_suffix("000001"), "000001.SZ");
    EXPECT_EQ(fs5::add_exchange_suffix("200001"), "200001.SZ");
    EXPECT_EQ(fs5::add_exchange_suffix(""), "");
    // An existing suffix is not recognised, so a second one is added.
    EXPECT_EQ(fs5::add_exchange_suffix("000001.SZ"), "000001.SZ.SZ");

    TempDir d;
    const std::string dir = d.file("s");
    auto w = fs5::FactorStoreWriter::open(dir, kNames);
    // The rows are out of date order. The repeated (20240103, 000001) row comes last with value 3.
    ASSERT_TRUE(w->append_batch({row(20240103, "000001", {1}), row(20240102, "000001", {2}),
                                 row(20240103, "000001", {3})}).ok());
    auto r = fs5::FactorStoreReader::open(dir);
    auto [dates, codes] = r->template_axes();
    // Template dates come back sorted and without duplicates.
    EXPECT_EQ(dates, (std::vector<int32_t>{20240102, 20240103}));
    // Both requests share the key 000001: the later column gets the values.
    auto m = r->read_factor_to_matrix(0, {20240103}, {"000001.SZ", "000001"});
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(std::isnan((*m)[0]));
    EXPECT_EQ((*m)[1], 3.0f);
    // Factor index 3 is past the three names but returns NaN rather than an error.
    auto all_nan = r->read_factor_to_matrix(3, {20240103}, {"000001"});
    ASSERT_TRUE(all_nan.ok());
    EXPECT_TRUE(std::isnan((*all_nan)[0]));
}

namespace {

// Returns null if the file cannot be opened or read. The row group count is stored before the
// read.
std::shared_ptr<arrow::Table> read_parquet(const std::string& path, int* row_groups)
{
    auto in = arrow::io::ReadableFile::Open(path);
    if (!in.ok()) return nullptr;
    auto reader = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
    if (!reader.ok()) return nullptr;
    *row_groups = (*reader)->num_row_groups();
    std::shared_ptr<arrow::Table> t;
    if (!(*reader)->ReadTable(&t).ok()) return nullptr;
    // Combining chunks makes chunk(0) hold each whole column.
    return t->CombineChunks().ValueOr(nullptr);
}

}  // namespace

TEST(FactorStoreExport, ALongStoreIsWrittenInRowGroupsWithTheSameTable)
{
    TempDir d;
    const std::string dir = d.file("s");
    {
        auto w = fs5::FactorStoreWriter::open(dir, {"v"});
        std::vector<TaskResult> rows;
        // Dates are written newest first. Each value is day + first digit * 0.25, so 430001 on day
        // 6 is 6 + 1 = 7.
        for (int day = 6; day >= 0; --day)
            for (const char* code : {"600000", "000001", "430001"})
                rows.push_back(row(20240101 + day, code, {float(day) + (code[0] - '0') * 0.25f}));
        rows.push_back(row(20240103, "000001", {INFINITY}));  // the later row wins, written as NaN
        rows.push_back(row(20240105, "600000", {-1.5f}));
        ASSERT_TRUE(w->append_batch(rows).ok());
        ASSERT_TRUE(w->finish_and_project().ok());
    }
    // Both exports report 1. The second caps groups at 6 cells, which is two dates of three codes.
    ASSERT_EQ(fs5::export_factors_parquet(dir, d.file("one"), {"v"}, 1).value(), 1u);
    ASSERT_EQ(fs5::export_factors_parquet(dir, d.file("groups"), {"v"}, 1, /*group_cells=*/6).value(), 1u);
    int one_groups = 0, groups = 0;
    auto one = read_parquet(d.file("one") + "/v.parquet", &one_groups);
    auto split = read_parquet(d.file("groups") + "/v.parquet", &groups);
    ASSERT_TRUE(one && split);
    EXPECT_EQ(one_groups, 1);
    EXPECT_EQ(groups, 4);  // two dates of three codes each, the last group one date
    // NaN must compare equal, or the NaN cell would make the tables differ.
    EXPECT_TRUE(split->Equals(*one, arrow::EqualOptions::Defaults().nans_equal(true)));
    EXPECT_TRUE(split->schema()->Equals(*one->schema(), /*check_metadata=*/true));
    EXPECT_EQ(one->num_rows(), 7);
    auto cell = [&](const char* col, int r) {
        return std::static_pointer_cast<arrow::DoubleArray>(one->GetColumnByName(col)->chunk(0))->Value(r);
    };
    // Rows are sorted by date, so row 2 is 20240103, row 4 is 20240105 and row 6 is 20240107.
    EXPECT_TRUE(std::isnan(cell("000001.SZ", 2)));
    EXPECT_EQ(cell("600000.SH", 4), -1.5);
    EXPECT_EQ(cell("430001.BJ", 6), 7.0);
}

TEST(FactorPipelineExport, BackupFactorsBecomeWideFilesOnceEach)
{
    TempDir d;
    const std::string backup = d.file("b.bin"), out = d.file("out");
    // Code 200001 has no 20240101 row, and its factor b is infinite on 20240102.
    std::vector<TaskResult> rows = {row(20240102, "600000", {1, 2}), row(20240102, "200001", {3, INFINITY}),
                                    row(20240101, "600000", {5, 6})};
    // The backup is written with 2 factors per row.
    ASSERT_TRUE(qv::backup_writer::save_results_to_backup(rows, backup, 2).ok());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(qv::factor_pipeline::export_backup_to_parquet(backup, {"a", "b"}, out, 2).ok());
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("📋 导出 2/2 个因子到 " + out), std::string::npos);
    EXPECT_NE(printed.find("✅ 导出完成: " + out), std::string::npos);

    auto in = arrow::io::ReadableFile::Open(out + "/b.parquet");
    ASSERT_TRUE(in.ok());
    auto reader = parquet::arrow::OpenFile(*in, arrow::default_memory_pool());
    ASSERT_TRUE(reader.ok());
    std::shared_ptr<arrow::Table> t;
    ASSERT_TRUE((*reader)->ReadTable(&t).ok());
    // Unlike the store export, this export suffixes 600000 but leaves 200001 as it is.
    EXPECT_EQ(t->schema()->field_names(), (std::vector<std::string>{"date", "600000.SH", "200001"}));
    auto inf = std::static_pointer_cast<arrow::DoubleArray>(t->GetColumnByName("200001")->chunk(0));
    // Row 0 is 20240101, where 200001 has no value.
    EXPECT_TRUE(std::isnan(inf->Value(0)));
    EXPECT_TRUE(std::isinf(inf->Value(1)));  // the backup export keeps infinities

    testing::internal::CaptureStdout();
    // Every factor file already exists, so nothing is rewritten.
    ASSERT_TRUE(qv::factor_pipeline::export_backup_to_parquet(backup, {"a", "b"}, out, 0).ok());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("📋 全部 2 个因子已存在，跳过导出"), std::string::npos);

    // A failing factor is reported and the call still succeeds.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Factor c asks for column 2 of a two-column backup. It is reported on stderr while a and b
    // still succeed.
    ASSERT_TRUE(qv::factor_pipeline::export_backup_to_parquet(backup, {"a", "b", "c"}, out, 1).ok());
    (void)testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("⚠️ 1 个因子导出失败:"), std::string::npos);
    EXPECT_NE(err.find("  c: 列索引 2 超出范围 2"), std::string::npos);

    auto missing = qv::factor_pipeline::export_backup_to_parquet(d.file("none.bin"), {"a"}, out, 1);
    ASSERT_FALSE(missing.ok());
    // The error text must begin with the cache prefix and the missing-file kind.
    EXPECT_EQ(missing.error().message.rfind("构建缓存失败: FileNotFoundError", 0), 0u);
}

// Append throughput, disabled under ctest; bench/factor_store.py runs it with
// --gtest_also_run_disabled_tests and compares the store with pyarrow's Parquet.
TEST(FactorStoreBench, DISABLED_Append)
{
    const char* dir = std::getenv("QV_BENCH_STORE");
    ASSERT_NE(dir, nullptr) << "set QV_BENCH_STORE";
    auto env = [](const char* n, size_t d) { const char* v = std::getenv(n); return v ? std::strtoull(v, nullptr, 10) : d; };
    // Defaults are a million rows and 200 factors, with 5000 codes per date.
    const size_t rows = env("QV_BENCH_ROWS", 1000000), F = env("QV_BENCH_FACTORS", 200), codes = 5000;
    std::filesystem::remove_all(dir);
    std::vector<std::string> names;
    for (size_t j = 0; j < F; ++j) names.push_back("f" + std::to_string(j));
    // Row i: date 20200101 + i / codes, code 000000 + i % codes, factor j = noise(i, j) (uniform in
    // [-0.5, 0.5), as incompressible as real factor values), which bench/factor_store.py rebuilds.
    std::vector<TaskResult> part;
    double secs = 0;
    auto w = fs5::FactorStoreWriter::open(dir, names);
    ASSERT_TRUE(w.ok());
    for (size_t i = 0; i < rows; ++i) {
        char code[8];
        std::snprintf(code, sizeof code, "%06zu", i % codes);
        std::vector<float> f(F);
        for (size_t j = 0; j < F; ++j)
            f[j] = float(double((uint64_t(i) * 2654435761u + uint64_t(j) * 40503u) % 4294967296u) / 4294967296.0 - 0.5);
        part.push_back(row(20200101 + int64_t(i / codes), code, std::move(f)));
        // One append per full date of codes, plus whatever remains at the end.
        if (part.size() == codes || i + 1 == rows) {
            auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(w->append_batch(part).ok());
            // Only the time spent in appends is added, not row generation.
            secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            part.clear();
        }
    }
    std::printf("APPEND_SECONDS %.6f\n", secs);
}
