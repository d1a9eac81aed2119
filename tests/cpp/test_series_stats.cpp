// Native pieces of the series statistics that no Python function reaches directly.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "statistics/hmm_trend_prediction.hpp"
#include "statistics/rolling_window_core_feature.hpp"
#include "statistics/statistics.hpp"

namespace st = qv::statistics;
namespace cf = qv::statistics::core_feature;

TEST(LinearRegression, DegenerateInputs)
{
    // Expects slope and r2 both 0 when there is one point or none, so no fit is attempted.
    EXPECT_EQ(st::linear_regression({1.0}, {2.0}), std::make_pair(0.0, 0.0));
    EXPECT_EQ(st::linear_regression({}, {}), std::make_pair(0.0, 0.0));
    // flat y: SS_tot is 0, so r2 is 0 rather than 0/0
    const auto [slope, r2] = st::linear_regression({0.0, 1.0, 2.0}, {4.0, 4.0, 4.0});
    EXPECT_EQ(slope, 0.0);
    EXPECT_EQ(r2, 0.0);
    // no y at all: the slope of an empty sum and r2 0
    EXPECT_EQ(st::linear_regression({0.0, 1.0}, {}).second, 0.0);
}

TEST(LinearRegression, ExactLine)
{
    // The points lie on y = 2x + 1, so the slope is 2 and the line explains all of the variance.
    const auto [slope, r2] = st::linear_regression({0.0, 1.0, 2.0, 3.0}, {1.0, 3.0, 5.0, 7.0});
    EXPECT_DOUBLE_EQ(slope, 2.0);
    EXPECT_DOUBLE_EQ(r2, 1.0);
}

TEST(SolveLinearSystem3, SolvesWithoutPivoting)
{
    // A = [[4, 3, 2], [2, 5, 1], [1, 2, 6]], x = [1, -2, 3]
    const std::vector<double> a = {4, 3, 2, 2, 5, 1, 1, 2, 6};
    // Each entry of b is a row of A dotted with x: 4·1 + 3·(−2) + 2·3 = 4, 2·1 + 5·(−2) + 1·3 =
    // −5, 1·1 + 2·(−2) + 6·3 = 15.
    const std::vector<double> b = {4 - 6 + 6, 2 - 10 + 3, 1 - 4 + 18};
    const auto x = st::solve_linear_system3(a, b);
    ASSERT_EQ(x.size(), 3u);
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_NEAR(x[1], -2.0, 1e-12);
    EXPECT_NEAR(x[2], 3.0, 1e-12);
}

TEST(SolveLinearSystem3, ZeroPivotPropagatesNonFinite)
{
    // The leading pivot is zero although the system is solvable with a row exchange.
    const auto x = st::solve_linear_system3({0, 1, 1, 0}, {1, 1});
    // The test requires only that at least one component is not finite, not a particular NaN or
    // infinity.
    EXPECT_FALSE(std::isfinite(x[0]) && std::isfinite(x[1]));
    // Empty input gives an empty solution instead of failing.
    EXPECT_TRUE(st::solve_linear_system3({}, {}).empty());
}

TEST(CoreFeatureSums, BlocksOfFourMatchPlainOrderBelowEightOffsets)
{
    std::mt19937_64 gen(7);
    std::normal_distribution<double> d;
    std::vector<double> t(16), o(16);
    for (auto& v : t) v = d(gen) * 1e3;
    for (auto& v : o) v = d(gen) * 1e-3;
    // EXPECT_EQ rather than a tolerance: for every length u from 2 to 7 the blocked and plain sums
    // must agree bit for bit, with t near 1e3 and o near 1e-3.
    for (std::size_t u = 2; u < 8; ++u) {
        const auto a = cf::pair_sums(t.data(), o.data(), u, cf::kNoSkip);
        const auto b = cf::pair_sums_blocked4(t.data(), o.data(), u);
        EXPECT_EQ(a.c, b.c);
        EXPECT_EQ(a.st, b.st);
        EXPECT_EQ(a.soo, b.soo);
        EXPECT_EQ(a.sto, b.sto);
    }
    t[2] = NAN;
    // One NaN among the first 12 t values lowers the pair count from 12 to 11, so a pair with a
    // NaN is left out.
    EXPECT_EQ(cf::pair_sums_blocked4(t.data(), o.data(), 12).c, 11u);
}

TEST(CoreFeatureSums, CorrelationIsSymmetricToTheLastBit)
{
    std::mt19937_64 gen(11);
    std::normal_distribution<double> d;
    std::vector<double> t(9), o(9);
    for (auto& v : t) v = d(gen);
    for (auto& v : o) v = d(gen);
    // Swapping t and o must give the identical double, not only a close one.
    EXPECT_EQ(cf::clamped_correlation(cf::pair_sums_blocked4(t.data(), o.data(), 9)),
              cf::clamped_correlation(cf::pair_sums_blocked4(o.data(), t.data(), 9)));
    // A single pair gives NaN.
    EXPECT_TRUE(std::isnan(cf::clamped_correlation(cf::pair_sums(t.data(), o.data(), 1, cf::kNoSkip))));
}

TEST(CorrelationBlocks, ThirtyTwoPairBlocksOverLongColumns)
{
    std::vector<double> x(1000), y(1000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<double>(i % 17);
        y[i] = 2.0 * x[i] + 1.0;
    }
    const qv::View1<double> vx{x.data(), x.size(), 1}, vy{y.data(), y.size(), 1};
    // y is an exact linear function of x over 1000 rows, so the correlation is 1 up to rounding.
    EXPECT_NEAR(st::calculate_correlation_optimized(vx, vy, true), 1.0, 1e-14);
    // Zero-length views give NaN.
    EXPECT_TRUE(std::isnan(st::calculate_correlation_optimized(qv::View1<double>{x.data(), 0, 1}, qv::View1<double>{y.data(), 0, 1}, true)));
}
