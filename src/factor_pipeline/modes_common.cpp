/*
 * Helpers shared by both run modes: routing row batches to the shard or file sink with a fixed
 * retry count, forcing rows to length L, reading and setting CPU affinity, and finding the worker
 * executable. The search for the worker takes the environment variable first, then the module's
 * own directory, then two fixed install paths.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "factor_pipeline/modes.hpp"

namespace qv::factor_pipeline {

Status RowSink::append(const std::vector<backup_reader::TaskResult>& rows) const {
    if (shards) return shards->append_batch(rows, kAppendAttempts);
    return file.append_batch(rows, kAppendAttempts);
}

void fit_row(std::vector<float>& facs, uint64_t L) {
    // With L = 4, a row of 6 values is cut to its first 4, and a row of 2 gets two NaNs appended.
    if (facs.size() > L) facs.resize(L);
    else facs.resize(L, std::numeric_limits<float>::quiet_NaN());
}

std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity query fails the list stays empty, and callers treat that as no cores to bind
    // to.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

void pin_this_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

namespace {

bool executable_file(const std::string& p) {
    struct stat st {};
    // It must be a regular file that the process may execute; access checks this with the real
    // user and group IDs.
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The directory of the binary this code is linked into (the extension module).
std::string own_directory() {
    Dl_info info{};
    // Looking up the address of a function in this binary yields the path of the shared object
    // that contains it.
    if (dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || !info.dli_fname) return {};
    std::string p = info.dli_fname;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

std::optional<std::string> locate_worker_binary() {
    if (const char* env = std::getenv("QUELVAN_WORKER_BIN"); env && *env) {
        // A set but unusable QUELVAN_WORKER_BIN is not an error; the search goes on to the other
        // places.
        if (executable_file(env)) return std::string(env);
    }
    const std::string own = own_directory();
    for (const std::string& dir : {own, std::string("/usr/local/lib/quelvan")})
        if (!dir.empty() && executable_file(dir + "/quelvan_worker")) return dir + "/quelvan_worker";
    if (executable_file("/usr/local/bin/quelvan_worker")) return std::string("/usr/local/bin/quelvan_worker");
    return std::nullopt;
}

}  // namespace qv::factor_pipeline
