// Native pieces of the time-window statistics that no Python function reaches directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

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
            case 0: m = std::ldexp(mantissa(gen), int(exponent(gen))); break;  // every magnitude
            case 1: m = 1e-4 + 1e-3 * mantissa(gen); break;                    // variances of prices
            default: {
                const uint64_t b = gen() >> 1;  // any positive bit pattern, subnormals and inf included
                std::memcpy(&m, &b, sizeof m);
            }
        }
        if (std::isnan(m)) continue;
        mismatches += bits(pe::pow_three_halves(m)) != bits(std::pow(m, 1.5));
    }
    EXPECT_EQ(mismatches, 0);
    for (double m : {1.0, 4.0, 0.25, 2.0, 0x1p-600, 0x1p600, 0x1p-1074, 1.7976931348623157e308}) {
        EXPECT_EQ(bits(pe::pow_three_halves(m)), bits(std::pow(m, 1.5))) << m;
    }
}
