/*
 * Measures how strongly bid and ask volume changes move together, using 20 columns of volumes. The
 * last window+1 rows become log(1+v) changes, and the sample covariance of those changes is
 * formed. A 1e-8 ridge is added to it when any eigenvalue is at or below 1e-10. The factor is the
 * log-determinant of the covariance with its bid-ask cross blocks zeroed, minus that of the full
 * covariance. Each log-determinant is a sum of logs of eigenvalues from a symmetric eigen-solver.
 */
#include "ghost_market_maker.hpp"

#include <cmath>
#include <string>

#include <Eigen/Dense>

namespace qv::ghost_market_maker {

std::vector<double> calculate_eigenvalues(const std::vector<double>& m, size_t n)
{
    // m is read row-major and must hold n*n values; the self-adjoint solver reads only the lower
    // triangle, so an asymmetric m is treated as its mirrored lower half.
    Eigen::MatrixXd M(n, n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) M(i, j) = m[i * n + j];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(M, Eigen::EigenvaluesOnly);
    // If the solver fails, every entry stays NaN.
    std::vector<double> ev(n, std::nan(""));
    if (es.info() == Eigen::Success)
        for (size_t i = 0; i < n; ++i) ev[i] = es.eigenvalues()[static_cast<Eigen::Index>(i)];
    return ev;
}

Result<double> calculate_log_determinant(const std::vector<double>& m, size_t n)
{
    // Eigenvalues at or below 1e-10, and NaN ones, are skipped, so a singular matrix yields the
    // log of the product of its remaining eigenvalues instead of -inf.
    double s = -0.0;
    for (double l : calculate_eigenvalues(m, n))
        if (l > 1e-10) s += std::log(l);
    if (!std::isfinite(s)) return value_error("行列式计算失败，矩阵可能过于奇异");
    return s;
}

Result<double> calculate_factor_from_matrix(const std::vector<double>& m)
{
    // B keeps the two 10 x 10 diagonal blocks (columns 0-9 with each other, 10-19 with each other)
    // and zeroes every bid-ask cross term.
    std::vector<double> B(400, 0.0);
    for (size_t i = 0; i < 20; ++i)
        for (size_t j = 0; j < 20; ++j)
            if ((i < 10) == (j < 10)) B[i * 20 + j] = m[i * 20 + j];
    QV_ASSIGN_OR_RETURN(double full, calculate_log_determinant(m, 20));
    QV_ASSIGN_OR_RETURN(double block, calculate_log_determinant(B, 20));
    // For a positive definite matrix, Fischer's inequality makes this non-negative, and it is zero
    // when all cross-covariances are zero.
    return block - full;
}

Result<double> calculate_ghost_market_maker_factor(View2<double> V, uint64_t w)
{
    if (V.cols != 20)
        return value_error("输入数据必须是20列（10档买量+10档卖量），当前为" + std::to_string(V.cols) + "列");
    const size_t n = V.rows;
    // A covariance needs two changes at least, and the factor is meaningless without the rows:
    // refusing such input beats a 0.0 that reads as "no coupling".
    if (w < 2) return value_error("window 必须至少为 2，当前为 " + std::to_string(w));
    if (n <= w)
        return value_error("数据行数不足: 需要至少 window+1=" + std::to_string(w + 1) + " 行，当前为 " + std::to_string(n));
    // Only the w+1 rows that enter the changes are checked; earlier rows may hold anything.
    for (size_t i = n - 1 - w; i < n; ++i)
        for (size_t j = 0; j < 20; ++j)
            if (!std::isfinite(V(i, j)))
                return value_error("成交量含 NaN 或无穷值（行 " + std::to_string(i) + "，列 " + std::to_string(j) + "）");
    // Example: n = 100, w = 10 gives first = 89, so rows 89..99 give 10 changes.
    const size_t first = n - 1 - w;  // first change row in the window
    std::vector<double> D(w * 20);
    for (size_t r = 0; r < w; ++r)
        for (size_t j = 0; j < 20; ++j)
            D[r * 20 + j] = std::log(V(first + r + 1, j) + 1.0) - std::log(V(first + r, j) + 1.0);
    double mu[20] = {};
    for (size_t j = 0; j < 20; ++j) {
        for (size_t r = 0; r < w; ++r) mu[j] += D[r * 20 + j];
        mu[j] /= static_cast<double>(w);
    }
    std::vector<double> S(400, 0.0);
    for (size_t a = 0; a < 20; ++a)
        for (size_t b = 0; b <= a; ++b) {
            double s = 0;
            for (size_t r = 0; r < w; ++r) s += (D[r * 20 + a] - mu[a]) * (D[r * 20 + b] - mu[b]);
            // Only b <= a is summed and then mirrored; the divisor w-1 gives the sample
            // covariance.
            S[a * 20 + b] = S[b * 20 + a] = s / static_cast<double>(w - 1);
        }
    bool ridge = false;
    for (double l : calculate_eigenvalues(S, 20))
        if (!(l > 1e-10)) ridge = true;
    if (ridge)
        for (size_t i = 0; i < 20; ++i) S[i * 20 + i] += 1e-8;
    return calculate_factor_from_matrix(S);
}

}  // namespace qv::ghost_market_maker
