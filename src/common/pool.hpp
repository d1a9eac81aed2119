// The work-stealing pool: one shared arena for the process (created on first use, sized by
// QUELVAN_NUM_THREADS or the CPU count) and private arenas of a given size for calls that ask for one.
//
// The pool library cannot be used in a process forked from one that had started it: the child has
// none of its threads, and its queues and slots may be caught mid-use by a thread that was inside a
// call at the fork. Such a child gets arenas without threads, which run every loop on the calling
// thread over the same items, so it computes the same values and never waits on a thread it lacks.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "common/result.hpp"

namespace qv::pool {

// Threads of the shared arena: QUELVAN_NUM_THREADS when it is a positive integer, else the CPU count.
size_t shared_size();

// True in a process forked after its parent had started the pool library: every arena runs serially.
bool forked_serial();

class Arena {
public:
    // Threads this arena is sized for (also in a forked child, so work is cut the same way).
    size_t size() const { return size_; }
    bool is_shared() const { return shared_; }
    // No threads of its own: everything runs on the calling thread.
    bool serial() const { return arena_ == nullptr; }

    template <class F>
    decltype(auto) execute(F&& f) {
        if (!arena_) return std::forward<F>(f)();
        return arena_->execute(std::forward<F>(f));
    }

    // Calls f(i) for every i in [begin, end), spread over the arena's threads.
    template <class F>
    void parallel_for(size_t begin, size_t end, F&& f, size_t grain = 1) {
        parallel_ranges(begin, end, grain, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i != hi; ++i) f(i);
        });
    }

    // Calls f(lo, hi) on pieces of [begin, end) of about `grain` items, spread over the arena's threads.
    template <class F>
    void parallel_ranges(size_t begin, size_t end, size_t grain, F&& f) {
        if (begin >= end) return;
        if (!arena_) {
            f(begin, end);
            return;
        }
        arena_->execute([&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain == 0 ? 1 : grain),
                              [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
        });
    }

    // Runs f and g, possibly at the same time; returns when both are done.
    template <class F, class G>
    void invoke(F&& f, G&& g) {
        if (!arena_) {
            f();
            g();
            return;
        }
        arena_->execute([&] { tbb::parallel_invoke(f, g); });
    }

private:
    friend Arena shared_arena();
    friend Result<Arena> private_arena(size_t);
    Arena(std::shared_ptr<tbb::task_arena> a, size_t n, bool shared) : arena_(std::move(a)), size_(n), shared_(shared) {}

    std::shared_ptr<tbb::task_arena> arena_;  // null in a forked child
    size_t size_ = 0;
    bool shared_ = false;
};

// The process-wide arena; created by the first caller, lives until the process ends.
Arena shared_arena();

// Creates the shared arena with n threads when no call has created it yet; false when it
// already existed (or could not be built), and then nothing changes.
bool create_shared_arena(size_t n);

// A private arena of exactly n threads (n >= 1); "创建线程池失败: " + cause when it cannot be built.
Result<Arena> private_arena(size_t n);

// The usual max_workers rule: 0 or a value not below the shared size means the shared arena.
Result<Arena> for_max_workers(size_t max_workers);

// Concurrency of the arena whose worker thread is calling; 0 when the caller is not a pool worker.
size_t worker_concurrency();

// Calls f(i) for every i in [begin, end) on the arena of the calling pool worker (see worker_concurrency).
template <class F>
void parallel_for_here(size_t begin, size_t end, F&& f) {
    if (begin >= end) return;
    if (forked_serial()) {
        for (size_t i = begin; i != end; ++i) f(i);
        return;
    }
    tbb::parallel_for(begin, end, f);
}

}  // namespace qv::pool
