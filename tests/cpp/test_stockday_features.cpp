// Native pieces of the stock-day feature sets: the observable order metrics as the factor pipeline
// calls them (several threads at once, the column filter), their numeric blocks, and the peer
// universe's CSV loading, code windows and rank statistics.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fast_csv_reader.hpp"
#include "observable_order_metrics.hpp"
#include "personalized_meeting_features/csv_loading.hpp"
#include "personalized_meeting_features/role_features.hpp"
#include "personalized_meeting_features/selection.hpp"

namespace fs = std::filesystem;
namespace oom = qv::observable_order_metrics;
namespace mt = qv::meeting;

namespace {

// Day folder name and date field of every generated row; TempRoot::file places files under
// root/kDate/kind.
constexpr int64_t kDate = 20240102;
// 2024-01-02 09:30:00 UTC+8 in exchange microseconds (UTC).
constexpr int64_t kOpenUs = 1704159000LL * 1000000LL;

// Compares raw bytes instead of float values, so NaNs in the same slot count as equal, which ==
// would reject.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Each test gets a fresh directory, and the reader's root environment variable points at it so
// that files written through file() land where loads look. The variable is process-wide and is
// overwritten by each new TempRoot.
class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/qv_stockday_XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv(qv::fast_csv_reader::kRootEnvVar, root_.c_str(), 1);
    }
    ~TempRoot() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(root_, ec);
    }
    // Builds root/kDate/kind/name and creates the directories first so that an ofstream opened on
    // the result succeeds.
    fs::path file(const std::string& kind, const std::string& name) const {
        const fs::path dir = fs::path(root_) / std::to_string(kDate) / kind;
        fs::create_directories(dir);
        return dir / name;
    }
    std::string root_;
};

// A random stock-day in the reader's column layout: trades every 2 s, snapshots every 3 s,
// a stretch of thin books so that episodes occur.
void write_day(const TempRoot& root, const std::string& code, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::ofstream t(root.file("transaction", code + "_" + std::to_string(kDate) + "_transaction.csv"));
    t << "code,date,seq,channel,exch_time,local_time,idx,price,volume,turnover,flag,k,f,ask,bid,extra\n";
    // 3000 trades 2 s apart. Row i gets flag 32 when i % 11 == 3 (i = 3, 14, 25, …) and flag 66 or
    // 83 at random otherwise.
    for (int i = 0; i < 3000; ++i) {
        const int64_t t_us = kOpenUs + int64_t(i) * 2000000LL;
        const double price = 10.0 + double(rng() % 100) * 0.01;
        const int vol = int(100 * (1 + rng() % 9));
        const char* flag = i % 11 == 3 ? "32" : (rng() % 2 ? "66" : "83");
        t << code << "," << kDate << ",1,2011," << t_us << ",0,0," << price << "," << vol << ","
          << price * vol << "," << flag << ",0,F," << rng() % 1000000 << "," << rng() % 1000000 << ",x\n";
    }
    std::ofstream m(root.file("market_data", code + "_" + std::to_string(kDate) + "_market_data.csv"));
    // The first line is a placeholder, not a column list. Each row then has seven leading fields,
    // columns 7 to 20, ten levels of ask price/volume and bid price/volume, and a trailing field.
    m << "header\n";
    double cum = 0;
    for (int i = 0; i < 2000; ++i) {
        const int64_t t_us = kOpenUs + int64_t(i) * 3000000LL;
        cum += double(rng() % 50) * 100;
        // (i / 40) % 5 == 2 marks snapshots 80–119, 280–319 and so on: the third block of every
        // five blocks of 40.
        const bool thin = (i / 40) % 5 == 2;
        std::string s = code + "," + std::to_string(kDate) + ",1,T," + std::to_string(t_us) + ",0," +
                        std::to_string(10.0 + (i % 50) * 0.01);
        for (int c = 7; c < 21; ++c) {
            double v = c * 100;
            // Column 14 is a running total that never decreases.
            if (c == 14) v = cum;
            // Columns 19 and 20 are near 200000 in thin stretches and near 30000 elsewhere.
            if (c == 19 || c == 20) v = (thin ? 200000.0 : 30000.0) + double(rng() % 1000) * 10;
            s += "," + std::to_string(v);
        }
        for (int l = 0; l < 10; ++l) {
            // Ask prices start at 10.51 and rise, bid prices start at 10.39 and fall, so the book
            // never crosses.
            s += "," + std::to_string(10.5 + 0.01 * (l + 1)) + "," + std::to_string(100 * (1 + rng() % 20));
            s += "," + std::to_string(10.4 - 0.01 * (l + 1)) + "," + std::to_string(100 * (1 + rng() % 20));
        }
        m << s << ",extra\n";
    }
}

// Concatenates each group's segment rows, pre5 rows and both row counts, so same_bits compares the
// whole result, counts included.
std::vector<float> flatten(const oom::ObservableOrderResult& r) {
    std::vector<float> out;
    for (const auto& g : r) {
        out.insert(out.end(), g.seg_flat.begin(), g.seg_flat.end());
        out.insert(out.end(), g.pre5_flat.begin(), g.pre5_flat.end());
        out.push_back(float(g.seg_rows));
        out.push_back(float(g.pre5_rows));
    }
    return out;
}

}  // namespace

TEST(ObservableOrderMetrics, ThreadsGiveTheSameBitsAsOneThread) {
    TempRoot root;
    const std::vector<std::string> codes = {"000001", "000002", "600000", "600001"};
    for (size_t c = 0; c < codes.size(); ++c) write_day(root, codes[c], unsigned(c + 1));
    oom::ObservableOrderParams p;
    p.drop_min = 5;
    std::vector<std::vector<float>> serial;
    for (const auto& code : codes) {
        // Serial runs give the baseline for each code.
        auto r = oom::compute_observable_order_metrics(code, kDate, p);
        ASSERT_TRUE(r.ok()) << r.error().message;
        serial.push_back(flatten(*r));
        // At least one of the first two groups has rows, so the thread comparison is not between
        // empty results.
        EXPECT_GT((*r)[0].seg_rows + (*r)[1].seg_rows, 0u);
        for (const auto& g : *r) {
            // Rows are stored flat, kRowWidth floats per row.
            EXPECT_EQ(g.seg_flat.size(), g.seg_rows * oom::kRowWidth);
            EXPECT_EQ(g.pre5_rows, g.seg_rows);
        }
    }
    // Eight runs per code, 32 threads at once. Each thread writes only its own slot of got, so the
    // vector needs no lock.
    std::vector<std::vector<float>> got(8 * codes.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < got.size(); ++k) {
        threads.emplace_back([&, k] {
            auto r = oom::compute_observable_order_metrics(codes[k % codes.size()], kDate, p);
            // A failed run leaves got[k] empty, and same_bits then reports a size mismatch against
            // the non-empty baseline.
            if (r.ok()) got[k] = flatten(*r);
            // The factor pipeline filters every result with the shared column list.
            (void)oom::keep_cols();
        });
    }
    for (auto& t : threads) t.join();
    // k % codes.size() maps each threaded run back to the serial baseline for its code.
    for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same_bits(got[k], serial[k % codes.size()])) << k;
}

TEST(ObservableOrderMetrics, MissingFileIsTheReadersNotFoundError) {
    TempRoot root;
    // Nothing is written for this code, and default parameters are used; the error kind must be
    // FileNotFound specifically.
    auto r = oom::compute_observable_order_metrics("999999", kDate, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qv::ErrorKind::FileNotFound);
}

TEST(ObservableOrderMetrics, KeepColsAreTheSeventyOneAscending) {
    const auto& k = oom::keep_cols();
    const std::vector<uint64_t> want = {0,  1,  3,  4,  5,  6,  7,  8,  9,  17, 18, 19, 20, 21, 22, 23, 25, 26,
                                        27, 29, 30, 31, 32, 34, 36, 37, 38, 39, 40, 42, 43, 44, 47, 50, 52, 53,
                                        54, 58, 59, 60, 62, 63, 71, 73, 74, 75, 76, 77, 80, 82, 83, 84, 86, 87,
                                        88, 90, 93, 95, 96, 97, 98, 100, 106, 107, 133, 138, 140, 142, 144, 145, 146};
    EXPECT_EQ(k, want);
    EXPECT_EQ(k.size(), oom::kKeptCount);
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
    // Two rows whose cells hold their own flat index, so each filtered value names its source
    // cell: row 1 starts at kRowWidth, and its last kept column 146 reads kRowWidth + 146.
    std::vector<float> rows(2 * oom::kRowWidth);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = float(i);
    const auto f = oom::filter_cols(rows, 2, k);
    ASSERT_EQ(f.size(), 2 * k.size());
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[k.size()], float(oom::kRowWidth));
    EXPECT_EQ(f.back(), float(oom::kRowWidth + 146));
    // Zero rows give an empty result.
    EXPECT_TRUE(oom::filter_cols(rows, 0, k).empty());
}

TEST(ObservableOrderMetrics, Aggregate5Cases) {
    const float nan = std::nanf("");
    // Empty input makes all five entries NaN.
    auto a = oom::aggregate5(std::vector<float>{}, 1);
    for (float v : a) EXPECT_TRUE(std::isnan(v));
    // A single value yields that value as the first entry, with the other four NaN.
    a = oom::aggregate5(std::vector<float>{2.0f}, 1);
    EXPECT_EQ(a[0], 2.0f);
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(std::isnan(a[i]));
    a = oom::aggregate5(std::vector<float>{3.0f, 1.0f}, 1);
    // For {3, 1} the deviations from the mean 2 are ±1, and their squares sum to 2. Dividing by n
    // − 1 = 1 gives a standard deviation of √2.
    EXPECT_FLOAT_EQ(a[1], std::sqrt(2.0f));
    EXPECT_TRUE(std::isnan(a[2]));
    // Entry 4 is −1 for a falling pair and NaN for a constant pair.
    EXPECT_EQ(a[4], -1.0f);
    EXPECT_TRUE(std::isnan(oom::aggregate5(std::vector<float>{1.0f, 1.0f}, 1)[4]));
    // Lag 0 or not below the length: no autocorrelation.
    EXPECT_TRUE(std::isnan(oom::aggregate5(std::vector<float>{1, 2, 4, 3}, 0)[3]));
    EXPECT_TRUE(std::isnan(oom::aggregate5(std::vector<float>{1, 2, 4, 3}, 4)[3]));
    EXPECT_FALSE(std::isnan(oom::aggregate5(std::vector<float>{1, 2, 4, 3}, 1)[3]));
    // A NaN anywhere makes everything NaN.
    for (float v : oom::aggregate5(std::vector<float>{1, nan, 4, 3}, 1)) EXPECT_TRUE(std::isnan(v));
}

TEST(ObservableOrderMetrics, CovDetRules) {
    // Fewer rows than columns: NaN; NaN inside: 0; independent columns: product of variances.
    EXPECT_TRUE(std::isnan(oom::cov_det(std::vector<float>(6, 1.0f), 2, 3)));
    // Each column has two ±1 entries and two zeros with mean 0, so its variance with divisor 4 is
    // 2/4 = 0.5. The cross products sum to 0, giving 0.5 × 0.5 = 0.25; a divisor of n − 1 would
    // give 4/9 instead.
    std::vector<float> m = {1, 0, -1, 0, 0, 1, 0, -1};  // 4 x 2
    EXPECT_FLOAT_EQ(oom::cov_det(m, 4, 2), 0.25f);
    m[3] = std::nanf("");
    EXPECT_EQ(oom::cov_det(m, 4, 2), 0.0f);
    // Constant columns give an all-zero covariance and a determinant of 0.
    EXPECT_EQ(oom::cov_det(std::vector<float>(20, 3.0f), 10, 2), 0.0f);  // singular
}

TEST(ObservableOrderMetrics, RollingPairsNeedAsManyRowsAsColumns) {
    std::mt19937 rng(3);
    std::vector<qv::fast_csv_reader::MarketSnapshotRecord> s(40);
    for (auto& r : s)
        for (int l = 0; l < 10; ++l) {
            r.ask_vols[l] = float(1 + rng() % 500);
            r.bid_vols[l] = float(1 + rng() % 500);
        }
    // A window of 0, 1 or 9 (fewer than the 10 columns) or 41 (more than the 40 snapshots) leaves
    // every entry NaN.
    for (uint64_t n : {0u, 1u, 9u, 41u}) {
        const auto d = oom::precompute_roll10_det(s, oom::kBid, n);
        for (size_t j = 0; j < s.size(); ++j) EXPECT_TRUE(std::isnan(d.det[j]) && std::isnan(d.abs_det[j])) << n;
    }
    // With a window of 12, index 10 is still NaN and entries from 11 on are finite, so the first
    // value lands at index n − 1.
    const auto d10 = oom::precompute_roll10_det(s, oom::kAsk, 12);
    const auto d20 = oom::precompute_roll20_det(s, 12);
    EXPECT_TRUE(std::isnan(d10.det[10]));
    for (size_t j = 11; j < s.size(); ++j) {
        EXPECT_FALSE(std::isnan(d10.det[j]));
        EXPECT_EQ(d10.abs_det[j], std::fabs(d10.det[j]));
        EXPECT_TRUE(std::isnan(d20.det[j]));
    }
    // The 20-column version stays NaN with a window of 12 but fills index 19 with a window of 20.
    const auto d20b = oom::precompute_roll20_det(s, 20);
    EXPECT_FALSE(std::isnan(d20b.det[19]));
}

TEST(ObservableOrderMetrics, QuantileAboveOneIsTheLargestRatio) {
    std::vector<float> r(200);
    for (size_t i = 0; i < r.size(); ++i) r[i] = float(i) * 0.5f;
    // The ratios run 0, 0.5, …, 99.5. A q above 1 clamps to the largest, q = 0 gives the smallest,
    // and a NaN q or NaN-only data gives NaN.
    EXPECT_EQ(oom::ratio_quantile(r, 1.01f), 99.5f);
    EXPECT_EQ(oom::ratio_quantile(r, 1.0f), 99.5f);
    EXPECT_EQ(oom::ratio_quantile(r, 0.0f), 0.0f);
    EXPECT_TRUE(std::isnan(oom::ratio_quantile(r, std::nanf(""))));
    EXPECT_TRUE(std::isnan(oom::ratio_quantile(std::vector<float>{std::nanf("")}, 0.5f)));
}

// ---------------------------------------------------------------- peer universe

TEST(MeetingStatistics, QuantileLinear) {
    // The position is 0.9 × (4 − 1) = 2.7, between sorted values 3 and 4, giving 3 + 0.7 = 3.7.
    EXPECT_DOUBLE_EQ(mt::quantile_linear(std::vector<double>{1, 2, 3, 4}, 0.9), 3.7);
    EXPECT_EQ(mt::quantile_linear(std::vector<double>{5}, 0.01), 5.0);
    // All-NaN input gives 0, not NaN.
    EXPECT_EQ(mt::quantile_linear(std::vector<double>{NAN, NAN}, 0.5), 0.0);
    // The expected 3 shows the infinite entry is left out and q above 1 reaches the largest
    // remaining value. A q below 0 gives the smallest.
    EXPECT_EQ(mt::quantile_linear(std::vector<double>{1, 2, 3, INFINITY}, 2.0), 3.0);
    EXPECT_EQ(mt::quantile_linear(std::vector<double>{1, 2, 3}, -1.0), 1.0);
}

TEST(MeetingStatistics, RankPctAverage) {
    // Value 1 takes rank 1, and the two 3s share the average of ranks 2 and 3, which is 2.5. Every
    // rank is then divided by the count 3.
    const auto r = mt::rank_pct_average(std::vector<double>{3, 1, 3});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_DOUBLE_EQ(r[0], 2.5 / 3);
    EXPECT_DOUBLE_EQ(r[1], 1.0 / 3);
    EXPECT_DOUBLE_EQ(r[2], 2.5 / 3);
    EXPECT_TRUE(mt::rank_pct_average(std::vector<double>{}).empty());
    // A chain of values each within 1e-12 of the next but not of the first is split.
    const auto c = mt::rank_pct_average(std::vector<double>{0.0, 0.6e-12, 1.2e-12});
    // 0 and 0.6e-12 tie at an average rank of 1.5. 1.2e-12 lies more than 1e-12 from the group's
    // first value, so it starts a new group at rank 3.
    EXPECT_DOUBLE_EQ(c[0], 1.5 / 3);
    EXPECT_DOUBLE_EQ(c[1], 1.5 / 3);
    EXPECT_DOUBLE_EQ(c[2], 3.0 / 3);
    // All NaN: no groups, each its own rank.
    const auto n = mt::rank_pct_average(std::vector<double>{NAN, NAN});
    // The two NaNs take ranks 1 and 2 in input order, each divided by 2.
    EXPECT_DOUBLE_EQ(n[0], 0.5);
    EXPECT_DOUBLE_EQ(n[1], 1.0);
}

TEST(MeetingSelection, CodeWindows) {
    std::vector<std::string> codes;
    for (int i = 0; i < 10; ++i) codes.push_back("60000" + std::to_string(i));
    // Ten sorted codes with a window of 5: an anchor at the start takes the first five, an anchor
    // at the end takes the last five, and an anchor inside gets two on each side.
    auto w = mt::select_code_neighbors(codes, "600000", 5);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->front(), "600000");
    EXPECT_EQ(w->back(), "600004");
    w = mt::select_code_neighbors(codes, "600009", 5);
    EXPECT_EQ(w->front(), "600005");
    w = mt::select_code_neighbors(codes, "600004", 5);
    EXPECT_EQ(w->front(), "600002");
    EXPECT_EQ(w->back(), "600006");
    // A window of 0 still returns one code.
    EXPECT_EQ(mt::select_code_neighbors(codes, "600004", 0)->size(), 1u);
    // An empty list and an unknown anchor each fail with a fixed message.
    EXPECT_EQ(mt::select_code_neighbors({}, "x", 3).error().message, "同组股票列表为空");
    EXPECT_EQ(mt::select_code_neighbors(codes, "x", 3).error().message, "未在候选股票中找到锚点股票: x");
}

TEST(MeetingSelection, Buckets) {
    // Codes starting with 68 get a two-character bucket; others get their first character. A
    // single-character code returns itself and an empty code returns empty.
    EXPECT_EQ(mt::symbol_bucket("688001"), "68");
    EXPECT_EQ(mt::symbol_bucket("600000"), "6");
    EXPECT_EQ(mt::symbol_bucket("000001"), "0");
    EXPECT_EQ(mt::symbol_bucket("430001"), "4");
    EXPECT_EQ(mt::symbol_bucket("6"), "6");
    EXPECT_EQ(mt::symbol_bucket(""), "");
    // The bucket is the first whole multibyte character, all three bytes, not a single byte.
    EXPECT_EQ(mt::symbol_bucket("\xe8\x82\xa1X"), "\xe8\x82\xa1");
}

TEST(MeetingLoading, SlotsAndDuplicateColumns) {
    TempRoot root;
    {
        // Two "volume" columns: the later one is read.
        std::ofstream t(root.file("transaction", "600000_20240102_transaction.csv"));
        t << "time,volume,price,turnover,flag,volume\n"
          << "113045000,1,10.0,100,66,7\n"      // 11:30:45 -> slot 120
          << "145710000,1,10.1,100,66.0,9\n"    // 14:57:10 -> slot 238, flag written 66.0
          << "92959000,1,10.2,100,66,11\n"      // 09:29:59: no slot
          << "145800000,1,10.3,100,83,13\n"     // 14:58:00: no slot
          << "100000000,1,10.3,100,66.5,100\n"  // flag 66.5: dropped
          << "100000000,1,10.3,100,,100\n"      // empty flag: dropped
          << "100000000,1,10.3,100,32,100\n"    // cancellation: dropped
          << "100100000,1,10.3\n";              // short row: no turnover
        std::ofstream m(root.file("market_data", "600000_20240102_market_data.csv"));
        m << "time,last_prc,bid_vol1,ask_vol1,bid_vol10,ask_vol10\n";
    }
    // true, false loads trades only, so the slot volumes come from the later volume column.
    auto sel = mt::load_selection_prepared(20240102, "600000", true, false);
    ASSERT_TRUE(sel.ok()) << sel.error().message;
    EXPECT_EQ(sel->volume[120], 7.0);
    EXPECT_EQ(sel->volume[238], 9.0);
    double total = 0;
    for (double v : sel->volume) total += v;
    // Only the two slotted rows add volume: 7 + 9 = 16.
    EXPECT_EQ(total, 16.0);
    for (double v : sel->returns) EXPECT_EQ(v, 0.0);  // snapshot file not requested
    auto snaps = mt::load_selection_prepared(20240102, "600000", false, true);
    ASSERT_TRUE(snaps.ok());
    for (double v : snaps->returns) EXPECT_DOUBLE_EQ(v, -1.0);  // no usable row: close 0, base 1e-6
    // Minute bars use hour·60 + minute: 690, 897, 569 and 898. They keep the two out-of-slot rows,
    // still drop the bad-flag and short rows, and take 11 from the later volume column.
    auto data = mt::load_symbol_data(20240102, "600000");
    ASSERT_TRUE(data.ok()) << data.error().message;
    for (int minute : {690, 897, 569, 898}) EXPECT_TRUE(data->trade_minutes.contains(minute)) << minute;
    EXPECT_EQ(data->trade_minutes.at(569).volume, 11.0);
    EXPECT_EQ(data->trade_minutes.size(), 4u);
}

TEST(MeetingLoading, FileErrors) {
    TempRoot root;
    // No trade file exists, so this is a Runtime error. rfind(…, 0) == 0 checks that the message
    // starts with the open-failure text and the path under the temp root.
    auto r = mt::load_symbol_data(20240102, "600123");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qv::ErrorKind::Runtime);
    EXPECT_EQ(r.error().message.rfind("打开交易CSV失败: file=" + root.root_ + "/20240102/transaction/600123_", 0), 0u);
    {
        std::ofstream t(root.file("transaction", "600124_20240102_transaction.csv"));
        // The header lacks a time column, so this is a Value error naming the missing field.
        t << "price,volume,turnover,flag\n";
    }
    r = mt::load_symbol_data(20240102, "600124");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qv::ErrorKind::Value);
    EXPECT_NE(r.error().message.find("CSV缺少字段: file="), std::string::npos);
    EXPECT_NE(r.error().message.find(", field=time"), std::string::npos);
    {
        std::ofstream t(root.file("transaction", "600125_20240102_transaction.csv"));
        // The column name at index 1 is bytes that are not valid UTF-8, and the message names that
        // index.
        t << "time,\xff\xfe\n";
    }
    r = mt::load_symbol_data(20240102, "600125");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("CSV列名UTF-8解析失败: file="), std::string::npos);
    EXPECT_NE(r.error().message.find(", index=1, err="), std::string::npos);
}

TEST(MeetingLoading, FieldParsing) {
    const mt::Record rec = {"66", "+66", "66.0", "6.6e1", "66.5", "", " 7 ", "inf", "NaN", "1e400", "abc",
                            "9223372036854775808", "\xe3\x80\x80" "5" "\xe3\x80\x80", ".5", "5."};
    // The integer parser accepts "66", "+66", "66.0" and "6.6e1" alike. It rejects "66.5" and "".
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(mt::parse_row_i64(rec, i), 66) << i;
    EXPECT_FALSE(mt::parse_row_i64(rec, 4));
    EXPECT_FALSE(mt::parse_row_i64(rec, 5));
    EXPECT_FALSE(mt::parse_row_f64(rec, 5));
    // Surrounding spaces are ignored.
    EXPECT_EQ(mt::parse_row_i64(rec, 6), 7);
    EXPECT_TRUE(std::isinf(*mt::parse_row_f64(rec, 7)));
    EXPECT_TRUE(std::isnan(*mt::parse_row_f64(rec, 8)));
    // "1e400" overflows to infinity instead of failing.
    EXPECT_TRUE(std::isinf(*mt::parse_row_f64(rec, 9)));
    EXPECT_FALSE(mt::parse_row_f64(rec, 10));
    // One above INT64_MAX saturates to INT64_MAX.
    EXPECT_EQ(mt::parse_row_i64(rec, 11), INT64_MAX);
    // The three-byte sequence on each side of 5 is ignored like plain spaces.
    EXPECT_EQ(mt::parse_row_f64(rec, 12), 5.0);
    EXPECT_EQ(mt::parse_row_f64(rec, 13), 0.5);
    EXPECT_EQ(mt::parse_row_f64(rec, 14), 5.0);
    // An index past the record's end gives no value.
    EXPECT_FALSE(mt::parse_row_f64(rec, 99));
    // Times are HHMMSSmmm: 9·60 + 30 = 570 and 14·60 + 57 = 897.
    EXPECT_EQ(mt::minute_of_day(93000000), 570);
    EXPECT_EQ(mt::minute_of_day(145700000), 897);
}

TEST(MeetingRoles, OnlyTheTarget) {
    mt::SymbolData d;
    d.symbol = "600000";
    // Every minute from 570 to 897 gets identical snapshot and trade bars, so each slot has data.
    for (int m = 570; m <= 897; ++m) {
        auto& b = d.snapshot_minutes[m];
        b.open = b.high = b.low = b.close = 10.0 + (m % 7) * 0.01;
        b.bid_vol1_sum = b.ask_vol1_sum = b.bid_vol10_sum = b.ask_vol10_sum = 100;
        b.snapshot_count = 1;
        auto& t = d.trade_minutes[m];
        t.open = t.high = t.low = t.close = b.close;
        t.volume = 100 + m;
        t.turnover = t.volume * 10;
        t.trade_count = 3;
    }
    // The universe holds only the target, and every variant in kVariants is checked against the
    // same expectations.
    const auto u = mt::precompute_universe(std::vector<mt::SymbolData>{d}, "600000");
    for (const auto& v : mt::kVariants) {
        const auto f = mt::compute_role_features(u, v);
        ASSERT_EQ(f.scalars.size(), mt::kScalarCount);
        EXPECT_EQ(f.scalars[8], 1.0);
        EXPECT_EQ(f.scalars[9], 0.0);
        EXPECT_EQ(f.scalars[3], 1.0);
        EXPECT_EQ(f.scalars[17], 239.0);
        for (size_t t = 0; t < mt::kSlots; ++t) {
            EXPECT_EQ(f.vectors[0][t], 0.0);
            EXPECT_EQ(f.vectors[2][t], 0.0);
            EXPECT_DOUBLE_EQ(f.vectors[7][t], u.roles[0].volume[t] / 1e-6);
            EXPECT_EQ(f.vectors[8][t], t == 0 ? 1.0 : 0.0);
            EXPECT_EQ(f.vectors[19][t], 0.0);
        }
    }
}

namespace {

struct SmallDay {
    std::vector<qv::fast_csv_reader::MarketSnapshotRecord> snaps;
    std::vector<qv::fast_csv_reader::TradeRecord> trades;
};

// Builds snapshots 3 s apart and trades 1 s apart from the same start second. Trade i is flagged
// 66 when i is a multiple of buy_every and 83 otherwise. The fixed seed makes equal arguments give
// equal days.
SmallDay small_day(size_t n_snaps, size_t n_trades, int buy_every) {
    std::mt19937 rng(11);
    SmallDay d;
    d.snaps.resize(n_snaps);
    for (size_t i = 0; i < n_snaps; ++i) {
        auto& s = d.snaps[i];
        for (int l = 0; l < 10; ++l) {
            s.ask_vols[l] = float(1 + rng() % 20);
            s.bid_vols[l] = float(1 + rng() % 20);
        }
        s.time_sec = 1704159000.0 + 3.0 * double(i);
        s.last_prc = 10.0f + float(rng() % 20) * 0.01f;
        // Cumulative volume grows by 1000 per snapshot.
        s.volume = float(1000 * i);
        s.ask_total_vol = s.bid_total_vol = 10000.0f;
    }
    for (size_t i = 0; i < n_trades; ++i) {
        qv::fast_csv_reader::TradeRecord t{};
        t.time_sec = 1704159000.0 + double(i);
        t.price = 10.0f + float(rng() % 20) * 0.01f;
        t.volume = float(100 * (1 + rng() % 9));
        t.turnover = t.price * t.volume;
        t.flag = (int(i) % buy_every == 0) ? 66 : 83;
        t.ask_order = int64_t(rng() % 100000);
        t.bid_order = int64_t(rng() % 100000);
        d.trades.push_back(t);
    }
    return d;
}

}  // namespace

TEST(ObservableOrderSegments, EmptyAndSingleSnapshotRows) {
    const auto d = small_day(30, 60, 2);
    // {} passes default parameters to prepare_day.
    const auto day = oom::prepare_day(d.snaps, d.trades, {});
    // An empty range and a time window that ends before it starts: all NaN.
    const auto empty = oom::compute_segment_features({5, 5, d.snaps[5].time_sec, d.snaps[5].time_sec - 1}, day, oom::kBid);
    ASSERT_EQ(empty.size(), oom::kRowWidth);
    for (float v : empty) EXPECT_TRUE(std::isnan(v));
    // One snapshot: each block holds the snapshot's value as mean, NaN otherwise; 60-72 NaN.
    const auto one = oom::compute_segment_features({7, 8, d.snaps[7].time_sec, d.snaps[7].time_sec}, day, oom::kAsk);
    // The range 7 to 8 holds only snapshot 7. Column 0 matches imbalance level 0, and columns 20
    // and 25 the ask and bid trends; the kAsk side still exposes both trend columns.
    EXPECT_EQ(one[0], day.imbalance[0][7]);
    EXPECT_EQ(one[20], day.trend[oom::kAsk][7]);
    EXPECT_EQ(one[25], day.trend[oom::kBid][7]);
    for (size_t c = 0; c < 60; ++c)
        if (c % 5 != 0) EXPECT_TRUE(std::isnan(one[c])) << c;
    for (size_t c = 60; c <= 72; ++c) EXPECT_TRUE(std::isnan(one[c])) << c;
}

TEST(ObservableOrderSegments, SidesSwapOnlyTheirColumnsAndFewBuysAreNaN) {
    const auto d = small_day(40, 80, 30);  // buys at trades 0, 30, 60
    const auto day = oom::prepare_day(d.snaps, d.trades, {});
    // Buys at trades 0 and 60 fall outside the time window bounded by trades 1 and 40.
    const oom::OrderSegment seg{0, 25, d.trades[1].time_sec, d.trades[40].time_sec};  // one buy: trade 30
    const auto bid = oom::compute_segment_features(seg, day, oom::kBid);
    const auto ask = oom::compute_segment_features(seg, day, oom::kAsk);
    // Columns 20–49 and 63–70 depend on the side. Every other column must match bit for bit, NaNs
    // included, hence memcmp.
    auto sided = [](size_t c) { return (c >= 20 && c < 50) || (c >= 63 && c <= 70); };
    for (size_t c = 0; c < oom::kRowWidth; ++c) {
        if (sided(c)) continue;
        EXPECT_TRUE(std::memcmp(&bid[c], &ask[c], sizeof(float)) == 0) << c;
    }
    // Switching sides swaps columns 63 and 65 and negates 67.
    EXPECT_EQ(bid[63], ask[65]);
    ASSERT_TRUE(std::isfinite(bid[63]) && std::isfinite(bid[65]));
    EXPECT_EQ(bid[67], -ask[67]);
    // With one buy these four columns are NaN, while 138 and 142 stay finite and 138 lies in [0,
    // 1] within float slack.
    for (size_t c : {140u, 141u, 144u, 145u}) EXPECT_TRUE(std::isnan(bid[c])) << c;
    EXPECT_FALSE(std::isnan(bid[138]));
    EXPECT_FALSE(std::isnan(bid[142]));
    EXPECT_GE(bid[138], 0.0f);
    EXPECT_LE(bid[138], 1.0f + 1e-5f);
    // Buy share of the 40 trades in [1, 40]: one buy.
    float buy = 0, all = 0;
    for (size_t i = 1; i <= 40; ++i) {
        all += d.trades[i].volume;
        if (d.trades[i].flag == 66) buy += d.trades[i].volume;
    }
    // Column 146 must equal the buy share of volume over trades 1 to 40 exactly.
    EXPECT_EQ(bid[146], buy / all);
}
