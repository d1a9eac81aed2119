#include "common/pool.hpp"

#include <cstdlib>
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

size_t shared_size() {
    static const size_t n = read_env_threads();
    return n;
}

Arena shared_arena() {
    static std::shared_ptr<tbb::task_arena> arena = [] {
        allow_parallelism(shared_size());
        auto a = std::make_shared<tbb::task_arena>(static_cast<int>(shared_size()));
        a->initialize();
        return a;
    }();
    return Arena(arena, shared_size(), true);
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
