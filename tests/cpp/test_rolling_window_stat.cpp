// Native pieces of the time-window statistics that no Python function reaches directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pandas_ext/rolling_window_stat.hpp"

namespace pe = qv::pandas_ext;

namespace {
uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
}  // namespace

TEST(PowThreeHalves, SameBitsAsPow)
{
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0), exponent(-1100.0, 1100.0);
    long mismatches = 0;
    for (int i = 0; i < 2'000'000; ++i) {
        double m;
        switch (i % 3) {
            // An exponent between -1100 and 1100 takes ldexp from the subnormal range through to
            // overflow at infinity.
            case 0: m = std::ldexp(mantissa(gen), int(exponent(gen))); break;  // every magnitude
            case 1: m = 1e-4 + 1e-3 * mantissa(gen); break;                    // variances of prices
            default: {
                // Shifting right by one clears the sign bit, so every pattern is non-negative.
                const uint64_t b = gen() >> 1;  // any positive bit pattern, subnormals and inf included
                std::memcpy(&m, &b, sizeof m);
            }
        }
        // NaN inputs are skipped; only the other values are compared.
        if (std::isnan(m)) continue;
        mismatches += bits(pe::pow_three_halves(m)) != bits(std::pow(m, 1.5));
    }
    EXPECT_EQ(mismatches, 0);
    // Exact powers of two, the smallest subnormal and the largest finite double, checked one by
    // one.
    for (double m : {1.0, 4.0, 0.25, 2.0, 0x1p-600, 0x1p600, 0x1p-1074, 1.7976931348623157e308}) {
        EXPECT_EQ(bits(pe::pow_three_halves(m)), bits(std::pow(m, 1.5))) << m;
    }
}

TEST(SkewFromMoments, SameBitsAsDividingByPow)
{
    std::mt19937_64 gen(12);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0), exponent(-1100.0, 1100.0), unit(-1.0, 1.0);
    const size_t n = 1'000'003;  // not a multiple of the four lanes
    std::vector<double> num(n), m2(n);
    for (size_t i = 0; i < n; ++i) {
        // Five row kinds: two of them draw from the same narrow variance range, one is a random
        // bit pattern, and one alternates between 0.0 and -1.0 to exercise the m2 > 0 guard.
        switch (i % 5) {
            case 0: m2[i] = std::ldexp(mantissa(gen), int(exponent(gen))); break;
            case 1:
            case 2: m2[i] = 1e-4 + 1e-3 * mantissa(gen); break;
            case 3: {
                const uint64_t b = gen();  // any bit pattern: negatives, zeros, NaN, inf, subnormals
                std::memcpy(&m2[i], &b, sizeof b);
                break;
            }
            default: m2[i] = (i / 5) % 2 ? 0.0 : -1.0;
        }
        // Every seventh numerator is NaN, and dividing the exponent by four keeps the other
        // numerators within about 2^±275.
        num[i] = i % 7 == 0 ? std::nan("") : unit(gen) * std::ldexp(1.0, int(exponent(gen) / 4));
    }
    // Both the four-row and the one-row paths must give the same bits as the scalar reference.
    for (const bool vector : {true, false}) {
        std::vector<double> got = num;
        pe::skew_from_moments(got.data(), m2.data(), n, vector);
        long mismatches = 0;
        for (size_t i = 0; i < n; ++i) {
            // The reference divides only when m2 is positive; zero, negative and NaN variances
            // leave the numerator unchanged, since NaN > 0 is false.
            const double want = m2[i] > 0.0 ? num[i] / std::pow(m2[i], 1.5) : num[i];
            mismatches += bits(got[i]) != bits(want);
        }
        EXPECT_EQ(mismatches, 0) << (vector ? "four rows at a time" : "one row at a time");
    }
}
