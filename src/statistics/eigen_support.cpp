/*
 * Finds the CPUs this process may use and builds a private thread pool capped at 10 threads from
 * that count. It also wraps Eigen's real eigenvalue and real Schur routines behind plain row-major
 * buffers. The cgroup quota is checked first, then the affinity mask, then the online CPU count.
 */
#include "statistics/eigen_support.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <Eigen/Eigenvalues>
#pragma GCC diagnostic pop

namespace qv::statistics::eigen {

namespace {

// cgroup v2 "cpu.max" ("max 100000" or "quota period"), then cgroup v1's quota and period files.
size_t cgroup_cpus() {
    {
        std::ifstream f("/sys/fs/cgroup/cpu.max");
        std::string quota;
        double period = 0;
        // "max 100000" means no quota and is skipped.
        if (f >> quota >> period && quota != "max" && period > 0) {
            double q = std::strtod(quota.c_str(), nullptr);
            // The quota divided by the period is truncated but is at least 1, so "150000 100000"
            // gives 1 CPU and "50000 100000" also gives 1.
            if (q > 0) return std::max<size_t>(1, static_cast<size_t>(q / period));
        }
    }
    std::ifstream fq("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), fp("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double q = 0, p = 0;
    // A cgroup v1 quota of -1 means unlimited, and the q > 0 test skips it.
    if (fq >> q && fp >> p && q > 0 && p > 0) return std::max<size_t>(1, static_cast<size_t>(q / p));
    // 0 means no quota was found; available_cpus then falls back to the affinity mask.
    return 0;
}

}  // namespace

size_t available_cpus() {
    if (size_t q = cgroup_cpus(); q > 0) return q;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int k = CPU_COUNT(&set);
        if (k > 0) return static_cast<size_t>(k);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : 1;
}

Result<pool::Arena> fixed_private_pool() {
    // The pool gets min(available CPUs, 10) threads: 4 on a 4-CPU machine, 10 on a 64-CPU one.
    auto arena = pool::private_arena(std::min<size_t>(available_cpus(), 10));
    if (arena.ok()) return arena;
    static const std::string kShared = "创建线程池失败: ";
    std::string cause = arena.error().message;
    // The pool's own prefix is dropped so the message does not carry two prefixes.
    if (cause.rfind(kShared, 0) == 0) cause = cause.substr(kShared.size());
    return runtime_error("线程池创建失败: " + cause);
}

bool real_schur_eigenvalues(const double* a, size_t m, std::vector<std::complex<double>>& out) {
    out.clear();
    if (m == 0) return true;
    const auto n = static_cast<Eigen::Index>(m);
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> map(a, n, n);
    // The row-major input is copied into Eigen's default column-major matrix, which is the type
    // the solver is set up for.
    Eigen::MatrixXd mat = map;
    Eigen::EigenSolver<Eigen::MatrixXd> solver(mat, /*computeEigenvectors=*/false);
    if (solver.info() != Eigen::Success) return false;
    const auto& ev = solver.eigenvalues();
    // The eigenvalues are copied in the solver's order, unsorted.
    out.assign(ev.data(), ev.data() + ev.size());
    return true;
}

bool real_schur_form(const double* a, size_t m, int max_steps, std::vector<double>& t) {
    t.assign(m * m, 0.0);
    if (m == 0) return true;
    const auto n = static_cast<Eigen::Index>(m);
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> map(a, n, n);
    Eigen::RealSchur<Eigen::MatrixXd> schur(n);
    // The limit applies to the whole computation, not to each row.
    schur.setMaxIterations(max_steps);
    schur.compute(map, /*computeU=*/false);
    if (schur.info() != Eigen::Success) return false;
    // A row-major map over t receives T, so t comes out row-major like the input.
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(t.data(), n, n) =
        schur.matrixT();
    return true;
}

}  // namespace qv::statistics::eigen
