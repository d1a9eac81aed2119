#include "common/pool.hpp"

#include <pthread.h>

#include <cstdlib>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <tbb/global_control.h>

namespace qv::pool {

namespace {

size_t read_env_threads() {
    const char* s = std::getenv("QUELVAN_NUM_THREADS");
    if (s != nullptr && *s != '\0') {
        char* end = nullptr;
        unsigned long long v = std::strtoull(s, &end, 10);
        if (end != nullptr && *end == '\0' && v > 0 && v < (1u << 16)) return static_cast<size_t>(v);
    }
    unsigned hc = std::thread::hardware_concurrency();
    return hc == 0 ? 1 : hc;
}

// Set before this process first calls into the pool library; copied into every forked child, where the
// fork handler below turns it into g_forked.
std::atomic<bool> g_started{false};
std::atomic<bool> g_forked{false};

void after_fork_in_child() {
    if (g_started.load(std::memory_order_relaxed)) g_forked.store(true, std::memory_order_relaxed);
}

// Registered when the module loads, before any call can start the library.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child);

void mark_started() { g_started.store(true, std::memory_order_seq_cst); }

// TBB caps every arena at its global worker limit; lift that limit to the largest size anyone asked for.
// The limit object is never destroyed: threads still computing at exit keep theirs.
void allow_parallelism(size_t n) {
    static std::mutex mu;
    static tbb::global_control* control = nullptr;
    static size_t allowed = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (n <= allowed || n <= tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)) {
        allowed = std::max(allowed, n);
        return;
    }
    auto* raised = new tbb::global_control(tbb::global_control::max_allowed_parallelism, n);
    delete control;
    control = raised;
    allowed = n;
}

}  // namespace

bool forked_serial() { return g_forked.load(std::memory_order_relaxed); }

namespace {

std::mutex& shared_mutex() {
    static std::mutex mu;
    return mu;
}
// Guarded by shared_mutex(). Never destroyed, so the arena outlives daemon threads still in it at exit.
std::shared_ptr<tbb::task_arena>& g_shared = *new std::shared_ptr<tbb::task_arena>();
std::atomic<size_t> g_shared_size{0};       // 0 until the shared arena exists

std::shared_ptr<tbb::task_arena> make_shared_locked(size_t n) {
    allow_parallelism(n);
    auto a = std::make_shared<tbb::task_arena>(static_cast<int>(n));
    a->initialize();
    g_shared = a;
    g_shared_size.store(n, std::memory_order_release);
    return a;
}

}  // namespace

size_t shared_size() {
    if (size_t n = g_shared_size.load(std::memory_order_acquire)) return n;
    static const size_t n = read_env_threads();
    return n;
}

Arena shared_arena() {
    // A forked child must not take the lock either: a thread of its parent may have held it at the fork.
    if (forked_serial()) return Arena(nullptr, shared_size(), true);
    mark_started();
    std::lock_guard<std::mutex> lock(shared_mutex());
    auto a = g_shared ? g_shared : make_shared_locked(shared_size());
    return Arena(a, g_shared_size.load(std::memory_order_relaxed), true);
}

bool create_shared_arena(size_t n) {
    if (n == 0 || n > (1u << 16) || forked_serial()) return false;
    mark_started();
    std::lock_guard<std::mutex> lock(shared_mutex());
    if (g_shared) return false;
    try {
        make_shared_locked(n);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Result<Arena> private_arena(size_t n) {
    if (n == 0) return runtime_error("创建线程池失败: thread count must be positive");
    if (n > (1u << 16)) return runtime_error("创建线程池失败: too many threads requested (" + std::to_string(n) + ")");
    if (forked_serial()) return Arena(nullptr, n, false);
    mark_started();
    try {
        allow_parallelism(n);
        auto a = std::make_shared<tbb::task_arena>(static_cast<int>(n));
        a->initialize();
        return Arena(std::move(a), n, false);
    } catch (const std::exception& e) {
        return runtime_error(std::string("创建线程池失败: ") + e.what());
    }
}

Result<Arena> for_max_workers(size_t max_workers) {
    if (max_workers == 0 || max_workers >= shared_size()) return shared_arena();
    return private_arena(max_workers);
}

size_t worker_concurrency() {
    if (forked_serial() || tbb::this_task_arena::current_thread_index() <= 0) return 0;
    return static_cast<size_t>(tbb::this_task_arena::max_concurrency());
}

}  // namespace qv::pool
