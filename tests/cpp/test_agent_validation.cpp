// Native helpers of the agent validation extra block that no Python function returns directly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "agent_validation/factors_extra.hpp"

namespace fx = qv::agent_validation::factors_extra;
using qv::agent_validation::Series;

TEST(AgentValidationExtra, EventSyncExpectedCountIsDimensionless)
{
    // Five events 10 s apart in both lists: all coincide; tau = 5 s, span 40 s,
    // expected = 2 * 5e9 * 5 * 5 / 4e10 = 6.25, so z = (5 - 6.25) / 2.5.
    std::vector<int64_t> t;
    for (int k = 0; k < 5; ++k) t.push_back(int64_t{10'000'000'000} * k);
    EXPECT_NEAR(fx::event_sync_q(t, t), -0.5, 1e-12);
    // A fill at the same nanosecond twice: gap 0 gives tau of 1 ms.
    std::vector<int64_t> first = {0, 0, 5'000'000'000, 6'000'000'000, 9'000'000'000};
    std::vector<int64_t> second = {500'000, 5'000'000'000, 7'000'000'000, 8'000'000'000, 9'002'000'000};
    // 0 and 0 are within 1 ms of 500 us; 5 s equal; 6 s and 9 s too far: c = 3.
    const double expected = 2.0 * 1e6 * 5 * (5.0 / (9'002'000'000 - 500'000));
    EXPECT_NEAR(fx::event_sync_q(first, second), (3 - expected) / 1.0, 1e-12);
}

TEST(AgentValidationExtra, LempelZivPhraseCounts)
{
    EXPECT_EQ(fx::lz_phrase_count({1, 1, 1, 1}), 2u);
    EXPECT_EQ(fx::lz_phrase_count({1, 0, 1, 0}), 3u);
    EXPECT_EQ(fx::lz_phrase_count({0, 0, 0, 1}), 3u);
    EXPECT_EQ(fx::lz_phrase_count({}), 0u);
}

TEST(AgentValidationExtra, HurstAndPermutationEntropyEdges)
{
    EXPECT_EQ(fx::hurst_rs(std::vector<double>(21, 1.0)), 0.5);  // only sizes 4 and 7 fit
    std::vector<double> rising(50);
    for (size_t k = 0; k < rising.size(); ++k) rising[k] = static_cast<double>(k);
    EXPECT_EQ(fx::permutation_entropy3(rising), 0.0);
    const double h = fx::hurst_rs(rising);
    EXPECT_GE(h, 0.0);
    EXPECT_LE(h, 1.0);
    // Six distinct patterns equally often: entropy 1.
    std::vector<double> all = {0, 1, 2, 0, 2, 1, 1, 0, 2};
    EXPECT_GT(fx::permutation_entropy3(all), 0.5);
}

TEST(AgentValidationExtra, TransferEntropyNeedsTwentyPoints)
{
    std::vector<double> x(19, 1.0), y(19, -1.0);
    EXPECT_EQ(fx::transfer_entropy_dir(x, y), 0.0);
    // The target copies the source one step later: information flows from source to target only.
    std::vector<double> src, dst(1, 0.0);
    uint32_t state = 12345;
    for (int k = 0; k < 400; ++k) {
        state = state * 1664525u + 1013904223u;
        src.push_back(static_cast<double>(state >> 30 & 3u) - 1.0);  // -1, 0, 1 (and 2, read as +1)
    }
    for (int k = 1; k < 400; ++k) dst.push_back(src[k - 1]);
    const double forward = fx::transfer_entropy_dir(src, dst), backward = fx::transfer_entropy_dir(dst, src);
    EXPECT_GT(forward, 0.5);
    EXPECT_LT(backward, forward / 4);
}

namespace {

// The market-state series of a tape without order-book snapshots: every row points at snapshot 0 of an empty
// book, and the order ids are all 0.
fx::MarketState state_without_book(const std::vector<int64_t>& ts, const std::vector<double>& p,
                                   const std::vector<double>& v, const std::vector<int32_t>& f)
{
    const std::vector<int64_t> snap(ts.size(), 0), ids(ts.size(), 0);
    const std::vector<double> empty;
    fx::ExtraInputs in;
    in.ts = {ts, "ts"};
    in.prices = {p, "p"};
    in.volumes = {v, "v"};
    in.flags = {f, "f"};
    in.imbalance = {empty, "imbalance"};
    in.snapshot_index = {snap, "snap"};
    in.bid_ids = {ids, "bid"};
    in.ask_ids = {ids, "ask"};
    return fx::compute_market_state_series(in);
}

}  // namespace

TEST(AgentValidationExtra, BuyingShareDividesByTheWindowRows)
{
    // Two active buys in one second with no earlier trade in that second: the share is 2 of 2 rows.
    std::vector<int64_t> ts = {0, 5'000'000'000, 5'100'000'000, 9'000'000'000};
    std::vector<double> p = {10, 10, 10, 10}, v = {1, 1, 1, 1};
    std::vector<int32_t> f = {83, 66, 66, 83};
    const auto s = state_without_book(ts, p, v, f);
    EXPECT_EQ(s[5][0], 0.5);  // a row alone in its second
    EXPECT_EQ(s[5][1], 0.5);
    EXPECT_EQ(s[5][2], 1.0);  // never above 1
    EXPECT_EQ(s[3][0], 0.5);  // all prices equal
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s[0][i], 0.0);
        EXPECT_EQ(s[4][i], 1.0);
        EXPECT_EQ(s[9][i], 0.0);  // no snapshot: order-book series stay 0
    }
}

TEST(AgentValidationExtra, RollingSumsRecoverAfterNaN)
{
    // A NaN volume leaves the 300 s window after five minutes; the volume-weighted distance recovers.
    std::vector<int64_t> ts;
    std::vector<double> p, v;
    for (int k = 0; k < 40; ++k) {
        ts.push_back(int64_t{30'000'000'000} * k);
        p.push_back(10.0 + 0.01 * k);
        v.push_back(k == 3 ? std::nan("") : 100.0);
    }
    std::vector<int32_t> f(40, 66);
    const auto s = state_without_book(ts, p, v, f);
    EXPECT_TRUE(std::isfinite(s[2][39]));
    EXPECT_NE(s[2][39], 0.0);
}
