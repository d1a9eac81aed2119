#include "common/pool.hpp"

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

// TBB caps every arena at its global worker limit; lift that limit to the largest size anyone asked for.
void allow_parallelism(size_t n) {
    static std::mutex mu;
    static std::unique_ptr<tbb::global_control> control;
    static size_t allowed = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (n <= allowed || n <= tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)) {
        allowed = std::max(allowed, n);
        return;
    }
    control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    allowed = n;
}

}  // namespace

namespace {

std::mutex& shared_mutex() {
    static std::mutex mu;
    return mu;
}
std::shared_ptr<tbb::task_arena> g_shared;  // guarded by shared_mutex()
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
    std::lock_guard<std::mutex> lock(shared_mutex());
    auto a = g_shared ? g_shared : make_shared_locked(shared_size());
    return Arena(a, g_shared_size.load(std::memory_order_relaxed), true);
}

bool create_shared_arena(size_t n) {
    if (n == 0 || n > (1u << 16)) return false;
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

}  // namespace qv::pool
