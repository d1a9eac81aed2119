// Factor pipeline pieces no Python call isolates: protocol bytes, column names, the shard sinks'
// completed sets, progress text and the monitor's prompt end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "backup_fixtures.hpp"
#include "factor_pipeline/pipeline.hpp"
#include "factor_pipeline/protocol.hpp"
#include "factor_pipeline/task_row.hpp"
#include "factor_store_v5_sinks.hpp"

namespace fp = qv::factor_pipeline;
namespace proto = qv::factor_pipeline::protocol;
namespace fs5 = qv::factor_store_v5;
using qv::backup_reader::TaskResult;
using qv_test::TempDir;

TEST(FactorProtocol, BodiesHaveTheFixedLayout) {
    const std::string task = proto::encode(proto::TaskMessage(proto::Task{20240102, "600000"}));
    // A task body is a 4-byte tag, an 8-byte date, an 8-byte code length and then the code bytes:
    // 4 + 8 + 8 + 6 = 26.
    ASSERT_EQ(task.size(), 26u);
    // Framing adds four bytes in front of the body.
    EXPECT_EQ(proto::frame(task).size(), 30u);
    uint32_t tag;
    int64_t date;
    uint64_t len;
    std::memcpy(&tag, task.data(), 4);
    std::memcpy(&date, task.data() + 4, 8);
    std::memcpy(&len, task.data() + 12, 8);
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(date, 20240102);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(task.substr(20), "600000");
    // Shutdown carries no fields, so only its tag remains.
    EXPECT_EQ(proto::encode(proto::TaskMessage(proto::Shutdown{})).size(), 4u);
    // Ready is tag 2 written as four little-endian bytes.
    EXPECT_EQ(proto::encode(proto::ResultMessage(proto::Ready{})), std::string("\x02\0\0\0", 4));

    // With an empty pipeline name and empty day lists the Init body is 92 bytes, which is its
    // fixed part.
    proto::Init init{"", {}, {}, 7};
    EXPECT_EQ(proto::encode(proto::TaskMessage(init)).size(), 92u);
    init.pipeline = "order_pair_hm90";
    init.trading_days = {20240102, 20240103};
    auto back = proto::decode_task(proto::encode(proto::TaskMessage(init)));
    ASSERT_TRUE(back.ok());
    const auto& i = std::get<proto::Init>(*back);
    EXPECT_EQ(i.pipeline, "order_pair_hm90");
    EXPECT_EQ(i.trading_days, init.trading_days);
    // The default autocorrelation lag of 1 survives encoding and decoding.
    EXPECT_EQ(i.params.autocorr_lag, 1u);
    EXPECT_EQ(i.expected_result_length, 7u);

    TaskResult row{20240102, "000001", 5, {}};
    // A result row with no factors is 36 fixed bytes plus the six code bytes.
    EXPECT_EQ(proto::encode(proto::ResultMessage(proto::ResultRow{row})).size(), 36u + 6);
}

TEST(FactorProtocol, BrokenRepliesAreErrorsAndTrailingBytesAreIgnored) {
    // Bodies too short to hold the 4-byte tag fail, and so does the unknown tag 3.
    for (const std::string& body : {std::string("\x00", 1), std::string("\x00\x00", 2), std::string("\x00\x00\x00", 3),
                                    std::string("\x03\0\0\0", 4)})
        EXPECT_FALSE(proto::decode_result(body).ok());
    TaskResult row{20240102, "000001", 5, {1.5f, NAN}};
    std::string body = proto::encode(proto::ResultMessage(proto::ResultRow{row}));
    // Cutting one byte leaves the second float incomplete, so decoding fails.
    EXPECT_FALSE(proto::decode_result(body.substr(0, body.size() - 1)).ok());
    // A factor count larger than the body is refused before anything is allocated for it.
    std::string lying = body;
    const uint64_t huge = uint64_t{1} << 60;
    // The factor count sits at offset 28, right after the fixed fields that precede the code.
    std::memcpy(lying.data() + 28, &huge, 8);
    EXPECT_FALSE(proto::decode_result(lying).ok());
    // Bytes after a complete row are ignored.
    auto r = proto::decode_result(body + "extra");
    ASSERT_TRUE(r.ok());
    const auto& got = std::get<proto::ResultRow>(*r).row;
    EXPECT_EQ(got.code, "000001");
    ASSERT_EQ(got.facs.size(), 2u);
    EXPECT_EQ(got.facs[0], 1.5f);
    EXPECT_TRUE(std::isnan(got.facs[1]));
    // The error reply's second string is not valid UTF-8 and must be rejected.
    std::string bad_utf8 = proto::encode(proto::ResultMessage(proto::ErrorReply{1, "\xff\xfe", "m"}));
    EXPECT_FALSE(proto::decode_result(bad_utf8).ok());
}

TEST(FactorTaskRow, ColumnNamesAndColumnFilter) {
    const auto& n = fp::build_col_names();
    // Index 60 and 87 mark fixed positions that downstream column lookups rely on.
    ASSERT_EQ(n.size(), 147u);
    EXPECT_EQ(n[0], "imb1_mean");
    EXPECT_EQ(n[60], "pvol");
    EXPECT_EQ(n[87], "br_trend");
    EXPECT_EQ(n[146], "btr");
    std::vector<float> flat(2 * 147);
    for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<float>(i);
    const std::vector<uint64_t> kept = {0, 146};
    // Columns 0 and 146 are kept from each 147-wide row: row 0 gives 0 and 146, row 1 gives 147
    // and 293.
    EXPECT_EQ(fp::filter_array2(flat, 2, kept), (std::vector<float>{0, 146, 147, 293}));
    EXPECT_TRUE(fp::filter_array2(flat, 0, kept).empty());
    // Three rows would need 441 floats but only 294 exist, so the call throws.
    EXPECT_THROW(fp::filter_array2(flat, 3, kept), std::logic_error);
}

TEST(FactorSinks, RowsGoToShardDateModEightAndResumeFindsThem) {
    TempDir dir;
    std::vector<fs5::BackupSink> shards;
    for (int i = 0; i < 8; ++i) {
        // Each shard's directory ends in its index digit, which is read back below.
        auto w = fs5::FactorStoreWriter::open(dir.path.string() + "/shard_" + std::to_string(i), {"a", "b"});
        ASSERT_TRUE(w.ok()) << w.error().message;
        shards.push_back(fs5::BackupSink::store(std::move(*w)));
    }
    fs5::ShardedBackupSink sink(std::move(shards));
    std::vector<TaskResult> rows;
    // Dates 20240101 to 20240108 hit each remainder mod 8 once. 20240109 % 8 is 5, the same as
    // 20240101.
    for (int64_t d = 20240101; d < 20240109; ++d) rows.push_back({d, "000001", 0, {1.0f}});
    rows.push_back({20240109, "000002", 0, {2.0f, 3.0f, 4.0f}});  // same shard as 20240101
    ASSERT_TRUE(sink.append_batch(rows).ok());
    for (auto& s : sink.shards()) {
        auto got = s.check_completed();
        ASSERT_TRUE(got.ok()) << got.error().message;
        auto dir_name = s.store_dir();
        // The last character of the directory name gives the shard index.
        const int shard = dir_name->back() - '0';
        for (const auto& [d, c] : *got) EXPECT_EQ(static_cast<int>(d % 8), shard);
        // Shard 5 holds two rows and every other shard holds one.
        EXPECT_EQ(got->size(), shard == 20240109 % 8 ? 2u : 1u);
    }
    auto all = sink.check_completed();
    ASSERT_TRUE(all.ok());
    // The sharded sink merges all eight sets into nine distinct (date, code) pairs.
    EXPECT_EQ(all->size(), 9u);
    EXPECT_TRUE(all->count({20240109, "000002"}));

    // An empty store has nothing done; a file sink reads its backup file (missing: nothing done).
    auto w = fs5::FactorStoreWriter::open(dir.path.string() + "/empty", {"a"});
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(fs5::BackupSink::store(std::move(*w)).check_completed()->empty());
    // A file sink whose file does not exist reports nothing done instead of an error.
    EXPECT_TRUE(fs5::BackupSink::file(dir.path.string() + "/none.bin", 3).check_completed()->empty());
}

TEST(FactorProgress, EtaTextAndProgressLine) {
    // Below a minute the value is rounded to seconds (59.6 gives 60s). Minutes are rounded (90 s
    // is 1.5 m, shown as 2m), and hours keep one decimal.
    const std::pair<double, const char*> cases[] = {{59.4, "59s"}, {59.6, "60s"}, {90, "2m"},
                                                    {3600, "1.0h"}, {5400, "1.5h"}, {NAN, "N/A"}};
    for (const auto& [x, want] : cases) EXPECT_EQ(fs5::fmt_eta(x), want) << x;
    // 50 rows in 10 s is 5 rows/s, so the remaining 150 take 30 s. A single batch duration is not
    // enough for the recent estimate, which gives N/A.
    EXPECT_EQ(fs5::progress_line(50, 200, 10.0, 10, {4.0}),
              "📊 进度: 50/200 (25.0%), 速度: 5/s, 已用: 10s, 预估剩余(全局): 30s, 预估剩余(近5批): N/A\n");
    // From the second batch on: mean of the last five durations (2 s per 10 rows -> 150 rows in 30 s).
    EXPECT_EQ(fs5::progress_line(50, 200, 10.0, 10, {100.0, 2.0, 2.0, 2.0, 2.0, 2.0}),
              "📊 进度: 50/200 (25.0%), 速度: 5/s, 已用: 10s, 预估剩余(全局): 30s, 预估剩余(近5批): 30s\n");
}

TEST(FactorProgress, MonitorEndsAsSoonAsItIsStopped) {
    std::atomic<uint64_t> done{0};
    std::mutex mu;
    std::vector<double> durations;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        // Each monitor starts on the shared counter with a total of 10 and an interval of 1, then
        // is stopped 20 ms later.
        fs5::ProgressMonitor m(done, 10, t0, 1, mu, durations);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m.stop();  // the total is never reached: only stop() ends it
    }
    // Five monitors that each waited for their next one-second wake-up would take five seconds.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.5);
}

TEST(FactorPipelineEntry, DefaultExportDirectory) {
    setenv("QUELVAN_FACTOR_DATA_ROOT", "/data/f/", 1);
    // The file name loses a leading backup_ and its last extension, and the rest is joined to the
    // root. A name without that prefix gives factors. An empty remainder gives the root itself.
    const std::pair<const char*, const char*> cases[] = {
        {"/x/y/backup_hm90.bin", "/data/f/hm90"}, {"results.bin", "/data/f/factors"}, {"backup_.bin", "/data/f/"},
        {"/x/backup_a.b.c", "/data/f/a.b"},       {"/x/..", "/data/f/factors"},      {"/x/.backup_q", "/data/f/factors"},
        {"backup_raw", "/data/f/raw"}};
    for (const auto& [in, want] : cases) EXPECT_EQ(fp::default_export_dir(in), want) << in;
    // The variable is removed so later tests do not inherit the root.
    unsetenv("QUELVAN_FACTOR_DATA_ROOT");
}
