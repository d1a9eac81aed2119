/*
 * Computes available_memory by starting at the largest uint64 and lowering it with each reading
 * that succeeds: MemAvailable from /proc/meminfo, physical memory from sysconf, the remaining
 * allowance of a cgroup v2 or v1 memory controller, and headroom under RLIMIT_AS against the
 * process's current virtual size. A reading that cannot be opened or parsed is skipped, so every
 * source only ever narrows the result. The two file helpers return nullopt rather than failing.
 */
#include "pandas_ext/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

namespace qv {

namespace {

// Parses the first unsigned decimal number in the file; nullopt when the file cannot be opened or
// does not start with a number.
std::optional<uint64_t> read_number(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return std::nullopt;
    unsigned long long v = 0;
    const bool ok = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    return ok ? std::optional<uint64_t>(v) : std::nullopt;
}

std::optional<uint64_t> meminfo_available() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return std::nullopt;
    char line[256];
    std::optional<uint64_t> out;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        // Lines are scanned until MemAvailable; its kB value becomes bytes, e.g. "MemAvailable:
        // 2048 kB" gives 2097152.
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            out = uint64_t(kb) * 1024;
            break;
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace

uint64_t available_memory() {
    uint64_t avail = std::numeric_limits<uint64_t>::max();
    if (auto m = meminfo_available()) avail = *m;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) avail = std::min(avail, uint64_t(pages) * uint64_t(page));
    // The cgroup v2 paths come first, then v1; each pair counts only when both of its numbers
    // parse.
    for (const auto& [limit_path, usage_path] :
         {std::pair{"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"},
          std::pair{"/sys/fs/cgroup/memory/memory.limit_in_bytes",
                    "/sys/fs/cgroup/memory/memory.usage_in_bytes"}}) {
        const auto limit = read_number(limit_path);  // "max" does not parse: no limit
        const auto usage = read_number(usage_path);
        // Usage above the limit clamps to 0 instead of wrapping: limit 100 MiB with usage 120 MiB
        // gives 0.
        if (limit && usage) avail = std::min(avail, *limit > *usage ? *limit - *usage : 0);
    }
    struct rlimit rl;
    // The first field of /proc/self/statm is the total program size in pages; if it cannot be
    // read, vm_pages stays 0 and the whole limit counts as headroom.
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && page > 0) {
        uint64_t vm_pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            unsigned long long v = 0;
            if (std::fscanf(f, "%llu", &v) == 1) vm_pages = v;
            std::fclose(f);
        }
        const uint64_t used = vm_pages * uint64_t(page);
        avail = std::min(avail, uint64_t(rl.rlim_cur) > used ? uint64_t(rl.rlim_cur) - used : 0);
    }
    return avail;
}

}  // namespace qv
