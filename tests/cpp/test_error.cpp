/*
 * Checks that a timeout of message and seconds becomes a runtime error whose text carries the
 * seconds, and that shortest_decimal prints doubles positionally yet round-trips.
 */
#include <gtest/gtest.h>

#include "error.hpp"

using qv::error::shortest_decimal;

TEST(TimeoutError, MessageLayout) {
    qv::Error e = qv::error::to_error({"约束优化超时", 2.5});
    EXPECT_EQ(e.kind, qv::ErrorKind::Runtime);
    EXPECT_EQ(e.message, "计算超时: 约束优化超时 (耗时 2.5秒)");
    // A whole number of seconds prints without a fractional part.
    EXPECT_EQ(qv::error::to_error({"x", 3.0}).message, "计算超时: x (耗时 3秒)");
}

TEST(TimeoutError, ShortestDecimalNeverUsesExponent) {
    EXPECT_EQ(shortest_decimal(2.0), "2");
    EXPECT_EQ(shortest_decimal(0.1), "0.1");
    EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
    EXPECT_EQ(shortest_decimal(123456789012.5), "123456789012.5");
    EXPECT_EQ(shortest_decimal(0.0), "0");
    EXPECT_EQ(std::stod(shortest_decimal(1.0 / 3.0)), 1.0 / 3.0);
}
