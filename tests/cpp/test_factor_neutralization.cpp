/*
 * Tests the Chinese duration text, the default worker count derived from memory, cores and task
 * count, and that rank-rolling a float block gives byte-identical output serially and in parallel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "factor_neutralization_io_optimized.hpp"
#include "tail_v2_rank_roll_factor.hpp"

namespace fn = qv::factor_neutralization;

TEST(FactorNeutralization, DurationsAndDefaultThreadCounts)
{
    EXPECT_EQ(fn::format_duration(59), "59秒");
    EXPECT_EQ(fn::format_duration(60), "1分钟0秒");
    EXPECT_EQ(fn::format_duration(3600), "1小时0分钟0秒");
    // 8388608 KiB is 8 GiB and yields 4 threads; one KiB less drops to 3, so the count is floored
    // per memory step.
    EXPECT_EQ(fn::default_thread_count(8388608, 64, 100), 4u);
    // Three tasks cap the count at 3.
    EXPECT_EQ(fn::default_thread_count(8388608, 64, 3), 3u);
    EXPECT_EQ(fn::default_thread_count(8388607, 64, 100), 3u);
    EXPECT_EQ(fn::default_thread_count(0, 64, 100), 4u);        // memory unknown: as if 8 GiB
    // 1 TiB with 64 cores still gives 16.
    EXPECT_EQ(fn::default_thread_count(1u << 30, 64, 100), 16u);
}

TEST(RankRoll, SerialAndParallelAgreeAndNoColumnsIsEmpty)
{
    std::vector<float> block(50 * 9);
    // Every eleventh element is NaN, so the ranking must handle gaps the same way in both modes.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>((i * 7919) % 23) * (i % 11 ? 1.0f : NAN);
    auto a = qv::tail_v2::rank_roll_block_f32_with_parallel(block.data(), 50, 9, {3, 10}, true);
    auto b = qv::tail_v2::rank_roll_block_f32_with_parallel(block.data(), 50, 9, {3, 10}, false);
    ASSERT_TRUE(a.ok() && b.ok());
    // Comparing bytes also checks that NaN positions agree.
    EXPECT_EQ(0, std::memcmp(a->data(), b->data(), a->size() * sizeof(float)));
    // Zero columns with a null pointer must succeed and return nothing.
    auto empty = qv::tail_v2::rank_roll_block_f32_with_parallel(nullptr, 4, 0, {2}, false);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}
