// Screening records, ranks, date keys and the legacy backtest kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <msgpack.hpp>

#include "tail_v4_pipeline/legacy_backtest.hpp"
#include "tail_v4_pipeline/records.hpp"
#include "tail_v4_pipeline/task.hpp"

namespace t4 = qv::tail_v4;

namespace {

// Turns each byte into two lowercase hex digits, high half first, so that encoded bytes can be
// searched as text. For example, byte 200 becomes "c8".
std::string hex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string o;
    // The loop variable is unsigned char so that bytes above 127 shift as positive values; c >> 4
    // picks the first digit and c & 15 the second.
    for (unsigned char c : s) o += std::string{d[c >> 4], d[c & 15]};
    return o;
}

}  // namespace

TEST(TailRecords, EncodingUsesTheCompactFormsAndRoundTrips)
{
    t4::TailTaskResult r;
    r.source_factor = "A";
    r.derived_factor_count = 200;
    t4::SummaryRowRecord row;
    row.factor_name = "A_smooth_1";
    row.stage = "rolled";
    row.gap = 5;
    row.IC_mean = std::numeric_limits<double>::quiet_NaN();
    row.sharpe_ratio = -std::numeric_limits<double>::infinity();
    row.max_drawdown = 0.5;
    r.raw_summary_gap5.push_back(row);
    // The date -1 and the NaN value test a negative integer inside the dates list and a non-finite
    // float inside the values list.
    r.neu_ic_gap1.push_back({"A_smooth_1", {-1, 20240102}, {0.25f, NAN}});
    const std::string b = t4::encode_task_result(r);
    const std::string h = hex(b);
    // The output must start with a map header, and its entry count covers every field of the
    // result, including lists that were never filled.
    EXPECT_EQ(h.substr(0, 6), "de0010");
    // Each check searches for the hex of a key followed directly by the hex of its value. This
    // fixes both which field the value belongs to and the exact width written, so a small count
    // like 200 or gap 5 must take its short integer form.
    EXPECT_NE(h.find(hex("derived_factor_count") + "ccc8"), std::string::npos);
    EXPECT_NE(h.find(hex("gap") + "05"), std::string::npos);
    EXPECT_NE(h.find(hex("dates") + "92ffce0134d6e6"), std::string::npos);
    EXPECT_NE(h.find(hex("values") + "92ca3e800000"), std::string::npos);
    EXPECT_NE(h.find(hex("max_drawdown") + "cb3fe0000000000000"), std::string::npos);
    // raw_summary_gap1 was never filled, but it must still be written as an empty array rather
    // than left out.
    EXPECT_NE(h.find(hex("raw_summary_gap1") + "90"), std::string::npos);
    auto back = t4::decode_task_result(b);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // The test compares the re-encoded bytes instead of the fields, because NaN never compares
    // equal to itself and a field-by-field check would fail.
    EXPECT_EQ(t4::encode_task_result(*back), b);  // NaN and infinities survive bit for bit
}

// Integral floats and -0.0 keep their float form, so a reader gets floats back (1.0, not the int 1) and
// the sign of zero survives.
TEST(TailRecords, FloatsKeepTheirWidthForIntegralValuesAndNegativeZero)
{
    t4::TailTaskResult r;
    r.source_factor = "A";
    t4::SummaryRowRecord row;
    row.factor_name = "A_smooth_1";
    row.stage = "neu";
    row.gap = 1;
    row.ratio_mean = 1.0;
    row.IC_mean = -0.0;
    row.IR = -3.0;
    row.date_size = 40;
    r.neu_summary_gap1.push_back(row);
    r.neu_ic_gap1.push_back({"A_smooth_1", {20240102, 20240103, 20240104}, {1.0f, -0.0f, 0.0f}});
    const std::string b = t4::encode_task_result(r);
    const std::string h = hex(b);
    struct Case {
        const char* key;
        std::string bytes;
    };
    // Each case pairs a key with the exact bytes expected after it. annualized_return was never
    // set, so this also checks how a default double is written.
    for (const Case& c : {Case{"ratio_mean", "cb3ff0000000000000"}, Case{"IC_mean", "cb8000000000000000"},
                          Case{"IR", "cbc008000000000000"}, Case{"annualized_return", "cb0000000000000000"},
                          Case{"date_size", "28"}, Case{"values", "93ca3f800000ca80000000ca00000000"}})
        EXPECT_NE(h.find(hex(c.key) + c.bytes), std::string::npos) << c.key;
    auto back = t4::decode_task_result(b);
    ASSERT_TRUE(back.ok()) << back.error().message;
    const auto& rb = back->neu_summary_gap1.at(0);
    EXPECT_EQ(rb.ratio_mean, 1.0);
    // -0.0 == 0.0 holds in IEEE arithmetic, so only signbit can show that the sign came through
    // the decoder.
    EXPECT_TRUE(rb.IC_mean == 0.0 && std::signbit(rb.IC_mean));
    EXPECT_TRUE(std::signbit(back->neu_ic_gap1.at(0).values.at(1)));
    EXPECT_EQ(t4::encode_task_result(*back), b);
}

// Files written before floats kept their width hold integers in float fields: they still restore.
TEST(TailRecords, IntegersInFloatFieldsStillRestore)
{
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> p(buf);
    auto s = [&](const std::string& v) { p.pack(v); };
    // The 10 entries are source_factor, the eight record lists and derived_factor_count.
    p.pack_map(10);
    s("source_factor"), s("A");
    for (const char* k : {"raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1"}) s(k), p.pack_array(0);
    s("neu_summary_gap5"), p.pack_array(1);
    // The 14 entries are factor_name, stage, gap, source_factor, the five metrics packed as -2.0,
    // date_size and the four ratio and hedge values packed as 1.0.
    p.pack_map(14);
    s("factor_name"), s("A_smooth_1"), s("stage"), s("neu"), s("gap"), p.pack_int32(5), s("source_factor"), s("A");
    for (const char* k : {"IC_mean", "IR", "annualized_return", "sharpe_ratio", "max_drawdown"}) s(k), p.pack_double(-2.0);
    s("date_size"), p.pack_int32(40);
    for (const char* k : {"ratio_mean", "hedge_annualized_return", "hedge_annualized_sharpe_ratio", "hedge_max_drawdown"})
        s(k), p.pack_double(1.0);
    for (const char* k : {"raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1"}) s(k), p.pack_array(0);
    s("neu_ic_gap5"), p.pack_array(1);
    p.pack_map(3);
    s("factor_name"), s("A_smooth_1"), s("dates"), p.pack_array(1), p.pack_int32(20240102);
    s("values"), p.pack_array(1), p.pack_float(3.0f);
    s("derived_factor_count"), p.pack_uint64(18);
    const std::string bytes(buf.data(), buf.size());
    // This guards the fixture itself: if the packed doubles came out as float bytes, the test
    // would no longer cover integers in float fields.
    ASSERT_EQ(hex(bytes).find("cb"), std::string::npos);  // the old writer's integers, not floats
    auto back = t4::decode_task_result(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->neu_summary_gap5.at(0).IC_mean, -2.0);
    EXPECT_EQ(back->neu_summary_gap5.at(0).ratio_mean, 1.0);
    EXPECT_EQ(back->neu_ic_gap5.at(0).values.at(0), 3.0f);
}

TEST(TailRecords, DecoderRefusesWhatTheFormatForbids)
{
    t4::TailTaskResult r;
    r.source_factor = "A";
    std::string b = t4::encode_task_result(r);
    // Cutting off the last three bytes leaves an incomplete map, which must be refused rather than
    // partly decoded.
    EXPECT_FALSE(t4::decode_task_result(b.substr(0, b.size() - 3)).ok());
    EXPECT_FALSE(t4::decode_task_result("\xc0").ok());  // nil
}

TEST(TailRanks, OrdinalRanksAndDateKeys)
{
    const float v[] = {3.0f, NAN, 1.0f, 3.0f};
    // The two equal 3.0 values take ranks 1 and 2 in their order of position, and NaN ranks above
    // every finite value.
    EXPECT_EQ(t4::ordinal_ranks(v, 4), (std::vector<uint64_t>{1, 3, 0, 2}));
    const float z[] = {-0.0f, 0.0f};
    // -0.0 and 0.0 must get separate ranks, with the first position lower.
    EXPECT_EQ(t4::ordinal_ranks(z, 2), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(*t4::timestamp_ns_to_date_key(0), 19700101);
    // One nanosecond before the epoch falls on the previous day, so negative timestamps must round
    // down to whole days rather than toward zero.
    EXPECT_EQ(*t4::timestamp_ns_to_date_key(-1), 19691231);
    EXPECT_EQ(*t4::timestamp_ns_to_date_key(86400LL * 1000000000 - 1), 19700101);
    // The most negative timestamp must still give a result instead of an error.
    EXPECT_TRUE(t4::timestamp_ns_to_date_key(std::numeric_limits<int64_t>::min()).ok());
}

TEST(TailSummary, DateSizeTruncates)
{
    // Index 5 of the ten-value metrics row feeds date_size. The value 12.9 truncates to 12, and
    // NaN maps to 0.
    double m[10] = {0, 0, 0, 0, 0, 12.9, 0, 0, 0, 0};
    EXPECT_EQ(t4::summary_from_row("f", "neu", 1, "s", m).date_size, 12);
    m[5] = NAN;
    EXPECT_EQ(t4::summary_from_row("f", "neu", 1, "s", m).date_size, 0);
}

TEST(LegacyBacktest, GatesBlocksAndDeciles)
{
    // T = 14 dates, N = 12 stocks, one factor ranking stocks by index; returns favour high indices.
    const size_t T = 14, N = 12;
    std::vector<float> f(T * N), ret(T * N), rs(T * N), rest(T * N, 0.0f), idx(T, 0.001f);
    std::vector<int32_t> dates(T);
    for (size_t t = 0; t < T; ++t) {
        dates[t] = 20240101 + static_cast<int32_t>(t);
        for (size_t s = 0; s < N; ++s) {
            f[t * N + s] = static_cast<float>(s);
            ret[t * N + s] = 0.01f * static_cast<float>(s);
            rs[t * N + s] = static_cast<float>(s);
        }
    }
    // One factor laid over T dates and N stocks, with a date stride of N and a stock stride of 1.
    auto v3 = qv::View3<float>{f.data(), T, N, 1, static_cast<std::ptrdiff_t>(N), 1, 1};
    auto v2 = [&](std::vector<float>& a) { return qv::View2<float>::of(a.data(), T, N); };
    auto r = t4::legacy_backtest_block_f32(v3, v2(ret), v2(rs), v2(rest), {idx.data(), T, 1}, dates, 20240101, 5);
    ASSERT_TRUE(r.ok());
    const auto& x = (*r)[0];
    EXPECT_EQ(x.metrics[5], 13.0);                       // dates 1..13: label above the start, a previous day
    ASSERT_EQ(x.dates.size(), 2u);                       // two full blocks of five usable dates
    // Usable dates run from 20240102; the blocks 0102–0106 and 0107–0111 are each reported by
    // their last date, and the three leftover dates form no block.
    EXPECT_EQ(x.dates[0], 20240106);
    EXPECT_EQ(x.dates[1], 20240111);
    EXPECT_FLOAT_EQ(x.values[0], 1.0f);                  // factor order equals scored-return order
    EXPECT_DOUBLE_EQ(x.metrics[0], 1.0);
    // decile 9 holds ranks 11 and 12 (returns 0.10 and 0.11), decile 0 rank 1 (return 0)
    EXPECT_NEAR(x.metrics[2], 250.0 * 0.105, 1e-6);
    // Nine distinct values: the empty result.
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i % 9);
    // i % 9 over the T * N = 168 cells leaves only nine distinct factor values, too few to fill
    // ten deciles.
    auto e = t4::legacy_backtest_block_f32(v3, v2(ret), v2(rs), v2(rest), {idx.data(), T, 1}, dates, 0, 1);
    EXPECT_TRUE(e->at(0).dates.empty() && std::isnan(e->at(0).metrics[5]));
    // The index view has T - 1 rows against T dates, so shapes disagree and the call must return
    // an error.
    auto bad = t4::legacy_backtest_block_f32(v3, v2(ret), v2(rs), v2(rest), {idx.data(), T - 1, 1}, dates, 0, 1);
    ASSERT_FALSE(bad.ok());
    // The check matches the exact error text, so rewording the message breaks this test.
    EXPECT_EQ(bad.error().message, "legacy backtest 输入形状不匹配");
}

