/*
 * Clusters a run of days for one k, day by day, passing each day the centres of the day before as
 * a warm start. It also owns the process-wide cluster cache: a mutex-guarded map that the code
 * here only clears or counts.
 */
#include "theme_cluster_factors_batch/cached_clustering.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace qv::theme {

CachedDayResult cluster_single_day_cached_warmstart(const Matrix& day, uint64_t k, const std::vector<double>* warm) {
    return cluster_rows(day, k, warm);
}

std::vector<CachedDayResult> cluster_days_chained(const std::vector<Matrix>& days, uint64_t k) {
    std::vector<CachedDayResult> out;
    out.reserve(days.size());
    for (size_t t = 0; t < days.size(); ++t) {
        // A day reuses the previous day's centres only when that day really formed k clusters. A
        // day with no usable rows (k = 0) or a different effective k breaks the chain, and the
        // next day starts without a warm start.
        const std::vector<double>* warm = (t > 0 && out[t - 1].k == k) ? &out[t - 1].centers.v : nullptr;
        out.push_back(cluster_single_day_cached_warmstart(days[t], k, warm));
    }
    return out;
}

namespace {

// The module's one piece of process-wide state; nothing reads or fills it, callers may only empty it.
struct ClusterCache {
    std::mutex mu;
    std::unordered_map<std::string, std::vector<CachedDayResult>> entries;
};

ClusterCache& cluster_cache() {
    // This function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe.
    static ClusterCache cache;
    return cache;
}

}  // namespace

void clear_cluster_cache() {
    auto& c = cluster_cache();
    // Both clear and size take the same mutex, so they never touch the map at the same time.
    std::lock_guard<std::mutex> lock(c.mu);
    c.entries.clear();
}

size_t cluster_cache_size() {
    auto& c = cluster_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.entries.size();
}

}  // namespace qv::theme
