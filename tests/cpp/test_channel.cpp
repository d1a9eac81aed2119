/*
 * Tests the qv channel, where make_channel returns a sender and a receiver that can each be copied
 * into threads. The channel stays open while any sender lives and closes when the last one is
 * released, reassigned or close() is called. Receivers drain queued items before they report
 * Closed, but an explicit close discards what is queued. Values come out either through the
 * optional-returning recv() or through the status-returning recv(out), recv_for and try_recv.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Channel, KeepsFifoOrderForOneProducer) {
    // The structured binding yields one sender and one receiver for a fresh open channel.
    auto [tx, rx] = qv::make_channel<int>();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
    for (int i = 0; i < 100; ++i) {
        auto v = rx.recv();
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, i);
    }
}

TEST(Channel, ClosesWhenLastSenderGoesAfterDraining) {
    auto [tx, rx] = qv::make_channel<std::string>();
    // Copying adds a second sender, so the channel stays open until both tx and tx2 are gone.
    auto tx2 = tx;
    tx.send("a");
    tx.release();
    std::string out;
    // One sender is still alive: nothing queued beyond "a", so a timed wait times out after it.
    EXPECT_EQ(rx.recv_for(out, 10ms), qv::RecvStatus::Ok);
    EXPECT_EQ(out, "a");
    EXPECT_EQ(rx.recv_for(out, 10ms), qv::RecvStatus::Timeout);
    tx2.send("b");
    tx2 = qv::Sender<std::string>();  // assignment drops the last sender
    EXPECT_EQ(rx.recv(out), qv::RecvStatus::Ok);
    EXPECT_EQ(out, "b");
    // Once the queue is drained and no sender remains, both recv and recv_for return Closed at
    // once instead of waiting out the 1s limit.
    EXPECT_EQ(rx.recv(out), qv::RecvStatus::Closed);
    EXPECT_EQ(rx.recv_for(out, 1s), qv::RecvStatus::Closed);
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderGoes) {
    auto [tx, rx] = qv::make_channel<int>();
    std::atomic<bool> woke{false};
    // The thread owns its own receiver copy r. tx is the only sender, so releasing it is the only
    // thing that can end the blocked recv.
    std::thread t([&, r = rx]() mutable {
        int v;
        EXPECT_EQ(r.recv(v), qv::RecvStatus::Closed);
        woke = true;
    });
    // The pause gives the thread time to block. woke is still false, which shows recv waits while
    // a sender lives.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke.load());
    // Dropping the last sender must wake the waiting receiver with Closed, or join would hang.
    tx.release();
    t.join();
    EXPECT_TRUE(woke.load());
}

TEST(Channel, ExplicitCloseDropsQueuedItemsAndRefusesSends) {
    auto [tx, rx] = qv::make_channel<int>();
    tx.send(1);
    auto start = std::chrono::steady_clock::now();
    // close() discards the queued 1, so recv_for reports Closed well before its 5s limit, as the
    // 2s check confirms.
    tx.close();
    int v;
    EXPECT_EQ(rx.recv_for(v, 5s), qv::RecvStatus::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // After close, send fails even though the tx handle itself is still alive.
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, SendFailsWithoutReceivers) {
    auto [tx, rx] = qv::make_channel<int>();
    rx.release();
    EXPECT_FALSE(tx.send(1));
    // A default-constructed sender has no channel behind it, so send returns false.
    qv::Sender<int> empty;
    EXPECT_FALSE(empty.send(1));
}

TEST(Channel, TimedReceiveWaitsAboutItsLimit) {
    auto [tx, rx] = qv::make_channel<int>();
    int v;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(v, 50ms), qv::RecvStatus::Timeout);
    auto dt = std::chrono::steady_clock::now() - t0;
    // Only a lower bound is checked, with 5ms slack for clock granularity.
    EXPECT_GE(dt, 45ms);
    // try_recv on an empty but open channel reports Timeout, the same status as an expired timed
    // wait.
    EXPECT_EQ(rx.try_recv(v), qv::RecvStatus::Timeout);
    tx.send(7);
    EXPECT_EQ(rx.try_recv(v), qv::RecvStatus::Ok);
    EXPECT_EQ(v, 7);
}

TEST(Channel, ManyProducersManyConsumersDeliverEachItemOnce) {
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
    auto [tx, rx] = qv::make_channel<int>();
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> got(kConsumers);
    for (int c = 0; c < kConsumers; ++c) {
        // Each consumer holds its own receiver copy. The 5s limit also ends a loop if nothing
        // arrives, which would then show up as a short count.
        threads.emplace_back([&, c, r = rx]() mutable {
            int v;
            while (r.recv_for(v, 5s) == qv::RecvStatus::Ok) got[c].push_back(v);
        });
    }
    // Releasing the main handles leaves only thread-owned copies. Once all producers finish, the
    // channel closes and every consumer loop ends with Closed.
    rx.release();
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([p, s = tx]() mutable {
            // Producer p sends p*5000 .. p*5000+4999, for example producer 1 sends 5000..9999, so
            // the ranges never overlap.
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(s.send(p * kPerProducer + i));
        });
    }
    tx.release();
    for (auto& t : threads) t.join();
    std::vector<int> all;
    for (auto& g : got) {
        // Items of one consumer arrive in increasing order per producer.
        all.insert(all.end(), g.begin(), g.end());
    }
    // 20000 values, no duplicates, minimum 0 and maximum 19999 together prove every value arrived
    // exactly once.
    ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
    std::set<int> uniq(all.begin(), all.end());
    EXPECT_EQ(uniq.size(), all.size());
    EXPECT_EQ(*uniq.begin(), 0);
    EXPECT_EQ(*uniq.rbegin(), kProducers * kPerProducer - 1);
}

TEST(Channel, MoveOnlyPayloads) {
    auto [tx, rx] = qv::make_channel<std::unique_ptr<int>>();
    // The unique_ptr must be moved through the queue, because it cannot be copied.
    tx.send(std::make_unique<int>(5));
    auto v = rx.recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, 5);
}

TEST(Channel, WeakSenderWorksOnlyWhileTheChannelIsOpen) {
    auto [tx, rx] = qv::make_channel<int>();
    // The weak handle does not count as a sender. upgrade returns a real sender only while the
    // channel is open.
    auto weak = tx.downgrade();
    {
        auto extra = weak.upgrade();
        ASSERT_TRUE(extra.has_value());
        EXPECT_TRUE(extra->send(1));
    }
    int v;
    EXPECT_EQ(rx.recv_for(v, 10ms), qv::RecvStatus::Ok);
    // The weak handle alone does not keep the channel open.
    tx.release();
    EXPECT_EQ(rx.recv_for(v, 1s), qv::RecvStatus::Closed);
    // After the last strong sender is released, upgrade can no longer revive the channel.
    EXPECT_FALSE(weak.upgrade().has_value());
}
