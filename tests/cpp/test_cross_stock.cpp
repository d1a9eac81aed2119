/*
 * Unit tests for the cross-stock regression helpers. They cover building lagged designs, the
 * guarded least-squares fit with an intercept, plain and weighted medians and moments, and
 * per-stock records that rebuild residual sums of squares for any coefficient vector without the
 * original rows.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cross_stock_regression.hpp"
#include "cross_stock_regression_fast.hpp"

namespace cs = qv::cross_stock;

TEST(CrossStock, LaggedDesignsAndSafeLeastSquares)
{
    const double x[] = {1, 2, 3, 4, 5};
    // With lag 2 over five values the design has three rows, each holding a value and then the one
    // before it: (2,1), (3,2), (4,3). No row starts at the last value 5.
    EXPECT_EQ(cs::build_lagged_design({x, 5, 1}, 2), (std::vector<double>{2, 1, 3, 2, 4, 3}));
    // p regressors need p + 3 usable rows
    const double X[] = {1, 2, 3, 4, 5, 6, 7, 8}, y[] = {1, 3, 2, 5, 4, 7, 6, 9};
    // Two rows with no regressors is below the 0 + 3 minimum, so the fit comes back as NaN.
    EXPECT_TRUE(std::isnan(cs::ols_with_intercept_safe(X, 2, 0, y).first[0]));
    auto two = cs::ols_with_intercept_safe(X, 4, 1, y);   // 4 rows < 1 + 3? no: 4 = p + 3
    EXPECT_TRUE(std::isfinite(two.first[1]));
    // Three rows for one regressor falls one short of 1 + 3, so the slope is NaN.
    EXPECT_TRUE(std::isnan(cs::ols_with_intercept_safe(X, 3, 1, y).first[1]));
    // intercept only: the mean shrunk by the ridge
    auto c = cs::ols_with_intercept_safe(X, 4, 0, y);
    // The first four y values sum to 11. Their mean 2.75 is divided by (1 + 1e-8), which shows the
    // ridge scales the intercept-only normal equation.
    EXPECT_NEAR(c.first[0], (1 + 3 + 2 + 5) / (4 * (1 + 1e-8)), 1e-12);
    // identical regressor columns still give finite coefficients
    const double Xd[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6};
    // Six rows and two regressors meet the 2 + 3 minimum, and the ridge keeps the singular system
    // solvable.
    auto d = cs::ols_with_intercept_safe(Xd, 6, 2, y);
    EXPECT_TRUE(std::isfinite(d.first[1]) && std::isfinite(d.first[2]));
}

TEST(CrossStock, MediansAndMoments)
{
    // The weights 1, 1 and 2 total 4. The cumulative weight reaches half of that (2) at value 2.
    EXPECT_EQ(cs::weighted_median({{1, 1}, {2, 1}, {3, 2}}), 2.0);
    // Plain median needs at least two values; weighted_median below accepts one.
    EXPECT_TRUE(std::isnan(cs::median({4.0})));
    // With an even count the median is the mean of the two middle values.
    EXPECT_EQ(cs::median({1.0, 3.0}), 2.0);
    EXPECT_EQ(cs::weighted_median({{5, 1}}), 5.0);
    auto m = cs::weighted_moments({{2, 1}, {2, 1}, {2, 1}});
    EXPECT_EQ(m.mean, 2.0);
    EXPECT_EQ(m.sd, 0.0);
    // Zero spread makes skewness undefined, not zero.
    EXPECT_TRUE(std::isnan(m.skew));
}

TEST(CrossStock, RecordsReproduceDirectResidualSums)
{
    // Five rows of two regressors, stored row-major.
    const double X[] = {1, 0.5, 2, 1.5, 3, 0.2, 4, 2.5, 5, 1.0};
    const double y[] = {2, 3, 5, 4, 7};
    cs::StockPrecomputed r(2);
    // compute_from condenses X and y into the record so later residual sums need only a beta.
    r.compute_from(X, 5, 2, y);
    const double beta[] = {0.3, 1.1, -0.4};
    double direct = 0;
    for (int k = 0; k < 5; ++k) {
        const double e = y[k] - (0.3 + 1.1 * X[2 * k] - 0.4 * X[2 * k + 1]);
        direct += e * e;
    }
    // The record must match the residual sum over the rows to 1e-12 for an arbitrary beta that
    // includes the intercept.
    EXPECT_NEAR(r.compute_ss_res(beta), direct, 1e-12);
    const double bad[] = {0.3, NAN, 0};
    // A NaN coefficient propagates instead of being skipped.
    EXPECT_TRUE(std::isnan(r.compute_ss_res(bad)));
    cs::StockPrecomputed small(1);
    small.compute_from(X, 2, 2, y);
    // With only two rows the record reports a total sum of squares of 0.
    EXPECT_EQ(small.ss_tot, 0.0);
}
