/*
 * Tests the large-order event code from three headers: the time-shape features of the trades
 * inside one event, the per-price moving-average cache of book volumes, the integer price keys,
 * and the event detectors. Two small helpers build trades from given times and volumes and an
 * index list over all of them. Each test feeds hand-made trades or snapshots and checks exact
 * values worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "allo_microstructure.hpp"
#include "allo_microstructure_v2.hpp"
#include "allo_microstructure_v3.hpp"

namespace am = qv::allo_microstructure;

namespace {

// Builds one trade per time with the matching volume, a fixed 10.0 in the second field, ten times
// the volume in the fourth and 83 in the last; vols is indexed by the length of times, so both
// lists must have the same length.
std::vector<am::ALATrade> trades_at(std::vector<int64_t> times, std::vector<double> vols) {
    std::vector<am::ALATrade> t;
    for (size_t i = 0; i < times.size(); ++i) t.push_back({times[i], 10.0, vols[i], 10.0 * vols[i], 83});
    return t;
}

// Returns the indices 0 to n-1, so a call selects every trade the test built.
std::vector<size_t> all(size_t n) {
    std::vector<size_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    return idx;
}

}  // namespace

TEST(AlaMorphology, ShapesOfTheTradesWithinAnEvent)
{
    // Times 0, 0, 9 ns after t0: mu 3, m2 18, m3 54, skewness 54 / 18^1.5.
    auto t = trades_at({100, 100, 109}, {1, 2, 3});
    // The event window runs from 100 to 200, so each position is a fraction of its 100 ns length.
    auto r = am::compute_temporal_morphology(t, all(3), 100, 200);
    EXPECT_NEAR(r[0], 0.7071, 1e-4);
    EXPECT_DOUBLE_EQ(r[0], 54.0 / std::pow(18.0, 1.5));
    EXPECT_DOUBLE_EQ(r[1], 0.09);  // the largest trade (volume 3) at 9 of 100 ns
    EXPECT_DOUBLE_EQ(r[2], 1.0);   // growing sizes

    // One trade half-way: (0, 0.5, 0, 0); an empty list or t1 = t0 gives zeros.
    auto one = trades_at({150}, {5});
    auto r1 = am::compute_temporal_morphology(one, all(1), 100, 200);
    EXPECT_EQ(r1, (std::array<double, 4>{0, 0.5, 0, 0}));
    EXPECT_EQ(am::compute_temporal_morphology(one, all(1), 100, 100), (std::array<double, 4>{0, 0, 0, 0}));
    EXPECT_EQ(am::compute_temporal_morphology(one, {}, 100, 200), (std::array<double, 4>{0, 0, 0, 0}));

    // Gaps 1, 1, 1, 2 ns: bins 0, 0, 0, 9.
    auto g = trades_at({0, 1, 2, 3, 5}, {3, 2, 1, 1, 1});
    auto rg = am::compute_temporal_morphology(g, all(5), 0, 10);
    // Only the last gap differs, so three of the four gaps share bin 0 and one falls in bin 9; the
    // entropy uses probabilities 0.75 and 0.25 with natural logarithms.
    EXPECT_NEAR(rg[3], -(0.75 * std::log(0.75) + 0.25 * std::log(0.25)), 1e-12);
    EXPECT_DOUBLE_EQ(rg[1], 0.0);  // the first trade is the largest
    // Volumes 3, 2, 1, 1, 1 fall over time, so the size trend is negative.
    EXPECT_LT(rg[2], 0.0);

    // Two equal largest trades: the earlier one counts.
    auto eq = trades_at({120, 160}, {4, 4});
    // With the tie, the earlier trade at 120 gives (120 - 100) / 100 = 0.2, not 0.6 from the one
    // at 160.
    EXPECT_DOUBLE_EQ(am::compute_temporal_morphology(eq, all(2), 100, 200)[1], 0.2);
}

TEST(AlaCache, MeanVolumeOfAPriceOverTheWindowBeforeASnapshot)
{
    // Price 10.0 on the bid side in snapshots 3, 5 and 9 with volumes 100, 200 and 600.
    std::vector<am::ALASnapshot> snaps(12);
    for (size_t i = 0; i < snaps.size(); ++i) {
        for (size_t l = 0; l < 10; ++l) {
            snaps[i].bid[l] = {9.0 - 0.01 * static_cast<double>(l), 1.0};
            snaps[i].ask[l] = {10.0, 0.0};  // on the ask side with no volume: never in its cache
        }
        snaps[i].time = static_cast<int64_t>(i);
    }
    snaps[3].bid[2] = {10.0, 100};
    snaps[5].bid[0] = {10.0, 200};
    snaps[9].bid[7] = {10.0, 600};
    // Both caches are queried with the same integer key that the v2 helper makes from the price.
    const int64_t key = qv::allo_microstructure_v2::price_key(10.0);
    // Window 6 covers the six snapshots before the queried index, not the index itself; the mean
    // is taken over the snapshots where the price appears, not over the window length.
    qv::allo_microstructure_v3::PriceMovingAvgCache bid(snaps, true, 6), ask(snaps, false, 6);
    // Index 10 looks at snapshots 4 to 9, and the price appears in 5 and 9: (200 + 600) / 2 = 400.
    EXPECT_EQ(bid.get_avg(key, 10), 400.0);
    // Index 9 looks at snapshots 3 to 8: (100 + 200) / 2 = 150, with snapshot 9 left out.
    EXPECT_EQ(bid.get_avg(key, 9), 150.0);
    EXPECT_EQ(bid.get_avg(key, 3), 0.0);   // never before snapshot 3
    EXPECT_EQ(ask.get_avg(key, 10), 0.0);  // another side
    qv::allo_microstructure_v3::PriceMovingAvgCache none(snaps, true, 0);
    EXPECT_EQ(none.get_avg(key, 10), 0.0);  // an empty window
}

TEST(AlaPriceKey, RoundsHalvesAwayAndClamps)
{
    using qv::allo_microstructure_v2::price_key;
    // Keys are prices times 10 000, rounded: 10.00004 gives 100000.4, which rounds to 100000;
    // -0.00005 gives -0.5, which rounds away from zero to -1.
    EXPECT_EQ(price_key(10.00004), 100000);
    EXPECT_EQ(price_key(-0.00005), -1);
    // NaN maps to 0, and values beyond the int64 range clamp to its ends.
    EXPECT_EQ(price_key(NAN), 0);
    EXPECT_EQ(price_key(1e300), INT64_MAX);
    EXPECT_EQ(price_key(-1e300), INT64_MIN);
}

TEST(AlaDetection, SingleCombinationEqualsItsLabelledRun)
{
    // Bid volumes cycle through 10 to 14 across levels and snapshots while ask volumes stay at 12,
    // which gives a steady baseline.
    std::vector<am::ALASnapshot> snaps(40);
    for (size_t i = 0; i < snaps.size(); ++i) {
        for (size_t l = 0; l < 10; ++l) {
            snaps[i].bid[l] = {10.0 - 0.01 * static_cast<double>(l), 10.0 + static_cast<double>((i * 7 + l) % 5)};
            snaps[i].ask[l] = {10.01 + 0.01 * static_cast<double>(l), 12.0};
        }
        snaps[i].time = static_cast<int64_t>(i) * 1'000'000'000;
    }
    // Bid level 3 jumps to 400 for snapshots 12 to 19, the first planted event.
    for (size_t i = 12; i < 20; ++i) snaps[i].bid[3].volume = 400;
    // Ask level 1 jumps to 900 for snapshots 25 to 29, the second planted event.
    for (size_t i = 25; i < 30; ++i) snaps[i].ask[1].volume = 900;
    // The labelled run covers every mode and side in one call, and each event carries its
    // mode_index and side_index into kAllModes and kAllSides.
    auto labelled = am::detect_labeled_ala_events(snaps, am::kAllModes, am::kAllSides, 5, 2.0, 5.0, 0.5);
    // Each of the 3 by 3 combinations, run alone, must give the same events in the same order as
    // its slice of the labelled run.
    for (size_t mi = 0; mi < 3; ++mi)
        for (size_t si = 0; si < 3; ++si) {
            auto single = am::detect_ala_events(snaps, am::kAllModes[mi], am::kAllSides[si], 5, 2.0, 5.0, 0.5);
            std::vector<am::ALAEvent> mine;
            for (auto& e : labelled)
                if (e.mode_index == mi && e.side_index == si) mine.push_back(e.event);
            ASSERT_EQ(single.size(), mine.size());
            for (size_t k = 0; k < mine.size(); ++k) {
                EXPECT_EQ(single[k].start_index, mine[k].start_index);
                EXPECT_EQ(single[k].end_index, mine[k].end_index);
                EXPECT_EQ(single[k].is_bid, mine[k].is_bid);
            }
        }
    // With both filters set to both, exactly the two planted runs are found.
    auto both = am::detect_ala_events(snaps, "both", "both", 5, 2.0, 5.0, 0.5);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].start_index, 12u);
    EXPECT_EQ(both[0].end_index, 20u);  // decayed in snapshot 20
    EXPECT_EQ(both[0].level, 3u);
    EXPECT_FALSE(both[1].is_bid);
    // Unknown side filter: nothing; unknown mode: as "both".
    EXPECT_TRUE(am::detect_ala_events(snaps, "both", "tris", 5, 2.0, 5.0, 0.5).empty());
    EXPECT_EQ(am::detect_ala_events(snaps, "tris", "both", 5, 2.0, 5.0, 0.5).size(), 2u);
    // window_size 2^64 - 1: no snapshot can be scanned.
    EXPECT_TRUE(am::detect_ala_events(snaps, "both", "both", UINT64_MAX, 2.0, 5.0, 0.5).empty());
    EXPECT_TRUE(qv::allo_microstructure_v3::detect_ala_events_v3(snaps, am::kAllModes, am::kAllSides, UINT64_MAX,
                                                                 2.0, 5.0, 0.5)
                    .empty());
}

TEST(AlaCache, AnInfiniteVolumeReachesOnlyTheWindowsHoldingIt)
{
    std::vector<am::ALASnapshot> snaps(20);
    for (size_t i = 0; i < snaps.size(); ++i) {
        for (size_t l = 0; l < 10; ++l) {
            snaps[i].bid[l] = {9.0 - 0.01 * static_cast<double>(l), 1.0};
            snaps[i].ask[l] = {11.0, 1.0};
        }
        snaps[i].bid[0] = {10.0, 100.0};
        snaps[i].time = static_cast<int64_t>(i);
    }
    snaps[2].bid[0].volume = INFINITY;
    const int64_t key = qv::allo_microstructure_v2::price_key(10.0);
    // Window 4 makes each average cover four snapshots, so the infinite volume in snapshot 2
    // reaches only the queries at indices 3 to 6.
    qv::allo_microstructure_v3::PriceMovingAvgCache bid(snaps, true, 4);
    EXPECT_EQ(bid.get_avg(key, 5), INFINITY);  // snapshots 1-4 hold it
    EXPECT_EQ(bid.get_avg(key, 10), 100.0);    // snapshots 6-9 do not (a running difference would give NaN)
}
