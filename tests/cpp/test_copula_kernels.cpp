// Numerical kernels of the copulas and the per-thread ChaCha12 generator (no Python function reaches them).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/chacha12.hpp"
#include "copula.hpp"

namespace cop = qv::copula;

// The 1e-16 tolerances pin the approximation's offset: normal_cdf(0) = (1 + erf_approx(0)) / 2 =
// (1 + 1e-9) / 2 = 0.5000000005.
TEST(NormalKernels, PublishedValues)
{
    EXPECT_NEAR(cop::erf_approx(0.0), 1e-9, 1e-16);  // A&S 7.1.26 is 1e-9 off at 0
    EXPECT_NEAR(cop::normal_cdf(0.0), 0.5000000005, 1e-16);
    EXPECT_NEAR(cop::normal_cdf(1.96), 0.9750021048517795, 2e-7);
    // Quantiles at 0 and 1 are infinities, 0.5 maps to exactly zero, and a NaN input propagates.
    EXPECT_EQ(cop::normal_quantile(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(cop::normal_quantile(1.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(cop::normal_quantile(0.5), 0.0);
    EXPECT_NEAR(cop::normal_quantile(0.975), 1.95996399, 1e-8);
    EXPECT_NEAR(cop::normal_quantile(0.01), -2.3263478740408408, 1e-8);  // lower-tail branch
    EXPECT_NEAR(cop::normal_quantile(0.99), 2.3263478740408408, 1e-8);   // upper-tail branch
    EXPECT_TRUE(std::isnan(cop::normal_quantile(std::nan(""))));
}

TEST(GammaAndBeta, LanczosAndContinuedFraction)
{
    // ln_gamma is defined only for positive arguments; 0 and negatives give NaN. Positive values
    // are checked against std::lgamma to 1e-9.
    EXPECT_TRUE(std::isnan(cop::ln_gamma(0.0)));
    EXPECT_TRUE(std::isnan(cop::ln_gamma(-1.5)));
    for (double x : {0.5, 1.0, 2.5, 7.0, 30.0}) EXPECT_NEAR(cop::ln_gamma(x), std::lgamma(x), 1e-9) << x;
    // The endpoints must come out exactly 0 and 1, not merely close.
    EXPECT_EQ(cop::regularized_incomplete_beta(0.0, 2.0), 0.0);
    EXPECT_EQ(cop::regularized_incomplete_beta(1.0, 2.0), 1.0);
    // I_x(1/2, 1/2) = (2 / pi) asin(sqrt x), on both sides of the symmetry switch.
    for (double x : {0.1, 0.5, 0.9})
        EXPECT_NEAR(cop::regularized_incomplete_beta(x, 0.5), 2.0 / M_PI * std::asin(std::sqrt(x)), 1e-10) << x;
}

TEST(StudentT, QuantileDensityAndDistribution)
{
    EXPECT_NEAR(cop::t_quantile(0.975, 10.0), 2.2281388520, 1e-9);
    EXPECT_NEAR(cop::t_quantile(0.025, 10.0), -2.2281388520, 1e-9);
    // A p a single rounding step above 0.5 still yields exactly 0.
    EXPECT_EQ(cop::t_quantile(0.5 + 1e-16, 4.0), 0.0);
    // For extreme tail p, the result is the finite lower limit of the root search rather than
    // -infinity.
    EXPECT_NEAR(cop::t_quantile(1e-300, 5.0), -70710678.12, 0.01);  // lower search bound reached
    // Non-positive degrees of freedom give NaN in both t_quantile and t_cdf.
    EXPECT_TRUE(std::isnan(cop::t_quantile(0.9, 0.0)));
    EXPECT_TRUE(std::isnan(cop::t_quantile(0.9, -3.0)));
    EXPECT_EQ(cop::t_quantile(0.0, 5.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(cop::t_quantile(1.0, 5.0), std::numeric_limits<double>::infinity());
    // With one degree of freedom the t density at zero is 1/pi.
    EXPECT_NEAR(cop::t_pdf(0.0, 1.0), 1.0 / M_PI, 1e-9);
    EXPECT_TRUE(std::isnan(cop::t_cdf(1.0, 0.0)));
    // t_cdf undoes t_quantile: the 10-df 97.5% quantile maps back to 0.975 within 1e-9.
    EXPECT_NEAR(cop::t_cdf(2.2281388520, 10.0), 0.975, 1e-9);
    // With one degree of freedom, cdf(-1) = 1/2 - atan(1)/pi = 1/2 - 1/4 = 0.25.
    EXPECT_NEAR(cop::t_cdf(-1.0, 1.0), 0.25, 1e-12);  // Cauchy
}

TEST(CopulaKernels, IntegratedDistributionsAndDensity)
{
    // The bivariate normal orthant formula gives 1/4 + asin(0.5)/(2 pi) = 1/4 + 1/12 = 1/3. The
    // expected 0.33333334 leaves room for quadrature error.
    EXPECT_NEAR(cop::gaussian_copula_cdf(0.5, 0.5, 0.5), 0.33333334, 1e-8);
    // With rho = 0 the copula is the independence product 0.5 * 0.5.
    EXPECT_NEAR(cop::gaussian_copula_cdf(0.5, 0.5, 0.0), 0.25, 1e-8);
    EXPECT_EQ(cop::gaussian_copula_cdf(0.3, 0.7, -1.0), 0.3);
    EXPECT_EQ(cop::t_copula_cdf(0.3, 0.7, -1.0, 5.0), 0.3);
    EXPECT_NEAR(cop::t_copula_cdf(0.5, 0.5, 0.5, 5.0), 0.3333227, 1e-7);
    // First quantile below the lower integration limit: 0.
    EXPECT_EQ(cop::gaussian_copula_cdf(1e-20, 0.5, 0.3), 0.0);
    EXPECT_EQ(cop::t_copula_cdf(1e-30, 0.5, 0.3, 5.0), 0.0);
    // A NaN argument gives NaN for the Gaussian copula, and zero degrees of freedom gives NaN for
    // the t copula.
    EXPECT_TRUE(std::isnan(cop::gaussian_copula_cdf(std::nan(""), 0.5, 0.3)));
    EXPECT_TRUE(std::isnan(cop::t_copula_cdf(0.4, 0.5, 0.3, 0.0)));
    EXPECT_NEAR(cop::t_copula_pdf(0.5, 0.5, 0.5, 5.0), 1.2753, 1e-4);
    // Arguments are (u, v, rho, nu). The density is 0 when u or v sits on the boundary, when rho
    // is 1, or when an input is NaN.
    EXPECT_EQ(cop::t_copula_pdf(0.0, 0.5, 0.5, 5.0), 0.0);
    EXPECT_EQ(cop::t_copula_pdf(0.5, 1.0, 0.5, 5.0), 0.0);
    EXPECT_EQ(cop::t_copula_pdf(0.5, 0.5, 1.0, 5.0), 0.0);
    EXPECT_EQ(cop::t_copula_pdf(0.5, std::nan(""), 0.5, 5.0), 0.0);
    // Deep in the joint tail with rho near 1 the density is clipped to exactly 1000.
    EXPECT_EQ(cop::t_copula_pdf(1e-9, 1e-9, 0.9999, 3.0), 1000.0);  // capped
}

TEST(CopulaKernels, FrankInversion)
{
    // frank_tau is odd in theta: tau(-5) = -tau(5), and tau(0) = 0.
    EXPECT_NEAR(cop::frank_tau(5.0), 0.4567, 1e-4);
    EXPECT_EQ(cop::frank_tau(0.0), 0.0);
    EXPECT_NEAR(cop::frank_tau(-5.0), -0.4567, 1e-4);
    EXPECT_NEAR(cop::frank_theta_from_tau(0.5), 5.736, 1e-3);
    // frank_theta_from_tau inverts frank_tau; the round trip at -0.3 holds to 1e-7.
    EXPECT_NEAR(cop::frank_tau(cop::frank_theta_from_tau(-0.3)), -0.3, 1e-7);
    // A tau near 1 needs a very large theta, so the search must reach above 99.
    EXPECT_GT(cop::frank_theta_from_tau(0.99), 99.0);
    EXPECT_EQ(cop::frank_theta_from_tau(0.0), 0.0);
}

TEST(GammaSampler, MeanIsTwiceTheShape)
{
    for (double k : {0.4, 1.0, 2.5, 10.0}) {
        constexpr int n = 200000;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += cop::sample_gamma(k);
        // chi-square with 2k degrees of freedom: mean 2k, variance 4k
        EXPECT_NEAR(sum / n, 2.0 * k, 5.0 * std::sqrt(4.0 * k / n)) << k;
    }
    // Zero, negative, NaN or infinite shapes all give NaN instead of a draw.
    for (double k : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(std::isnan(cop::sample_gamma(k))) << k;
}

TEST(ChaCha, Rfc8439BlockFunction)
{
    // RFC 8439 section 2.3.2 (ChaCha20); ChaCha12 runs the same block function with 12 rounds.
    std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                            0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                            0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const std::uint32_t expect[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    std::uint32_t out[16];
    // The template argument is the round count. Twenty rounds here lets the known vector check the
    // shared block function.
    qv::rng::chacha_block<20>(in, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], expect[i]) << i;
}

TEST(ChaCha, StreamReadsWordsLowFirstAndAdvancesTheCounter)
{
    std::array<std::uint32_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
    qv::rng::ChaCha12 a(key), b(key);
    // This hand-built state puts the key in words 4..11 and the counter in word 12. Matching the
    // outputs proves that ChaCha12(key) uses the same layout, starting at counter 0.
    std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    std::uint32_t block0[16], block1[16];
    qv::rng::chacha_block<12>(in, block0);
    in[12] = 1;
    qv::rng::chacha_block<12>(in, block1);
    // Each next_u64 joins two block words, low word first. A 16-word block therefore gives 8
    // values, and the ninth comes from counter 1.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(a.next_u64(), std::uint64_t{block0[2 * i]} | (std::uint64_t{block0[2 * i + 1]} << 32));
    EXPECT_EQ(a.next_u64(), std::uint64_t{block1[0]} | (std::uint64_t{block1[1]} << 32));
    // A second generator with the same key starts its own stream from the first block, unaffected
    // by a's draws.
    EXPECT_EQ(b.next_u64(), std::uint64_t{block0[0]} | (std::uint64_t{block0[1]} << 32));
}

TEST(ThreadRng, UniformDrawsCoverTheUnitIntervalAndForkGetsItsOwnStream)
{
    double lo = 1.0, hi = 0.0, sum = 0.0;
    constexpr int n = 100000;
    for (int i = 0; i < n; ++i) {
        const double u = cop::uniform_draw();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        lo = std::min(lo, u);
        hi = std::max(hi, u);
        sum += u;
    }
    EXPECT_LT(lo, 1e-3);
    EXPECT_GT(hi, 1.0 - 1e-3);
    // The standard error of the mean is about 0.289 / sqrt(100000), roughly 0.0009, so 0.01 is a
    // loose bound.
    EXPECT_NEAR(sum / n, 0.5, 0.01);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child sends its first 64-bit draw through the pipe. The parent's next draw must differ,
    // showing the child does not replay the parent's stream.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::uint64_t v = qv::rng::thread_rng().next_u64();
        (void)!write(fds[1], &v, sizeof v);
        // _exit skips gtest teardown and exit handlers in the child process.
        _exit(0);
    }
    std::uint64_t child = 0;
    ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    // The child is reaped before the pipe ends are closed.
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(child, qv::rng::thread_rng().next_u64());
}

TEST(MergeSortInner, CountsStrictInversionsAndSorts)
{
    std::uint64_t state = 12345;
    // A 64-bit linear congruential step whose upper bits drive the test data. Taking them % 7
    // gives values 0..6, which makes ties common.
    auto next = [&] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
    // The lengths cover empty, single-element, and a range of sizes up to 333.
    for (std::size_t len : {0u, 1u, 2u, 15u, 16u, 17u, 40u, 333u}) {
        std::vector<double> v(len), scratch(len, 0.0);
        for (auto& e : v) e = static_cast<double>(next() % 7);  // many ties: equal values are no exchange
        std::int64_t brute = 0;
        for (std::size_t i = 0; i < len; ++i)
            for (std::size_t j = i + 1; j < len; ++j) brute += v[i] > v[j];
        EXPECT_EQ(cop::merge_sort_inner(v, scratch), brute) << len;
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
}
