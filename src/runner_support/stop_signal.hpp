// A one-way stop flag that sleeping threads can wait on, so that a finished run ends at once instead of
// waiting for a poll interval to run out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::runner {

class StopSignal {
public:
    bool is_set() const { return flag_.load(std::memory_order_acquire); }

    // Sets the flag and wakes every waiter; hooks registered before run once, on the first set.
    void set() {
        if (flag_.exchange(true, std::memory_order_acq_rel)) return;
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard<std::mutex> lk(mu_);
            hooks.swap(hooks_);
        }
        cv_.notify_all();
        for (auto& h : hooks) h();
    }

    // Sleeps up to `d`; returns true when the flag is (or becomes) set.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, d, [&] { return is_set(); });
    }

    // Registers an action for the moment the flag is set (runs at once when it already is).
    void on_set(std::function<void()> hook) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!is_set()) {
                hooks_.push_back(std::move(hook));
                return;
            }
        }
        hook();
    }

private:
    std::atomic<bool> flag_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> hooks_;
};

}  // namespace qv::runner
