/*
 * Tests the order-pair metrics: the pipeline that turns a day's trades and the previous day's
 * trades into a 44-column table, and the building blocks it uses. Those blocks are pair matching
 * of order ids, shadow orders and their overlap, and market measures over trade windows. A seeded
 * generator builds reproducible days, and pipeline results from several threads are compared bit
 * for bit with a lone run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "order_pair_metrics.hpp"
#include "order_pair_metrics_pipeline.hpp"

namespace op = qv::order_pair;
namespace opp = qv::order_pair_pipeline;
using qv::fast_csv_reader::TradeRecord;

namespace {

// Times are whole seconds within an hour after t0, and prices are steps of 0.125 above 10, which
// floats hold exactly. Volumes are multiples of 100 up to 3000, and order ids come from 2000
// values, so ids repeat within a day and across days.
std::vector<TradeRecord> make_day(unsigned seed, size_t n, double t0) {
    std::mt19937_64 rng(seed);
    std::vector<TradeRecord> out(n);
    for (auto& r : out) {
        r.time_sec = t0 + static_cast<double>(rng() % 3600);  // whole epoch seconds
        r.price = 10.0f + static_cast<float>(rng() % 64) * 0.125f;
        r.volume = static_cast<float>(100 * (1 + rng() % 30));
        r.turnover = r.price * r.volume;
        r.flag = rng() % 2 ? 66 : 83;
        r.bid_order = 100000 + static_cast<int64_t>(rng() % 2000);
        r.ask_order = 100000 + static_cast<int64_t>(rng() % 2000);
    }
    return out;
}

// Compares bytes, so NaN cells count as equal and any bit difference counts as a mismatch.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(OrderPairPipeline, FortyFourNamedColumnsFromSeveralThreadsAtOnce) {
    const auto today = make_day(1, 3000, 1'700'000'000.0);
    // Yesterday's base time is 86 400 s before today's.
    const auto yesterday = make_day(2, 3000, 1'699'913'600.0);
    using Inner = qv::Result<opp::PairMetrics> (*)(std::span<const TradeRecord>, std::span<const TradeRecord>, double);
    // Both pipeline variants share one signature, so both are checked the same way.
    for (Inner inner : {&opp::calculate_order_pair_metrics_more_inner, &opp::calculate_order_pair_metrics_more_v2_inner}) {
        auto alone = inner(today, yesterday, 0.001);
        ASSERT_TRUE(alone.ok());
        ASSERT_EQ(alone->names.size(), 44u);
        EXPECT_EQ(alone->names.front(), "today_order_id");
        EXPECT_EQ(alone->names[43], "trade_count");
        EXPECT_EQ(alone->values.size(), alone->rows * 44);
        EXPECT_GT(alone->rows, 100u);
        std::vector<opp::PairMetrics> results(8);
        std::vector<std::thread> threads;
        // Eight threads run the same call at once, and each writes only its own slot in results.
        for (size_t k = 0; k < results.size(); ++k)
            threads.emplace_back([&, k] { results[k] = inner(today, yesterday, 0.001).value(); });
        for (auto& t : threads) t.join();
        for (const auto& r : results) {
            EXPECT_EQ(r.rows, alone->rows);
            EXPECT_EQ(r.names, alone->names);
            // Every thread must reproduce the lone run exactly, bit for bit.
            EXPECT_TRUE(same_bits(r.values, alone->values));
        }
    }
}

TEST(OrderPairPipeline, TenSecondWindowsWorkOnEpochSeconds) {
    // Two trades 5 s apart at epoch times: the second lies in the first one's 10-second after-window.
    std::vector<TradeRecord> day = {{1'700'000'000.0, 10.0f, 100.0f, 1000.0f, 66, 7, 8},
                                    {1'700'000'005.0, 12.0f, 100.0f, 1200.0f, 66, 9, 10}};
    std::vector<op::ParsedTrade> parsed;
    // Copies each record into the parser's trade form, with the bid and ask order ids placed
    // before the flag.
    for (const auto& r : day) parsed.push_back({r.time_sec, r.price, r.volume, r.turnover, r.bid_order, r.ask_order, r.flag});
    const auto s = op::SortedTrades::from_records(parsed);
    // 0.2 equals (12 - 10) / 10, the relative move to the trade 5 s later.
    EXPECT_DOUBLE_EQ(op::calculate_impact1(s, 1'700'000'000.0, 10.0), 0.2);
    EXPECT_DOUBLE_EQ(op::calculate_price_radiation(s, 1'699'999'999.0, 2.0), 1.0);
}

TEST(OrderPairPipeline, EmptyDaysAndNaNTimesAreValueErrors) {
    // Ten trades near epoch zero are enough, since only the error paths run.
    const auto day = make_day(3, 10, 0.0);
    auto empty_today = opp::calculate_order_pair_metrics_more_inner({}, day, 0.001);
    ASSERT_FALSE(empty_today.ok());
    EXPECT_EQ(empty_today.error().kind, qv::ErrorKind::Value);
    EXPECT_EQ(empty_today.error().message, op::kMsgTodayEmpty);
    auto empty_yesterday = opp::calculate_order_pair_metrics_more_v2_inner(day, {}, 0.001);
    ASSERT_FALSE(empty_yesterday.ok());
    EXPECT_EQ(empty_yesterday.error().message, op::kMsgYesterdayEmpty);
    auto nan_day = day;
    nan_day[4].time_sec = std::nan("");
    // The NaN time sits in yesterday's trades and is still reported.
    auto nan = opp::calculate_order_pair_metrics_more_v2_inner(day, nan_day, 0.001);
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error().message, op::kMsgNanTime);
}

TEST(OrderPairBlocks, FindPairsWindowsAndTies) {
    const std::vector<int64_t> y1 = {1001};
    // 1000 and 1001 do not pair at 0.001.
    EXPECT_TRUE(op::find_pairs(std::vector<int64_t>{1000}, y1, 0.001).empty());
    const std::vector<int64_t> y2 = {1001, 999};
    // At 0.01, both 1001 and 999 lie one id away, and the pair goes to 999.
    const auto p = op::find_pairs(std::vector<int64_t>{1000}, y2, 0.01);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].second, 999);
    // 5 pairs with 4 at the same 0.001 that kept 1000 and 1001 apart, although both id differences
    // are 1.
    const auto five = op::find_pairs(std::vector<int64_t>{5, 1000}, std::vector<int64_t>{4}, 0.001);
    ASSERT_EQ(five.size(), 1u);
    EXPECT_EQ(five[0], std::make_pair(int64_t{5}, int64_t{4}));
    // An empty list on either side gives no pairs.
    EXPECT_TRUE(op::find_pairs(std::vector<int64_t>{}, y2, 0.5).empty());
    EXPECT_TRUE(op::find_pairs(std::vector<int64_t>{1000}, std::vector<int64_t>{}, 0.5).empty());
}

TEST(OrderPairBlocks, ShadowWalkAndOverlap) {
    std::vector<op::ParsedTrade> trades;
    // Order 1 trades at 0 and 100, order 2 at 10 and 20, and order 3 at 50 and 60, each with the
    // id on the bid side and 0 on the ask side.
    for (auto [id, t] : {std::pair{1, 0.0}, {1, 100.0}, {2, 10.0}, {2, 20.0}, {3, 50.0}, {3, 60.0}})
        trades.push_back({t, 10.0, 1.0, 10.0, id, 0, 66});
    const auto shadow = op::compute_shadow_orders(op::aggregate_orders(trades));
    // Orders 2 and 3 both lie inside order 1's span from 0 to 100.
    EXPECT_EQ(shadow.at(1), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(shadow.at(2), (std::vector<int64_t>{1}));
    EXPECT_TRUE(shadow.at(3).empty());  // the backward walk stops at B
    const std::vector<int64_t> a = {1, 2, 3}, b = {2, 3, 4};
    // Two of the four distinct ids are shared, giving 2 / 4 = 0.5; an empty side gives 0.
    EXPECT_DOUBLE_EQ(op::shadow_overlap(a, b), 0.5);
    EXPECT_DOUBLE_EQ(op::shadow_overlap({}, b), 0.0);
}

TEST(OrderPairBlocks, MarketMeasuresOnDegenerateWindows) {
    // A default SortedTrades holds no trades, so each measure falls back to 0, except the Hurst
    // exponent and predation pressure, which give 0.5.
    const op::SortedTrades none;
    EXPECT_EQ(op::calculate_interval_cv_market(none.times, 1.0), 0.0);
    EXPECT_EQ(op::calculate_lz_complexity_market(none, 1.0), 0.0);
    EXPECT_EQ(op::calculate_fractal_dimension_market(none, 1.0), 0.0);
    EXPECT_EQ(op::calculate_hurst_exponent_market(none, 1.0), 0.5);
    EXPECT_EQ(op::calculate_predation_pressure_market(none, 1.0), 0.5);
    const std::vector<double> times = {0, 1, 2, 3};
    // Equal one-second gaps have no spread, so the coefficient of variation is 0.
    EXPECT_EQ(op::calculate_interval_cv_market(times, 10.0), 0.0);
    // Five trades on a rising line: cells 2, 3, 4, 5, 5, 5, 5 for levels 2 to 8.
    std::vector<op::ParsedTrade> line;
    for (int i = 0; i < 5; ++i) line.push_back({double(i), 10.0 + i, 1.0, 1.0, 0, 0, 66});
    const auto s = op::SortedTrades::from_records(line);
    std::vector<double> xs, ys;
    const int counts[] = {2, 3, 4, 5, 5, 5, 5};
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int a = 2; a <= 8; ++a) {
        // x is log(a), written as the log of one over the box size 1/a, and y is the log of the
        // occupied cell count; the expected value is the least-squares slope over the seven
        // levels.
        const double x = std::log(1.0 / (1.0 / a)), y = std::log(double(counts[a - 2]));
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    EXPECT_DOUBLE_EQ(op::calculate_fractal_dimension_market(s, 100.0), (7 * sxy - sx * sy) / (7 * sxx - sx * sx));
    // Three trades before t whose prices and volumes never fall: symbols 3, 3 parse as "3", "3"+end.
    EXPECT_DOUBLE_EQ(op::calculate_lz_complexity_market(s, 2.5), 2.0 / 2.0);
}
