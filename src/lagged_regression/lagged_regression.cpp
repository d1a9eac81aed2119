#include "lagged_regression/lagged_regression.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Dense>

#include "common/alloc.hpp"

// The exact small kernels below are short loops of fixed trip counts whose summation order is pinned; fully
// unrolled they run about a third faster. Unrolling and vectorising element-wise steps never reorders a sum
// (no reassociation without fast-math), so the values stay the same bit for bit.
#pragma GCC optimize("O3", "unroll-loops")

namespace qv::lagged_regression {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

qv::Result<Plan> make_plan(size_t n, uint64_t past_periods, uint64_t future_periods) {
    if (future_periods > past_periods) return qv::value_error(kFutureAbovePast);
    // With no past value there is no lag order and no window: refused rather than a row loop from -1.
    if (past_periods == 0) return qv::value_error(kPastZero);
    Plan pl;
    pl.n = n;
    pl.P = past_periods;
    pl.F = future_periods;
    pl.x = past_periods - future_periods + 1;
    if (pl.x > UINT64_MAX / 2 || past_periods > UINT64_MAX - future_periods)
        return qv::allocation_error("滚动回归结果", UINT64_MAX, sizeof(double));
    pl.T = past_periods + future_periods;
    return pl;
}

qv::Result<std::vector<double>> nan_result(const Plan& pl) {
    if (pl.n == 0) return std::vector<double>{};
    const unsigned __int128 cells = static_cast<unsigned __int128>(pl.n) * pl.cols();
    if (cells > UINT64_MAX) return qv::allocation_error("滚动回归结果", UINT64_MAX, sizeof(double));
    return qv::try_vector<double>("滚动回归结果", static_cast<uint64_t>(cells), kNaN);
}

double r_squared(const double* a, const double* q, size_t N) {
    double sum = 0.0;
    for (size_t i = 0; i < N; ++i) sum += a[i];
    const double mean = sum / static_cast<double>(N);
    double ss_tot = 0.0, ss_res = 0.0;
    for (size_t i = 0; i < N; ++i) {
        const double d = a[i] - mean;
        ss_tot += d * d;
        const double e = a[i] - q[i];
        ss_res += e * e;
    }
    if (ss_tot >= 1e-15) {
        const double r2 = 1.0 - ss_res / ss_tot;
        return (std::isfinite(r2) && r2 >= -100.0) ? r2 : kNaN;
    }
    return ss_res < 1e-15 ? 1.0 : kNaN;
}

double score(const double* w, size_t k, size_t from, size_t to, const double* beta, double* pred) {
    const size_t N = to - from;
    // Each prediction sums its terms in column order; the lags in the outer loop let them advance together.
    for (size_t i = 0; i < N; ++i) pred[i] = beta[0];
    for (size_t c = 1; c <= k; ++c) {
        const double bc = beta[c];
        const double* lag = w + from - c;
        for (size_t i = 0; i < N; ++i) pred[i] += bc * lag[i];
    }
    for (size_t i = 0; i < N; ++i)
        if (!std::isfinite(pred[i])) return kNaN;
    for (size_t i = from; i < to; ++i)
        if (!std::isfinite(w[i])) return kNaN;
    return r_squared(w + from, pred, N);
}

namespace {
double factor_n(size_t m) { return m < 50 ? 2.0 : (m < 100 ? 1.0 : 0.5); }
double factor_v(double s2) { return s2 > 1000000.0 ? 2.0 : (s2 > 1000.0 ? 1.0 : 0.5); }

double sample_variance(const double* y, size_t m) {
    double sum = 0.0;
    for (size_t j = 0; j < m; ++j) sum += y[j];
    const double mean = sum / static_cast<double>(m);
    double ss = 0.0;
    for (size_t j = 0; j < m; ++j) ss += (y[j] - mean) * (y[j] - mean);
    return ss / (static_cast<double>(m) - 1.0);  // m = 1: 0/0, NaN
}
}  // namespace

double auto_alpha_exact(const double* y, size_t m, size_t p) {
    return factor_n(m) * std::sqrt(static_cast<double>(p)) * factor_v(sample_variance(y, m));
}

uint64_t variance_key(const double* y, size_t m) {
    const double k = std::round(sample_variance(y, m) * 1000.0);
    if (!(k > 0.0)) return 0;
    if (k >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(k);
}

double alpha_of_key(size_t m, size_t p, uint64_t v) {
    return std::sqrt(static_cast<double>(p)) * factor_n(m) * factor_v(static_cast<double>(v) / 1000.0);
}

double AlphaMemo::get(const double* y, size_t m, size_t p) {
    const Key key{m, p, variance_key(y, m)};
    if (auto it = map_.find(key); it != map_.end()) return it->second;
    const double a = alpha_of_key(m, p, key.v);
    map_.emplace(key, a);
    if (limit_ != 0 && map_.size() > limit_) map_.clear();
    return a;
}

namespace {

// The Cholesky solve is defined by the arithmetic of Eigen's LLT (unblocked below 32 rows) and its triangular
// vector solves, so that the buffered ridge versions never move by a bit. Below that size every step is a
// loop whose order is known; it is written out here on the caller's storage, without Eigen's dynamic
// dispatch. The orders that matter: pivots subtract a row's squared norm summed from its first term; a column
// below the pivot subtracts its products summed from zero, then is divided by the pivot; the substitutions
// work in panels of kSolvePanel, the backward one summing a panel's dot products in two even/odd lanes.
constexpr size_t kUnblockedLimit = 32;  // Eigen's LLT is unblocked below this size
constexpr size_t kSolvePanel = 8;       // Eigen's triangular vector-solve panel width
static_assert(EIGEN_TUNE_TRIANGULAR_PANEL_WIDTH == kSolvePanel &&
                  Eigen::internal::packet_traits<double>::size == 2,
              "the exact Cholesky kernels assume Eigen's SSE2 double layout: re-derive them for this target");

// Σ u_t·v_t for t < k as Eigen's vectorised sum runs it: pairs in two lanes (a second pair of lanes from four
// terms on), the lanes added, an odd last term added at the end.
inline double lane_dot(const double* u, const double* v, size_t k) {
    if (k < 2) return u[0] * v[0];
    const size_t pairs = k / 2 * 2, quads = k / 4 * 4;
    double a0 = u[0] * v[0], a1 = u[1] * v[1];
    if (pairs > 2) {
        double b0 = u[2] * v[2], b1 = u[3] * v[3];
        for (size_t t = 4; t < quads; t += 4) {
            a0 = a0 + u[t] * v[t];
            a1 = a1 + u[t + 1] * v[t + 1];
            b0 = b0 + u[t + 2] * v[t + 2];
            b1 = b1 + u[t + 3] * v[t + 3];
        }
        a0 = a0 + b0;
        a1 = a1 + b1;
        if (pairs > quads) {
            a0 = a0 + u[quads] * v[quads];
            a1 = a1 + u[quads + 1] * v[quads + 1];
        }
    }
    double res = a0 + a1;
    if (k & 1) res = res + u[k - 1] * v[k - 1];
    return res;
}

// g: p x p column-major (symmetric, the lower triangle is read and overwritten by L); b becomes β.
template <size_t kp>
bool cholesky_solve_small(double* g, double* b, size_t p_runtime) {
    const size_t p = kp ? kp : p_runtime;
    auto L = [g, p](size_t i, size_t j) -> double& { return g[i + j * p]; };
    for (size_t k = 0; k < p; ++k) {
        double x = L(k, k);
        if (k > 0) {
            double sq = L(k, 0) * L(k, 0);
            for (size_t j = 1; j < k; ++j) sq = sq + L(k, j) * L(k, j);
            x -= sq;
        }
        if (!(x > 0.0)) return false;  // a pivot not above zero, NaN included
        L(k, k) = x = std::sqrt(x);
        if (k > 0 && k + 1 < p) {
            double c[kUnblockedLimit] = {};
            for (size_t j = 0; j < k; ++j)
                for (size_t i = k + 1; i < p; ++i) c[i] = L(i, j) * L(k, j) + c[i];
            for (size_t i = k + 1; i < p; ++i) L(i, k) = L(i, k) + c[i] * -1.0;
        }
        for (size_t i = k + 1; i < p; ++i) L(i, k) /= x;
    }
    // L·z = b, forward in panels; the rows past a panel lose its products summed from zero.
    for (size_t pi = 0; pi < p; pi += kSolvePanel) {
        const size_t end = std::min(p, pi + kSolvePanel);
        for (size_t i = pi; i < end; ++i) {
            if (b[i] == 0.0) continue;
            b[i] /= L(i, i);
            for (size_t s = i + 1; s < end; ++s) b[s] -= b[i] * L(s, i);
        }
        if (end < p) {
            double c[kUnblockedLimit] = {};
            for (size_t j = pi; j < end; ++j)
                for (size_t r = end; r < p; ++r) c[r] = L(r, j) * b[j] + c[r];
            for (size_t r = end; r < p; ++r) b[r] = b[r] + c[r] * -1.0;
        }
    }
    // Lᵀ·β = z, backward in panels from the bottom; row i of Lᵀ is column i of L, contiguous.
    for (size_t pi = p; pi > 0;) {
        const size_t pw = std::min(pi, kSolvePanel), start = pi - pw;
        if (const size_t cols = p - pi; cols > 0)
            for (size_t r = start; r < pi; ++r) {
                const double* u = &L(pi, r);
                double l0 = 0.0, l1 = 0.0;
                size_t j = 0;
                for (; j + 2 <= cols; j += 2) {
                    l0 = u[j] * b[pi + j] + l0;
                    l1 = u[j + 1] * b[pi + j + 1] + l1;
                }
                double cc = l0 + l1;
                for (; j < cols; ++j) cc += u[j] * b[pi + j];
                b[r] = b[r] + -1.0 * cc;
            }
        for (size_t k = 0; k < pw; ++k) {
            const size_t i = pi - k - 1;
            if (k > 0) b[i] -= lane_dot(&L(i + 1, i), b + i + 1, k);
            if (b[i] != 0.0) b[i] /= L(i, i);
        }
        pi = start;
    }
    return true;
}

bool cholesky_solve_eigen(double* g, double* b, size_t p) {
    const auto n = static_cast<Eigen::Index>(p);
    Eigen::Map<Eigen::MatrixXd> G(g, n, n);  // symmetric: the storage order does not matter
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(G);
    if (llt.info() != Eigen::Success) return false;
    // Eigen stops only at a pivot <= 0; a NaN pivot must fail as well.
    if (!(G.diagonal().array() > 0.0).all()) return false;
    Eigen::Map<Eigen::VectorXd> x(b, n);
    llt.solveInPlace(x);
    return true;
}

}  // namespace

bool cholesky_solve(double* g, double* b, size_t p) {
    switch (p) {
        case 1: return cholesky_solve_small<1>(g, b, p);
        case 2: return cholesky_solve_small<2>(g, b, p);
        case 3: return cholesky_solve_small<3>(g, b, p);
        case 4: return cholesky_solve_small<4>(g, b, p);
        case 5: return cholesky_solve_small<5>(g, b, p);
        case 6: return cholesky_solve_small<6>(g, b, p);
        case 7: return cholesky_solve_small<7>(g, b, p);
        case 8: return cholesky_solve_small<8>(g, b, p);
        case 9: return cholesky_solve_small<9>(g, b, p);
        case 10: return cholesky_solve_small<10>(g, b, p);
        case 11: return cholesky_solve_small<11>(g, b, p);
        case 12: return cholesky_solve_small<12>(g, b, p);
        case 13: return cholesky_solve_small<13>(g, b, p);
        case 14: return cholesky_solve_small<14>(g, b, p);
        case 15: return cholesky_solve_small<15>(g, b, p);
        case 16: return cholesky_solve_small<16>(g, b, p);
        default:
            return p < kUnblockedLimit ? cholesky_solve_small<0>(g, b, p) : cholesky_solve_eigen(g, b, p);
    }
}

namespace {

// The inverse fit is defined by the arithmetic of Eigen's full-pivot LU inverse and its products, so that the
// results never move by a bit. For a small design (m + 2p below Eigen's coefficient-based product threshold)
// every one of those operations is a short loop whose order is known: it is written out here on stack arrays,
// operation for operation, instead of paying for dynamic matrices, allocation and dispatch on every fit.
// Larger designs go through Eigen itself, with a workspace per lag order kept for the whole call.
constexpr size_t kLazyProductLimit = 20;  // Eigen's EIGEN_GEMM_TO_COEFFBASED_THRESHOLD
constexpr size_t kSmallM = 15;            // m >= p and m + 2p < 20 give p <= 6 and m <= 15
constexpr size_t kTriPanel = 4;           // Eigen's triangular-solve panel width for double on SSE2
static_assert(EIGEN_GEMM_TO_COEFFBASED_THRESHOLD == kLazyProductLimit &&
                  std::max<size_t>(Eigen::internal::gebp_traits<double, double>::mr,
                                   Eigen::internal::gebp_traits<double, double>::nr) == kTriPanel,
              "the exact inverse kernels assume Eigen's SSE2 double layout: re-derive them for this target");

bool small_design(size_t m, size_t p) { return m >= p && m + 2 * p < kLazyProductLimit; }

// Column-major p x p matrices, as Eigen keeps them; p fixed at compile time so that the loops unroll.
template <size_t p>
struct SmallMat {
    double v[p * p];
    double& operator()(size_t i, size_t j) { return v[i + j * p]; }
    double operator()(size_t i, size_t j) const { return v[i + j * p]; }
};

// Solves in place the p right-hand sides in c (column-major) against the unit lower (upper = false) or upper
// triangle of lu, in panels of kTriPanel rows: inside a panel each solved value is scaled by the reciprocal of
// the diagonal and subtracted from the rows below (above) it; the rows beyond the panel then lose the panel's
// accumulated product in one subtraction.
template <size_t p, bool upper>
void tri_solve(const SmallMat<p>& lu, SmallMat<p>& c) {
    for (size_t col = 0; col < p; ++col) {
        for (size_t k1 = 0; k1 < p; k1 += kTriPanel) {
            const size_t pw = std::min(p - k1, kTriPanel);
            for (size_t k = 0; k < pw; ++k) {
                const size_t rs = pw - k - 1;
                const size_t i = upper ? p - k1 - k - 1 : k1 + k;
                const size_t s = upper ? i - rs : i + 1;
                if (upper) c(i, col) *= 1.0 / lu(i, i);
                const double b = c(i, col);
                for (size_t i3 = 0; i3 < rs; ++i3) c(s + i3, col) -= b * lu(s + i3, i);
            }
            const size_t rest = p - k1 - pw;
            const size_t block = upper ? p - k1 - pw : k1;
            const size_t target = upper ? 0 : k1 + pw;
            for (size_t t = target; t < target + rest; ++t) {
                double acc = 0.0;
                for (size_t d = 0; d < pw; ++d) acc = lu(t, block + d) * c(block + d, col) + acc;
                c(t, col) = c(t, col) + acc * -1.0;
            }
        }
    }
}

// β = (G⁻¹Xᵀ)·y of a small design, G = XᵀX (+ alpha·I); false when G is not invertible by the full-pivot LU's
// rank test or β is not finite.
template <size_t p>
bool small_inverse_fit(const double* w, size_t m, bool ridge, double alpha, double* beta) {
    constexpr size_t k = p - 1;
    double X[kSmallM * p];  // row-major design
    for (size_t j = 0; j < m; ++j) {
        X[j * p] = 1.0;
        for (size_t c = 1; c <= k; ++c) X[j * p + c] = w[j + k - c];
    }
    SmallMat<p> lu;
    for (size_t l = 0; l < p; ++l)
        for (size_t i = l; i < p; ++i) lu(i, l) = 0.0;
    for (size_t j = 0; j < m; ++j)
        for (size_t l = 0; l < p; ++l)
            for (size_t i = l; i < p; ++i) lu(i, l) = X[j * p + i] * X[j * p + l] + lu(i, l);
    for (size_t l = 0; l < p; ++l)
        for (size_t i = l + 1; i < p; ++i) lu(l, i) = lu(i, l);
    if (ridge)
        for (size_t i = 0; i < p; ++i) lu(i, i) += alpha;

    // Full-pivot LU: the largest |value| of the corner (first in column-major order on ties), swapped to the
    // diagonal, the column below divided by it, the corner updated by the outer product.
    size_t row_t[p], col_t[p];
    double max_pivot = 0.0;
    for (size_t kk = 0; kk < p; ++kk) {
        double best = std::abs(lu(kk, kk));
        size_t br = kk, bc = kk;
        for (size_t j = kk; j < p; ++j)
            for (size_t i = (j == kk ? kk + 1 : kk); i < p; ++i)
                if (const double a = std::abs(lu(i, j)); a > best) {
                    best = a;
                    br = i;
                    bc = j;
                }
        if (best == 0.0) return false;  // rank below p
        if (best > max_pivot) max_pivot = best;
        row_t[kk] = br;
        col_t[kk] = bc;
        if (br != kk)
            for (size_t j = 0; j < p; ++j) std::swap(lu(kk, j), lu(br, j));
        if (bc != kk)
            for (size_t i = 0; i < p; ++i) std::swap(lu(i, kk), lu(i, bc));
        if (kk + 1 < p) {
            const double piv = lu(kk, kk);
            for (size_t i = kk + 1; i < p; ++i) lu(i, kk) /= piv;
            for (size_t j = kk + 1; j < p; ++j) {
                const double r = lu(kk, j);
                for (size_t i = kk + 1; i < p; ++i) lu(i, j) -= r * lu(i, kk);
            }
        }
    }
    const double threshold = std::abs(max_pivot) * (std::numeric_limits<double>::epsilon() * double(p));
    for (size_t i = 0; i < p; ++i)
        if (!(std::abs(lu(i, i)) > threshold)) return false;

    // Inverse: the identity permuted by the row transpositions, the two triangular solves, then the rows placed
    // by the column transpositions.
    size_t pidx[p], qidx[p];
    for (size_t i = 0; i < p; ++i) pidx[i] = qidx[i] = i;
    for (size_t kk = p; kk-- > 0;) std::swap(pidx[kk], pidx[row_t[kk]]);
    for (size_t kk = 0; kk < p; ++kk) std::swap(qidx[kk], qidx[col_t[kk]]);
    SmallMat<p> c;
    for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j < p; ++j) c(pidx[i], j) = i == j ? 1.0 : 0.0;
    tri_solve<p, false>(lu, c);
    tri_solve<p, true>(lu, c);
    SmallMat<p> inv;
    for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j < p; ++j) inv(qidx[i], j) = c(i, j);

    // β_i = Σ_j (Σ_d inv(i, d)·X(j, d))·y_j, both sums in order from zero.
    const double* y = w + k;
    double b[p] = {};
    for (size_t j = 0; j < m; ++j)
        for (size_t i = 0; i < p; ++i) {
            double acc = 0.0;
            for (size_t d = 0; d < p; ++d) acc = inv(i, d) * X[j * p + d] + acc;
            b[i] = acc * y[j] + b[i];
        }
    for (size_t i = 0; i < p; ++i) {
        if (!std::isfinite(b[i])) return false;
        beta[i] = b[i];
    }
    return true;
}

bool small_inverse_fit(const double* w, size_t k, size_t m, bool ridge, double alpha, double* beta) {
    switch (k + 1) {
        case 2: return small_inverse_fit<2>(w, m, ridge, alpha, beta);
        case 3: return small_inverse_fit<3>(w, m, ridge, alpha, beta);
        case 4: return small_inverse_fit<4>(w, m, ridge, alpha, beta);
        case 5: return small_inverse_fit<5>(w, m, ridge, alpha, beta);
        case 6: return small_inverse_fit<6>(w, m, ridge, alpha, beta);
        default: return false;  // small_design() admits no other size
    }
}

// Eigen's own evaluation for the designs past the small limit; each lag order keeps its matrices and its
// decomposition for the whole call, so the fits of a call allocate only Eigen's internal temporaries.
struct EigenInverseWork {
    RowMat X;
    Eigen::MatrixXd G, GiXt;
    Eigen::VectorXd b;
    Eigen::FullPivLU<Eigen::MatrixXd> lu;
};

// Least squares through the explicit inverse of XᵀX + alpha·I, then (G⁻¹Xᵀ)·y. With alpha 0 this is exactly
// the plain least squares, so the ridge function with alpha = 0 returns the OLS array bit for bit.
struct InverseFitter {
    const Plan& pl;
    bool ridge;
    std::optional<double> alpha;
    std::vector<double> beta;
    std::vector<EigenInverseWork> work;  // by lag order, for the designs past the small limit

    InverseFitter(const Plan& plan, bool r, std::optional<double> a)
        : pl(plan), ridge(r), alpha(a), beta(plan.x + 1) {}

    bool begin_row(const double*, bool) { return true; }

    const double* fit(const double* w, size_t k) {
        const size_t m = pl.P - k, p = k + 1;
        if (m < p) return nullptr;
        const double a = !ridge ? 0.0 : (alpha ? *alpha : auto_alpha_exact(w + k, m, p));
        if (small_design(m, p)) return small_inverse_fit(w, k, m, ridge, a, beta.data()) ? beta.data() : nullptr;
        if (work.size() <= k) work.resize(k + 1);
        EigenInverseWork& ws = work[k];
        ws.X.resize(m, p);
        for (size_t j = 0; j < m; ++j) {
            ws.X(j, 0) = 1.0;
            for (size_t c = 1; c <= k; ++c) ws.X(j, c) = w[j + k - c];
        }
        Eigen::Map<const Eigen::VectorXd> y(w + k, static_cast<Eigen::Index>(m));
        ws.G.noalias() = ws.X.transpose() * ws.X;
        if (ridge) ws.G.diagonal().array() += a;
        ws.lu.compute(ws.G);
        if (!ws.lu.isInvertible()) return nullptr;
        ws.GiXt.noalias() = ws.lu.inverse() * ws.X.transpose();
        ws.b.noalias() = ws.GiXt * y;
        if (!ws.b.allFinite()) return nullptr;
        std::copy(ws.b.data(), ws.b.data() + p, beta.data());
        return beta.data();
    }
};

qv::Result<std::vector<double>> run_inverse(std::span<const double> s, uint64_t P, uint64_t F, bool ridge,
                                            std::optional<double> alpha) {
    auto pl = make_plan(s.size(), P, F);
    if (!pl) return std::move(pl).error();
    auto R = nan_result(*pl);
    if (!R) return R;
    InverseFitter f(*pl, ridge, alpha);
    roll(s.data(), *pl, R->data(), f);
    return R;
}

}  // namespace

qv::Result<std::vector<double>> rolling_lagged_regression(std::span<const double> s, uint64_t P, uint64_t F) {
    return run_inverse(s, P, F, false, std::nullopt);
}

qv::Result<std::vector<double>> rolling_lagged_regression_ridge(std::span<const double> s, uint64_t P, uint64_t F,
                                                                std::optional<double> alpha) {
    return run_inverse(s, P, F, true, alpha);
}

}  // namespace qv::lagged_regression
