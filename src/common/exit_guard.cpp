#include "common/exit_guard.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qv::exit_guard {

namespace {

std::atomic<long> g_in_flight{0};

// Exit handlers run newest first, so this runs before every handler registered before it.
void end_now_if_busy(int status, void*) {
    if (g_in_flight.load(std::memory_order_acquire) == 0) return;
    std::fflush(nullptr);
    _exit(status);
}

// A forked child has only the thread that forked, which holds the lock: nothing of its parent is in flight.
void after_fork_in_child() { g_in_flight.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const bool g_installed = [] {
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    install();
    return true;
}();

}  // namespace

void enter() noexcept { g_in_flight.fetch_add(1, std::memory_order_acq_rel); }
void leave() noexcept { g_in_flight.fetch_sub(1, std::memory_order_acq_rel); }
void install() noexcept { on_exit(end_now_if_busy, nullptr); }

}  // namespace qv::exit_guard
