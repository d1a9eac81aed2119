// The work-stealing pool: one shared arena for the process (created on first use, sized by
// QUELVAN_NUM_THREADS or the CPU count) and private arenas of a given size for calls that ask for one.
#pragma once

#include <cstddef>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/result.hpp"

namespace qv::pool {

// Threads of the shared arena: QUELVAN_NUM_THREADS when it is a positive integer, else the CPU count.
size_t shared_size();

class Arena {
public:
    // Threads this arena runs on.
    size_t size() const { return size_; }
    bool is_shared() const { return shared_; }

    template <class F>
    decltype(auto) execute(F&& f) {
        return arena_->execute(std::forward<F>(f));
    }

    // Calls f(i) for every i in [begin, end), spread over the arena's threads.
    template <class F>
    void parallel_for(size_t begin, size_t end, F&& f, size_t grain = 1) {
        if (begin >= end) return;
        arena_->execute([&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain == 0 ? 1 : grain),
                              [&](const tbb::blocked_range<size_t>& r) {
                                  for (size_t i = r.begin(); i != r.end(); ++i) f(i);
                              });
        });
    }

private:
    friend Arena shared_arena();
    friend Result<Arena> private_arena(size_t);
    Arena(std::shared_ptr<tbb::task_arena> a, size_t n, bool shared) : arena_(std::move(a)), size_(n), shared_(shared) {}

    std::shared_ptr<tbb::task_arena> arena_;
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

}  // namespace qv::pool
