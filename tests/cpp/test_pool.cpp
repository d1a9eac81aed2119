/*
 * Checks the thread-pool helpers and the Result error-propagation macro. The shared arena must run
 * each index exactly once, and for_max_workers returns the shared arena for 0 or for the shared
 * size but a private one for 1. A private arena of zero threads must fail with a Runtime error
 * whose message has a fixed prefix, and QV_ASSIGN_OR_RETURN must carry a failed Result's error out
 * of the enclosing function.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "common/pool.hpp"
#include "common/result.hpp"

TEST(Pool, SharedArenaCoversEveryIndexOnce) {
    auto arena = qv::pool::shared_arena();
    EXPECT_TRUE(arena.is_shared());
    EXPECT_EQ(arena.size(), qv::pool::shared_size());
    std::vector<std::atomic<int>> hits(10000);
    arena.parallel_for(0, hits.size(), [&](size_t i) { hits[i]++; });
    // Each counter is atomic, so a count of exactly 1 shows that no index was skipped and none was
    // visited by two workers.
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(Pool, MaxWorkersRule) {
    auto shared = qv::pool::for_max_workers(0);
    ASSERT_TRUE(shared.ok());
    EXPECT_TRUE(shared->is_shared());
    auto big = qv::pool::for_max_workers(qv::pool::shared_size());
    ASSERT_TRUE(big.ok());
    EXPECT_TRUE(big->is_shared());
    // Guarded because with a one-thread shared pool a request for 1 equals shared_size, which the
    // case above already expects to be the shared arena.
    if (qv::pool::shared_size() > 1) {
        auto one = qv::pool::for_max_workers(1);
        ASSERT_TRUE(one.ok());
        EXPECT_FALSE(one->is_shared());
        EXPECT_EQ(one->size(), 1u);
        std::atomic<long> sum{0};
        one->parallel_for(0, 100, [&](size_t i) { sum += static_cast<long>(i); });
        // The sum 0 + 1 + … + 99 is 99 × 100 / 2 = 4950.
        EXPECT_EQ(sum.load(), 4950);
    }
}

TEST(Pool, PrivateArenaOfZeroThreadsIsAnError) {
    auto r = qv::pool::private_arena(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qv::ErrorKind::Runtime);
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(r.error().message.rfind("创建线程池失败: ", 0), 0u);
}

TEST(Result, AssignOrReturnPropagates) {
    auto half = [](int x) -> qv::Result<int> {
        if (x % 2) return qv::value_error("odd");
        return x / 2;
    };
    auto quarter = [&](int x) -> qv::Result<int> {
        QV_ASSIGN_OR_RETURN(int h, half(x));
        return half(h);
    };
    EXPECT_EQ(*quarter(8), 2);
    // 8 halves to 4 and then to 2; 6 halves to 3, and halving 3 yields the "odd" error.
    EXPECT_EQ(quarter(6).error().message, "odd");
}
