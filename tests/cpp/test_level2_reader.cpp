// The native level-2 reader as other subsystems use it: re-entrant inner readers called from several
// threads at once, both read paths giving identical records, and the line-level parsers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/pool.hpp"
#include "fast_csv_reader.hpp"

namespace fs = std::filesystem;
namespace l2 = qv::fast_csv_reader;

namespace {

// The trading date appears both in each line's date field and in the directory and file names that
// the reader looks up.
constexpr int64_t kDate = 20240102;
// 2024-01-02 09:30:00 UTC+8 in exchange microseconds (UTC).
constexpr int64_t kOpenUs = 1704159000LL * 1000000LL;

// Builds one transaction line in the header's column order: code, date, seq, channel, exchange
// time in microseconds, local time, index, price, volume, turnover as price times volume, flag,
// two filler fields, ask and bid order numbers, and a trailing extra field.
std::string trade_line(int64_t t_us, double price, int volume, const std::string& flag,
                       int64_t ask, int64_t bid) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "000001,%lld,1,2011,%lld,0,0,%.2f,%d,%.2f,%s,0,F,%lld,%lld,x",
                  (long long)kDate, (long long)t_us, price, volume, price * volume, flag.c_str(),
                  (long long)ask, (long long)bid);
    return buf;
}

// Builds one market-data line: six leading fields, the mid price in column 6, columns 7 to 20
// filled with c times 100, then ten levels of ask price, ask volume, bid price and bid volume,
// plus one trailing column beyond the 61 the header names. With empty_ask every ask price is
// written as 0.
std::string snapshot_line(int64_t t_us, double mid, bool empty_ask) {
    std::string s = "000001," + std::to_string(kDate) + ",1,T," + std::to_string(t_us) + ",0," +
                    std::to_string(mid);
    for (int c = 7; c < 21; ++c) s += "," + std::to_string(c * 100);
    for (int l = 0; l < 10; ++l) {
        s += "," + (empty_ask ? std::string("0") : std::to_string(mid + 0.01 * (l + 1)));
        s += "," + std::to_string(100 * (l + 1));
        s += "," + std::to_string(mid - 0.01 * (l + 1));
        s += "," + std::to_string(200 * (l + 1));
    }
    return s + ",extra";
}

// A small tree: several codes, trades and snapshots, some lines with CRLF, one cancellation in
// ten, times over the whole day so the afternoon fold drops and shifts rows.
class Level2Tree : public ::testing::Test {
protected:
    // Writes the tree once for the whole suite under a fresh temporary directory, with one
    // transaction file and one market-data file per code under the date's transaction and
    // market_data folders, and then points the reader at it; the fixed seed makes every run write
    // the same data.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qv_level2_XXXXXX";
        root_ = mkdtemp(tmpl);
        std::mt19937_64 rng(7);
        for (int c = 0; c < kCodes; ++c) {
            const std::string code = code_of(c);
            const fs::path tdir = fs::path(root_) / std::to_string(kDate) / "transaction";
            const fs::path mdir = fs::path(root_) / std::to_string(kDate) / "market_data";
            fs::create_directories(tdir);
            fs::create_directories(mdir);
            std::ofstream t(tdir / (code + "_" + std::to_string(kDate) + "_transaction.csv"),
                            std::ios::binary);
            t << "code,date,seq,channel,exch_time,local_time,idx,price,volume,turnover,flag,k,f,"
                 "ask,bid,extra\n";
            const int rows = 3000 + 500 * c;
            // Rows are 6.8 s apart, so most times carry a fraction of a second. The first code has
            // 3000 rows and spans 20 400 s from 09:25; later codes have 500 more rows each, up to
            // 5500.
            for (int i = 0; i < rows; ++i) {
                // 09:25 to 15:05, so every fold case occurs.
                const int64_t t_us = kOpenUs - 300LL * 1000000 + int64_t(i) * 6800000LL;
                // Rows with i % 10 == 3 get flag 32; the other rows alternate between 66 for odd i
                // and 83 for even i.
                const std::string flag = (i % 10 == 3) ? "32" : (i % 2 ? "66" : "83");
                // Prices run from 10.00 to 10.99 and volumes from 100 to 900 in steps of 100.
                // Every seventh row ends in CRLF, so the parsers must accept both line ends.
                t << trade_line(t_us, 10.0 + (rng() % 100) * 0.01, int(100 * (1 + rng() % 9)), flag,
                                int64_t(rng() % 1000000), int64_t(rng() % 1000000))
                  << (i % 7 == 0 ? "\r\n" : "\n");
            }
            std::ofstream m(mdir / (code + "_" + std::to_string(kDate) + "_market_data.csv"),
                            std::ios::binary);
            m << "code,date,seq,status,exch_time";
            // The header names 61 columns: five named ones, then c5 to c60.
            for (int col = 5; col < 61; ++col) m << ",c" << col;
            m << "\n";
            for (int i = 0; i < 1200; ++i) {
                // Snapshots start at 09:15 and are 17 s apart, so the 1200 of them reach about
                // 14:55.
                const int64_t t_us = kOpenUs - 900LL * 1000000 + int64_t(i) * 17000000LL;
                // Mid prices cycle over 50 ticks, and rows with i % 97 == 5 have every ask price
                // at zero.
                m << snapshot_line(t_us, 10.0 + (i % 50) * 0.01, i % 97 == 5) << "\n";
            }
        }
        // This must run before any test reads, because the reader finds its files under this root;
        // the third argument overwrites any earlier value.
        setenv(l2::kRootEnvVar, root_.c_str(), 1);
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of teardown.
        fs::remove_all(root_, ec);
    }

    // Codes are the six-digit numbers 000001 to 000006, which match the file names written in
    // setup.
    static std::string code_of(int c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06d", c + 1);
        return buf;
    }

    static constexpr int kCodes = 6;
    // Set once in setup and shared by every test in the suite.
    static inline std::string root_;
};

// The time and the float fields are compared by their bits, so NaN matches NaN and 0.0 differs
// from -0.0, which == would not do.
bool same(const l2::TradeRecord& a, const l2::TradeRecord& b) {
    return std::memcmp(&a.time_sec, &b.time_sec, sizeof(double)) == 0 && a.flag == b.flag &&
           a.bid_order == b.bid_order && a.ask_order == b.ask_order &&
           std::memcmp(&a.price, &b.price, sizeof(float)) == 0 &&
           std::memcmp(&a.volume, &b.volume, sizeof(float)) == 0 &&
           std::memcmp(&a.turnover, &b.turnover, sizeof(float)) == 0;
}

bool same(const std::vector<l2::TradeRecord>& a, const std::vector<l2::TradeRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

// Compares only each snapshot's time, ask prices, bid volumes, ask total volume and last price,
// using ordinary !=.
bool same(const std::vector<l2::MarketSnapshotRecord>& a,
          const std::vector<l2::MarketSnapshotRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].time_sec != b[i].time_sec || a[i].ask_prcs != b[i].ask_prcs ||
            a[i].bid_vols != b[i].bid_vols || a[i].ask_total_vol != b[i].ask_total_vol ||
            a[i].last_prc != b[i].last_prc) {
            return false;
        }
    }
    return true;
}

// For each of the four settings of the two flags, the whole-file path and the mapped path at
// threshold 0 must give the same records, and both must be non-empty.
TEST_F(Level2Tree, MappedChunksGiveTheWholeFileRecords) {
    for (bool retreat : {false, true}) {
        for (bool fold : {false, true}) {
            auto whole = l2::read_trade_fast_inner("000003", kDate, retreat, fold, l2::kWholeFileOnly);
            auto mapped = l2::read_trade_fast_inner("000003", kDate, retreat, fold, 0);
            ASSERT_TRUE(whole.ok() && mapped.ok());
            EXPECT_FALSE(whole->empty());
            EXPECT_TRUE(same(*whole, *mapped)) << retreat << fold;

            auto mw = l2::read_market_fast_inner("000003", kDate, retreat, fold, l2::kWholeFileOnly);
            auto mm = l2::read_market_fast_inner("000003", kDate, retreat, fold, 0);
            ASSERT_TRUE(mw.ok() && mm.ok());
            EXPECT_FALSE(mw->empty());
            EXPECT_TRUE(same(*mw, *mm)) << retreat << fold;
        }
    }
}

TEST_F(Level2Tree, FoldedTradesLieInsideTheTradingWindows) {
    // Reads code 000002 with the fold on and the other flag off.
    auto recs = l2::read_trade_fast_inner("000002", kDate, false, true, l2::kWholeFileOnly);
    ASSERT_TRUE(recs.ok());
    // Local seconds are UTC plus 28 800, and flooring to a multiple of 86 400 gives the local
    // midnight of the trading day, so s is the time of day in seconds.
    const double day0 = std::floor((kOpenUs / 1000000 + 28800) / 86400.0) * 86400.0;
    for (const auto& r : *recs) {
        const double s = r.time_sec - day0;
        // Folded afternoon times move back 5400 s, so 14:57 becomes 13:27 and every kept time lies
        // between 09:30 and 13:27.
        EXPECT_GE(s, 9 * 3600 + 30 * 60);
        EXPECT_LE(s, 13 * 3600 + 27 * 60);
        EXPECT_NE(r.flag, 32);
        // Input times carry fractions, such as 09:25:06.8 for the second row, so this checks that
        // the reader drops the fraction.
        EXPECT_EQ(r.time_sec, std::floor(r.time_sec));
    }
}

// Subsystems 13, 14 and 19 read stock-days from several threads at once through the native
// interface; every thread must see exactly what a lone reader sees.
TEST_F(Level2Tree, ConcurrentReadersSeeTheSameRecords) {
    std::vector<std::vector<l2::TradeRecord>> trades(kCodes);
    std::vector<std::vector<l2::MarketSnapshotRecord>> snaps(kCodes);
    // The expected records come from a lone whole-file read of each code before any thread starts;
    // after that the threads only read these vectors.
    for (int c = 0; c < kCodes; ++c) {
        auto t = l2::read_trade_fast_inner(code_of(c), kDate, false, true, l2::kWholeFileOnly);
        auto m = l2::read_market_fast_inner(code_of(c), kDate, false, true, l2::kWholeFileOnly);
        ASSERT_TRUE(t.ok() && m.ok());
        trades[c] = std::move(*t);
        snaps[c] = std::move(*m);
    }
    std::atomic<int> mismatches{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([&, w] {
            for (int it = 0; it < 24; ++it) {
                // (w + it) % kCodes spreads the eight threads over different codes at each step.
                const int c = (w + it) % kCodes;
                // Half the reads take the mapped path on the shared pool, concurrently.
                const uint64_t threshold = (it % 2) ? 0 : l2::kWholeFileOnly;
                auto t = l2::read_trade_fast_inner(code_of(c), kDate, false, true, threshold);
                auto m = l2::read_market_fast_inner(code_of(c), kDate, false, true, threshold);
                if (!t.ok() || !m.ok() || !same(*t, trades[c]) || !same(*m, snaps[c])) {
                    ++mismatches;
                }
                ++reads;
            }
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads times 24 iterations gives 192 reads.
    EXPECT_EQ(reads.load(), 8 * 24);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Level2Tree, ReadsFromInsideThePoolDoNotDeadlock) {
    auto want = l2::read_trade_fast_inner("000004", kDate, true, false, l2::kWholeFileOnly);
    ASSERT_TRUE(want.ok());
    std::atomic<int> mismatches{0};
    // Each of the 16 tasks already runs on the shared pool and then takes the mapped path, which
    // uses that same pool, so these nested reads must still finish.
    qv::pool::shared_arena().parallel_for(0, 16, [&](size_t) {
        auto got = l2::read_trade_fast_inner("000004", kDate, true, false, 0);
        if (!got.ok() || !same(*got, *want)) ++mismatches;
    });
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Level2Tree, PathEscapesAndMissingFilesAreErrors) {
    // Codes that hold a parent step, a slash or a backslash are rejected as value errors.
    for (const char* code : {"../000001", "a/b", "..", "x\\y"}) {
        auto r = l2::read_trade_fast_inner(code, kDate, false, false, l2::kWholeFileOnly);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, qv::ErrorKind::Value) << code;
    }
    // Code 999999 has no file in the tree. The message prefix is matched literally, so changing
    // its wording breaks this test.
    auto missing = l2::read_market_fast_inner("999999", kDate, false, false, l2::kWholeFileOnly);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("QUELVAN_LEVEL2_PATH 指定路径不存在: "), std::string::npos);
}

// Every split of the data region gives the same records: chunk boundaries never cut a line.
TEST(Level2Chunks, AnySplitKeepsEveryLineOnce) {
    // The text has no header; every fifth line has flag 32, and every third line, starting with
    // the first, ends in CRLF.
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += trade_line(kOpenUs + i * 1000000LL, 10.0 + i * 0.01, 100 + i, i % 5 ? "66" : "32",
                           i, 1000 + i);
        text += (i % 3 ? "\n" : "\r\n");
    }
    text += trade_line(kOpenUs, 9.99, 1, "83", 1, 2);  // last line without a line end
    const auto whole = l2::parse_chunk(text, true, false);
    // With these flags all 201 lines give records, the flag-32 lines included.
    ASSERT_EQ(whole.size(), 201u);
    // Cuts fall every 37 bytes, up to and including the end. A cut inside the last, unterminated
    // line moves the split to the end and leaves the second part empty.
    for (size_t cut = 0; cut <= text.size(); cut += 37) {
        // Split like the mapped path: after the first line feed at or after the cut.
        size_t at = text.find('\n', cut);
        at = at == std::string::npos ? text.size() : at + 1;
        auto a = l2::parse_chunk(std::string_view(text).substr(0, at), true, false);
        const auto b = l2::parse_chunk(std::string_view(text).substr(at), true, false);
        a.insert(a.end(), b.begin(), b.end());
        EXPECT_TRUE(same(a, whole)) << cut;
    }
}

TEST(Level2Parse, FastDecimalReader) {
    struct Case {
        const char* text;
        double want;
    };
    const Case cases[] = {
        {"", 0.0},       {"+", 0.0},         {"-", 0.0},       {"5.", 5.0},
        {".5", 0.5},     {"1e3", 1000.0},    {" 7.5", 7.5},    {"-2.25", -2.25},
        {"+12.5", 12.5}, {"1.2.3", 1.2},     {"42", 42.0},     {"-0.125", -0.125},
        {"7.5 ", 7.5},   {"1E-2", 0.01},     {"inf", INFINITY}, {"-Infinity", -INFINITY},
        {"12345678901234567890123", 1.2345678901234568e22},
    };
    // Leading and trailing spaces are skipped, a bare sign or empty text gives 0, and a second dot
    // ends the number, so 1.2.3 reads as 1.2.
    for (const auto& c : cases) EXPECT_EQ(l2::parse_f64_fast(c.text), c.want) << c.text;
    // Letters, two signs, a bare exponent, a comma, hex notation and a byte outside ASCII all give
    // NaN.
    for (const char* bad : {"abc", "+-1", "1e", "1,5", "--1", "0x10", "\xff"}) {
        EXPECT_TRUE(std::isnan(l2::parse_f64_fast(bad))) << bad;
    }
}

TEST(Level2Parse, LenientIntegers) {
    // Leading spaces and one sign are accepted, a fraction is cut off, and text without digits
    // gives 0.
    EXPECT_EQ(l2::parse_i64_lenient("  12"), 12);
    EXPECT_EQ(l2::parse_i64_lenient("+7"), 7);
    EXPECT_EQ(l2::parse_i64_lenient("-3"), -3);
    EXPECT_EQ(l2::parse_i64_lenient("12.7"), 12);
    EXPECT_EQ(l2::parse_i64_lenient("abc"), 0);
    EXPECT_EQ(l2::parse_i64_lenient("-"), 0);
    EXPECT_EQ(l2::parse_i64_lenient(""), 0);
    EXPECT_EQ(l2::parse_i64_lenient("   "), 0);
    EXPECT_EQ(l2::parse_i32_lenient("032"), 32);
    // Out-of-range digits wrap instead of trapping.
    (void)l2::parse_i64_lenient("99999999999999999999999999");
    (void)l2::parse_i32_lenient("99999999999");
}

TEST(Level2Parse, TimeConversionAndFold) {
    // 09:30:00.999999 local is second 09:30:00; exactness to the second at epoch magnitudes.
    EXPECT_EQ(l2::exchange_us_to_local_sec(kOpenUs + 999999), kOpenUs / 1000000 + 28800);
    struct Case {
        int h, m, s;
        bool kept;
        int64_t shift;
    };
    // Morning times from 09:30:00 to 11:30:00 are kept unshifted. Afternoon times from 13:00:00 to
    // 14:57:00 are kept with a 5400 s shift, the 90-minute gap from 11:30 to 13:00. All other
    // times, noon included, are dropped.
    const Case cases[] = {
        {9, 29, 59, false, 0}, {9, 30, 0, true, 0},     {11, 30, 0, true, 0},
        {11, 30, 1, false, 0}, {13, 0, 0, true, 5400},  {14, 57, 0, true, 5400},
        {14, 57, 1, false, 0}, {15, 0, 0, false, 0},    {12, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        // Each case becomes exchange microseconds, taken as an offset from 09:30 local.
        const int64_t t = kOpenUs + (int64_t(c.h * 3600 + c.m * 60 + c.s) - (9 * 3600 + 30 * 60)) * 1000000;
        const auto shift = l2::afternoon_fold_shift(t);
        EXPECT_EQ(shift.has_value(), c.kept) << c.h << ":" << c.m << ":" << c.s;
        if (shift) EXPECT_EQ(*shift, c.shift);
    }
}

TEST(Level2Parse, LinesWithFewColumnsStillMakeRecords) {
    // The line has only five columns, the fifth a time, yet the record still forms, with price,
    // flag and ask order left at zero.
    const auto t = l2::parse_line("a,b,c,d,1704159000000000", false, false);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->price, 0.0f);
    EXPECT_EQ(t->flag, 0);
    EXPECT_EQ(t->ask_order, 0);
    // A market line this short gives no record, and neither does an empty trade line.
    EXPECT_FALSE(l2::parse_market_line("a,b,c,d,0", true, false).has_value());
    EXPECT_FALSE(l2::parse_line("", true, false).has_value());
}

}  // namespace
