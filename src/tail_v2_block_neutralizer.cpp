/*
 * Removes style exposure from factor values one date at a time. On each date, stocks with complete
 * style rows form an exposure matrix X, and each factor's non-NaN values, ranked if asked, are
 * regressed on it. The residuals are written out, and NaN stays wherever a date, factor or stock
 * cannot be fitted. Under V2 each factor builds its own normal equations and solve_beta solves
 * them. Under Legacy one operator (X^T X)^{-1} X^T is built per date and applied to every factor.
 * neutralize_block runs the dates in parallel, each writing its own N x F slab of the T x N x F
 * output.
 */
#include "tail_v2_block_neutralizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/pool.hpp"

namespace qv::tail_v2 {

// Assigns ranks 1..n in ascending order. Ties get distinct ranks in their original order rather
// than averages: [3, 1, 3] gives [2, 1, 3]. It is called here only with NaN already removed.
std::vector<double> rank_valid_values(const std::vector<double>& values)
{
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    std::vector<double> ranks(values.size());
    for (size_t r = 0; r < order.size(); ++r) ranks[order[r]] = static_cast<double>(r + 1);
    return ranks;
}

// Solves A beta = b for a symmetric K x K matrix A. A and b are taken by value because the LU path
// overwrites both. The result is nullopt only when LU meets an exactly zero pivot.
std::optional<std::vector<double>> solve_beta(std::vector<double> A, std::vector<double> b, size_t K)
{
    // Cholesky A = L L^T; a zero, negative or NaN pivot sends the system to the LU path.
    std::vector<double> L(K * K, 0.0);
    bool chol = true;
    for (size_t j = 0; j < K && chol; ++j) {
        double d = A[j * K + j];
        for (size_t k = 0; k < j; ++k) d -= L[j * K + k] * L[j * K + k];
        // Cholesky writes only to L, so A is still intact for the LU fallback when it stops here.
        if (!(d > 0.0)) {
            chol = false;
            break;
        }
        const double ljj = std::sqrt(d);
        L[j * K + j] = ljj;
        for (size_t i = j + 1; i < K; ++i) {
            double s = A[i * K + j];
            for (size_t k = 0; k < j; ++k) s -= L[i * K + k] * L[j * K + k];
            L[i * K + j] = s / ljj;
        }
    }
    std::vector<double> beta(K);
    if (chol) {
        std::vector<double> z(K);
        for (size_t i = 0; i < K; ++i) {
            double s = b[i];
            for (size_t k = 0; k < i; ++k) s -= L[i * K + k] * z[k];
            z[i] = s / L[i * K + i];
        }
        // Back substitution with L^T, which reads L column-wise instead of forming the transpose.
        for (size_t i = K; i-- > 0;) {
            double s = z[i];
            for (size_t k = i + 1; k < K; ++k) s -= L[k * K + i] * beta[k];
            beta[i] = s / L[i * K + i];
        }
        return beta;
    }
    // LU with partial pivoting, in place; the permutation is applied to b as rows swap.
    for (size_t c = 0; c < K; ++c) {
        size_t piv = c;
        double best = std::abs(A[c * K + c]);
        for (size_t r = c + 1; r < K; ++r)
            if (std::abs(A[r * K + c]) > best) {
                best = std::abs(A[r * K + c]);
                piv = r;
            }
        if (piv != c) {
            for (size_t k = 0; k < K; ++k) std::swap(A[c * K + k], A[piv * K + k]);
            std::swap(b[c], b[piv]);
        }
        const double p = A[c * K + c];
        if (p == 0.0) continue;  // reported below, at the back substitution
        for (size_t r = c + 1; r < K; ++r) {
            const double f = A[r * K + c] / p;
            A[r * K + c] = f;
            for (size_t k = c + 1; k < K; ++k) A[r * K + k] -= f * A[c * K + k];
        }
    }
    std::vector<double> y(K);
    // Forward substitution with the unit lower factor stored below the diagonal. Its ones are
    // implied, so no division is needed.
    for (size_t i = 0; i < K; ++i) {
        double s = b[i];
        for (size_t k = 0; k < i; ++k) s -= A[i * K + k] * y[k];
        y[i] = s;
    }
    for (size_t i = K; i-- > 0;) {
        if (A[i * K + i] == 0.0) return std::nullopt;
        double s = y[i];
        for (size_t k = i + 1; k < K; ++k) s -= A[i * K + k] * beta[k];
        beta[i] = s / A[i * K + i];
    }
    return beta;
}

// With fewer stocks than style columns X^T X is singular, so no operator is built.
std::optional<std::vector<double>> compute_regression_operator(const std::vector<double>& X, size_t S, size_t K)
{
    if (S < K) return std::nullopt;
    return regression_operator_exact(X, S, K);
}

// Returns the K x S operator (X^T X)^{-1} X^T in row-major order for a row-major S x K matrix X,
// so beta = op y for any y of length S.
std::optional<std::vector<double>> regression_operator_exact(const std::vector<double>& X, size_t S, size_t K)
{
    // X^T X as a full product, then Gauss-Jordan with partial pivoting: only an exactly zero
    // pivot counts as singular.
    std::vector<double> M(K * 2 * K, 0.0);
    const size_t W = 2 * K;
    for (size_t i = 0; i < K; ++i) {
        for (size_t j = 0; j < K; ++j) {
            double s = 0.0;
            for (size_t r = 0; r < S; ++r) s += X[r * K + i] * X[r * K + j];
            M[i * W + j] = s;
        }
        // The right half starts as the identity and holds the inverse of X^T X once the left half
        // is reduced.
        M[i * W + K + i] = 1.0;
    }
    for (size_t c = 0; c < K; ++c) {
        size_t piv = c;
        double best = std::abs(M[c * W + c]);
        for (size_t r = c + 1; r < K; ++r)
            if (std::abs(M[r * W + c]) > best) {
                best = std::abs(M[r * W + c]);
                piv = r;
            }
        if (best == 0.0) return std::nullopt;  // exactly singular
        if (piv != c)
            for (size_t k = 0; k < W; ++k) std::swap(M[c * W + k], M[piv * W + k]);
        const double p = M[c * W + c];
        // Scales the pivot row to 1, then clears the pivot column in every other row, above as
        // well as below.
        for (size_t k = 0; k < W; ++k) M[c * W + k] /= p;
        for (size_t r = 0; r < K; ++r) {
            if (r == c) continue;
            const double f = M[r * W + c];
            if (f == 0.0) continue;
            for (size_t k = 0; k < W; ++k) M[r * W + k] -= f * M[c * W + k];
        }
    }
    std::vector<double> op(K * S, 0.0);
    for (size_t k = 0; k < K; ++k)
        for (size_t r = 0; r < S; ++r) {
            double s = 0.0;
            for (size_t j = 0; j < K; ++j) s += M[k * W + K + j] * X[r * K + j];
            op[k * S + r] = s;
        }
    return op;
}

namespace {

// Neutralizes every factor on date t into slab, which is the date's N x F part of the output and
// already holds NaN.
template <class In, class Out>
void neutralize_date(View3<In> style, View3<In> factor, size_t t, bool rank_before, uint64_t min_valid,
                     NeutralizeRules rules, Out* slab)
{
    const size_t N = style.d1, K = style.d2, F = factor.d2;
    std::vector<size_t> listed;
    std::vector<double> X;
    for (size_t n = 0; n < N; ++n) {
        bool complete = true;
        for (size_t k = 0; k < K && complete; ++k) complete = !std::isnan(static_cast<double>(style(t, n, k)));
        // A stock with any NaN exposure is dropped from this date for all factors.
        if (!complete) continue;
        listed.push_back(n);
        for (size_t k = 0; k < K; ++k) X.push_back(static_cast<double>(style(t, n, k)));
    }
    const size_t S = listed.size();
    // Too few complete stocks leaves the whole date NaN; min_valid 0 sets no floor.
    if (S < min_valid) return;
    std::optional<std::vector<double>> op;
    // Legacy builds one operator for the date from all S complete stocks. If that fails, every
    // factor of the date stays NaN.
    if (rules == NeutralizeRules::Legacy) {
        op = compute_regression_operator(X, S, K);
        if (!op) return;
    }
    std::vector<size_t> pos;  // participating stocks' positions in the style list
    std::vector<double> y;
    for (size_t f = 0; f < F; ++f) {
        pos.clear();
        y.clear();
        for (size_t p = 0; p < S; ++p) {
            const double v = static_cast<double>(factor(t, listed[p], f));
            if (std::isnan(v)) continue;
            pos.push_back(p);
            y.push_back(v);
        }
        const size_t m = pos.size();
        // A factor needs at least min_valid stocks that have both complete exposures and a factor
        // value.
        if (m < min_valid) continue;
        // With rank_before, both the regression and the written residuals are in rank units, 1..m.
        if (rank_before) y = rank_valid_values(y);
        std::vector<double> beta(K, 0.0);
        if (rules == NeutralizeRules::V2) {
            std::vector<double> A(K * K, 0.0), b(K, 0.0);
            // V2 uses only the participating rows. It fills the lower triangle of X^T X and then
            // mirrors it.
            for (size_t i = 0; i < m; ++i) {
                const double* x = &X[pos[i] * K];
                for (size_t k = 0; k < K; ++k) {
                    b[k] += y[i] * x[k];
                    for (size_t j = 0; j <= k; ++j) A[k * K + j] += x[k] * x[j];
                }
            }
            for (size_t k = 0; k < K; ++k)
                for (size_t j = k + 1; j < K; ++j) A[k * K + j] = A[j * K + k];
            auto sol = solve_beta(std::move(A), std::move(b), K);
            // An unsolvable system leaves this factor's column NaN for the date.
            if (!sol) continue;
            beta = std::move(*sol);
        } else {
            for (size_t k = 0; k < K; ++k) {
                double s = 0.0;
                // The sum runs over participating stocks only. A stock whose factor is NaN
                // therefore enters the all-stock operator as if its value were zero.
                for (size_t i = 0; i < m; ++i) s += y[i] * (*op)[k * S + pos[i]];
                beta[k] = s;
            }
        }
        for (size_t i = 0; i < m; ++i) {
            const double* x = &X[pos[i] * K];
            double fit = 0.0;
            for (size_t k = 0; k < K; ++k) fit += x[k] * beta[k];
            // The residual goes to the stock's row in the N x F slab; stocks outside the fit keep
            // NaN.
            slab[listed[pos[i]] * F + f] = static_cast<Out>(y[i] - fit);
        }
    }
}

}  // namespace

template <class In, class Out>
Result<std::vector<Out>> neutralize_block(View3<In> style, View3<In> factor, bool rank_before, uint64_t min_valid,
                                          NeutralizeRules rules)
{
    if (style.d0 != factor.d0 || style.d1 != factor.d1) return value_error(kShapeMismatch);
    const size_t T = factor.d0, N = factor.d1, F = factor.d2;
    // The output size in bytes must fit in int64. Dividing the limit instead of multiplying tests
    // T * N * F * sizeof(Out) without overflowing.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / sizeof(Out);
    if ((N && F && T > limit / N / F) || (F && N > limit / F))
        return value_error(rules == NeutralizeRules::V2 ? "neutralize 输出形状构造失败"
                                                        : "legacy neutralize 输出形状构造失败");
    std::vector<Out> out(T * N * F, std::numeric_limits<Out>::quiet_NaN());
    // With N or F zero the output is empty, so no work runs.
    if (N == 0 || F == 0) return out;
    // Each task writes only its own slab at t * N * F, so the dates run in parallel without
    // sharing output.
    pool::shared_arena().parallel_for(0, T, [&](size_t t) {
        neutralize_date<In, Out>(style, factor, t, rank_before, min_valid, rules, out.data() + t * N * F);
    });
    return out;
}

template Result<std::vector<double>> neutralize_block<double, double>(View3<double>, View3<double>, bool, uint64_t,
                                                                      NeutralizeRules);
template Result<std::vector<double>> neutralize_block<float, double>(View3<float>, View3<float>, bool, uint64_t,
                                                                     NeutralizeRules);
template Result<std::vector<float>> neutralize_block<float, float>(View3<float>, View3<float>, bool, uint64_t,
                                                                   NeutralizeRules);

}  // namespace qv::tail_v2
