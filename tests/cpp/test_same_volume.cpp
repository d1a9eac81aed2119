// Runs of equal volume, volume buckets and the level sizes shared by the same-volume statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "order_price_statistics.hpp"
#include "order_price_statistics_bucketed.hpp"

namespace ops = qv::order_price_statistics;
namespace opb = qv::order_price_statistics_bucketed;
using qv::same_volume::VolumeRange;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN volumes are compared with isnan, since NaN never equals NaN; start and end are checked
// exactly.
void expect_runs(const std::vector<VolumeRange>& got, const std::vector<VolumeRange>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i].volume))
            EXPECT_TRUE(std::isnan(got[i].volume)) << i;
        else
            EXPECT_EQ(got[i].volume, want[i].volume) << i;
        EXPECT_EQ(got[i].start, want[i].start) << i;
        EXPECT_EQ(got[i].end, want[i].end) << i;
    }
}

// On an error the failed EXPECT records it and the helper returns an empty vector.
std::vector<double> buckets(std::vector<double> v, uint64_t nb)
{
    auto r = opb::create_volume_buckets(v, nb);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<double>{};
}

}  // namespace

TEST(SameVolumeRuns, EqualConsecutiveValuesShareARunAndEachNaNStandsAlone)
{
    // Runs are half-open ranges [start, end). Each NaN forms its own run because NaN is never
    // equal to the value before it.
    expect_runs(ops::find_trade_volume_ranges(std::vector<double>{5, 5, kNaN, kNaN, 5}),
                {{5, 0, 2}, {kNaN, 2, 3}, {kNaN, 3, 4}, {5, 4, 5}});
    // -0.0 equals 0.0, so both fall in one run, which keeps the first value, -0.0.
    expect_runs(ops::find_trade_volume_ranges(std::vector<double>{-0.0, 0.0, 1}), {{-0.0, 0, 2}, {1, 2, 3}});
    EXPECT_TRUE(ops::find_trade_volume_ranges(std::vector<double>{}).empty());
}

TEST(SameVolumeLevels, SizesFollowTheCeilingRule)
{
    const std::vector<std::size_t> m10 = {1, 1, 1, 1, 1, 1, 2, 3, 4, 5};
    const std::vector<std::size_t> m100 = {1, 2, 3, 4, 5, 10, 20, 30, 40, 50};
    // With 10 rows the smaller fractions all round up to 1, so the first six levels hold one row
    // each; 0 rows always gives 0.
    for (std::size_t j = 0; j < ops::kLevels; ++j) {
        EXPECT_EQ(qv::same_volume::level_size(10, ops::kLevelFractions[j]), m10[j]);
        EXPECT_EQ(qv::same_volume::level_size(100, ops::kLevelFractions[j]), m100[j]);
        EXPECT_EQ(qv::same_volume::level_size(0, ops::kLevelFractions[j]), 0u);
    }
}

TEST(VolumeBuckets, CentresOfEqualWidthBuckets)
{
    const std::vector<double> v = {100, 200, 300, 400, 1000};
    EXPECT_EQ(buckets(v, 5), v);  // five distinct volumes are not more than five buckets
    // Four buckets span 100 to 1000 with width 225, so the edges are 325, 550 and 775. 100, 200
    // and 300 map to the centre 212.5, 400 to 437.5 and 1000 to 887.5.
    EXPECT_EQ(buckets(v, 4), (std::vector<double>{212.5, 212.5, 212.5, 437.5, 887.5}));
    // Two buckets of width 450 have centres 325 and 775; 400 lies below the edge at 550.
    EXPECT_EQ(buckets(v, 2), (std::vector<double>{325, 325, 325, 325, 775}));
    // The range 100 to 500 is split into thirds of about 133.33, with centres near 166.67, 300 and
    // 433.33.
    const auto thirds = buckets({100, 100, 200, 300, 300, 500}, 3);
    EXPECT_EQ(thirds, (std::vector<double>{166.66666666666669, 166.66666666666669, 166.66666666666669, 300.0, 300.0,
                                           433.33333333333337}));
    // With edges near 0.3 and 0.5, 0.2 maps to the first centre, 0.2, and 0.3 to the second, 0.4.
    EXPECT_EQ(buckets({0.1, 0.2, 0.3, 0.7}, 3), (std::vector<double>{0.2, 0.2, 0.4, 0.6}));
    EXPECT_EQ(buckets({1, 3}, 1), (std::vector<double>{2, 2}));
    // With zero buckets, distinct volumes map to infinity, while all-equal or single volumes come
    // back unchanged.
    EXPECT_EQ(buckets({1, 3}, 0), (std::vector<double>{kInf, kInf}));
    EXPECT_EQ(buckets({7, 7, 7}, 0), (std::vector<double>{7, 7, 7}));
    EXPECT_EQ(buckets({42}, 0), (std::vector<double>{42}));
    EXPECT_TRUE(buckets({}, 3).empty());
}

TEST(VolumeBuckets, NaNVolumeIsAValueErrorOnlyWhenVolumesAreOrdered)
{
    auto bad = opb::create_volume_buckets(std::vector<double>{1, kNaN}, 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, qv::ErrorKind::Value);
    EXPECT_EQ(bad.error().message, std::string(qv::same_volume::kNanSortKey) + ": volume");
    // A single NaN needs no ordering, so it passes through instead of failing.
    auto one = opb::create_volume_buckets(std::vector<double>{kNaN}, 3);
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(std::isnan((*one)[0]));
}

TEST(VolumeBuckets, RunsCompareWithTheRunsFirstValue)
{
    expect_runs(opb::find_bucketed_volume_ranges(std::vector<double>{1, 1, 2, 2, 2, 3}),
                {{1, 0, 2}, {2, 2, 5}, {3, 5, 6}});
    // Equal values that are not adjacent do not merge into one run.
    expect_runs(opb::find_bucketed_volume_ranges(std::vector<double>{1, 2, 1}), {{1, 0, 1}, {2, 1, 2}, {1, 2, 3}});
    // Membership is decided against the run's first value, 0.0: 1e-16 joins the run and 3e-16 does
    // not.
    expect_runs(opb::find_bucketed_volume_ranges(std::vector<double>{0.0, 1e-16, 3e-16}), {{0.0, 0, 2}, {3e-16, 2, 3}});
    expect_runs(opb::find_bucketed_volume_ranges(std::vector<double>{kInf, kInf}), {{kInf, 0, 2}});
    EXPECT_TRUE(opb::find_bucketed_volume_ranges(std::vector<double>{}).empty());
}
