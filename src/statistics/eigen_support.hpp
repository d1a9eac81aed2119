// Pieces shared by the difference-matrix eigenvalue functions: the fixed-size private pool they run on
// and the real Schur eigenvalue routine (Eigen stays inside eigen_support.cpp).
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "common/pool.hpp"
#include "common/result.hpp"

namespace qv::statistics::eigen {

// CPUs this process may use: a cgroup CPU quota when one is set, else the affinity mask, else the
// online CPUs; at least 1.
size_t available_cpus();

// A private pool of min(available CPUs, 10) threads, whatever the shared pool's size; a failure reads
// "线程池创建失败: " and the cause.
Result<pool::Arena> fixed_private_pool();

// All m eigenvalues of the row-major m x m matrix `a`, from its real Schur form (scaling, Hessenberg
// reduction, implicit double-shift QR). False when the iteration does not converge.
bool real_schur_eigenvalues(const double* a, size_t m, std::vector<std::complex<double>>& out);

// The real Schur form of the row-major m x m matrix `a`, row-major into `t`: Hessenberg reduction, then
// implicit double-shift QR steps, at most `max_steps` of them in all. False when the steps run out
// before every sub-diagonal entry has converged.
bool real_schur_form(const double* a, size_t m, int max_steps, std::vector<double>& t);

}  // namespace qv::statistics::eigen
