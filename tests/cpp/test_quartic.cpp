// The closed-form quartic solver against quartics built from known roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/number_text.hpp"
#include "common/quartic.hpp"

namespace {

// Coefficients of k · (x - r0)(x - r1)(x² + b x + c), leading first.
std::vector<double> expand(double k, double r0, double r1, double b, double c) {
    const double q1 = -(r0 + r1), q0 = r0 * r1;  // x² + q1 x + q0
    return {k, k * (q1 + b), k * (q0 + q1 * b + c), k * (q0 * b + q1 * c), k * q0 * c};
}

std::vector<double> sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Quartic, FourRealRootsAtEveryScale) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        const double scale = std::pow(10.0, std::floor(u(gen) * 8));
        std::vector<double> r = {u(gen) * scale, u(gen) * scale, u(gen) * scale, u(gen) * scale};
        const double b = -(r[2] + r[3]), c = r[2] * r[3];
        const auto co = expand(std::pow(10.0, u(gen) * 20), r[0], r[1], b, c);
        const auto got = sorted(qv::real_quartic_roots(co[0], co[1], co[2], co[3], co[4]));
        const auto want = sorted(r);
        ASSERT_EQ(got.size(), 4u) << trial;
        // well separated roots come back to near full precision
        double sep = INFINITY;
        for (int i = 0; i < 3; ++i) sep = std::min(sep, want[i + 1] - want[i]);
        if (sep < 1e-3 * scale) continue;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-7 * scale) << trial;
    }
}

TEST(Quartic, TwoRealRootsAndAComplexPair) {
    const auto co = expand(3.0, -2.0, 5.0, 1.0, 4.0);   // x² + x + 4 has no real root
    const auto got = sorted(qv::real_quartic_roots(co[0], co[1], co[2], co[3], co[4]));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0], -2.0, 1e-12);
    EXPECT_NEAR(got[1], 5.0, 1e-12);
}

TEST(Quartic, NoRealRoot) {
    EXPECT_TRUE(qv::real_quartic_roots(1, 0, 2, 0, 5).empty());      // biquadratic, z² + 2z + 5
    // (x² + 1)(x² + 2x + 5), not biquadratic
    EXPECT_TRUE(qv::real_quartic_roots(1, 2, 6, 2, 5).empty());
}

TEST(Quartic, Biquadratic) {
    // (x² - 4)(x² - 9) = x⁴ - 13x² + 36
    EXPECT_EQ(sorted(qv::real_quartic_roots(1, 0, -13, 0, 36)), (std::vector<double>{-3, -2, 2, 3}));
    // x⁴ - x² = x²(x² - 1): a double root at zero
    EXPECT_EQ(sorted(qv::real_quartic_roots(1, 0, -1, 0, 0)), (std::vector<double>{-1, -0.0, 0, 1}));
}

TEST(Quartic, DegenerateCoefficients) {
    EXPECT_TRUE(qv::real_quartic_roots(0, 1, 1, 1, 1).empty());
    EXPECT_TRUE(qv::real_quartic_roots(NAN, 1, 1, 1, 1).empty());
    EXPECT_TRUE(qv::real_quartic_roots(1, INFINITY, 1, 1, 1).empty());
}

TEST(NumberText, ExponentAndFixedForms) {
    EXPECT_EQ(qv::exp_text(100.0, 2), "1.00e2");
    EXPECT_EQ(qv::exp_text(0.00001, 2), "1.00e-5");
    EXPECT_EQ(qv::exp_text(0.0, 2), "0.00e0");
    EXPECT_EQ(qv::exp_text(-2.5e-12, 2), "-2.50e-12");
    EXPECT_EQ(qv::exp_text(NAN, 2), "NaN");
    EXPECT_EQ(qv::exp_text(-INFINITY, 2), "-inf");
    EXPECT_EQ(qv::fixed_text(0.1125, 3), "0.113");
    EXPECT_EQ(qv::fixed_text(static_cast<float>(0.1125), 3), "0.112");
}

}  // namespace
