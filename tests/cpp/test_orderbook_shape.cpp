/*
 * Checks the rolling helpers behind the integer small-peak features and the price-cycle price grid
 * on tiny inputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "integer_small_peak_features.hpp"
#include "price_cycle_b_segments_enhanced.hpp"

namespace ip = qv::integer_small_peak;

TEST(IntegerSmallPeak, ExponentialMeanCarriesGaps)
{
    auto a = ip::ewm_mean_adjust_false({NAN, 1, 2});
    EXPECT_TRUE(std::isnan(a[0]));
    EXPECT_EQ(a[1], 1.0);
    EXPECT_DOUBLE_EQ(a[2], 1.2);
    auto b = ip::ewm_mean_adjust_false({1, NAN, 2});
    EXPECT_EQ(b[1], 1.0);
    // 0.8 × 1 + 0.2 × 2 = 1.2 gives alpha 0.2. Across the gap the old weight decays to 0.64,
    // giving (0.64 + 0.4) / 0.84, and an infinity is skipped like NaN.
    EXPECT_DOUBLE_EQ(b[2], 1 + 0.2 / (0.64 + 0.2));
    EXPECT_EQ(ip::ewm_mean_adjust_false({1, INFINITY, 2})[2], b[2]);
    auto f = ip::future_extreme({3, 1, 2, 5}, 2, true);
    EXPECT_EQ(f[0], 1.0);
    EXPECT_EQ(f[2], 5.0);
    EXPECT_TRUE(std::isnan(f[3]));
    auto c = ip::centered_rolling_extreme({1, 2, 3, 4, 5, 6}, false);
    EXPECT_TRUE(std::isnan(c[1]) && std::isnan(c[4]));
    EXPECT_EQ(c[2], 5.0);
}

TEST(PriceCycle, TradePriceGridRoundsSortsAndThins)
{
    const double p[] = {10.004, 10.0, 9.996, 10.02};
    // Rounding to 0.01 merges the first three prices at 10.00, leaving two sorted values.
    auto g = qv::price_cycle::build_price_grid({p, 4, 1}, 0.01);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_DOUBLE_EQ(g[0], 10.0);
    EXPECT_DOUBLE_EQ(g[1], 10.02);
}
