/*
 * Fits a lagged least-squares model per stock on the previous period and scores every model on
 * every stock's current period as R^2. The resulting N x N matrix is then summarised into kStats
 * rows per stock. window_design builds the lag matrices, and ols_with_intercept_safe fits them.
 * plain_38 forms the score matrix, and extract_38_stats or its weighted form turns row s and
 * column s into column s of a (kStats, N) output. autoreg_38 and crossvar_38 check that their
 * inputs share one shape and then delegate to plain_38.
 */
#include "cross_stock_regression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::cross_stock {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finite(double v) { return std::isfinite(v); }

// The ascending sort both medians use; every value that reaches it is finite.
void sort_values(std::vector<double>& v)
{
    // Adjacent swaps leave equal values in order; the comment above explains why NaN needs no
    // handling.
    if (v.size() <= 20) {
        for (size_t i = 1; i < v.size(); ++i)
            for (size_t j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
    } else {
        std::sort(v.begin(), v.end());
    }
}

Moments plain_moments(const std::vector<double>& x)
{
    const size_t n = x.size();
    // Fewer than 3 values or any NaN gives all four moments NaN.
    if (n < 3) return {kNaN, kNaN, kNaN, kNaN};
    for (double v : x)
        if (std::isnan(v)) return {kNaN, kNaN, kNaN, kNaN};
    double s = 0;
    for (double v : x) s += v;
    const double nd = static_cast<double>(n), mean = s / nd;
    double m2 = 0, m3 = 0, m4 = 0;
    for (double v : x) {
        const double d = v - mean;
        m2 += d * d;
        m3 += d * d * d;
        m4 += d * d * d * d;
    }
    // A constant sample has sd 0, while skew and kurtosis are undefined.
    if (m2 <= 0) return {mean, 0.0, kNaN, kNaN};
    // sd uses n - 1. Skew is sqrt(n)*m3/m2^1.5 and kurtosis is n*m4/m2^2 - 3, both from sums of
    // central powers.
    return {mean, std::sqrt(m2 / (nd - 1)), std::sqrt(nd) * m3 / std::pow(m2, 1.5), nd * m4 / (m2 * m2) - 3.0};
}

double pearson_pairs(const std::vector<std::pair<double, double>>& P)
{
    // Fewer than 3 pairs, or zero variance on either side, gives NaN instead of 0.
    if (P.size() < 3) return kNaN;
    double sx = 0, sy = 0;
    for (auto [x, y] : P) sx += x, sy += y;
    const double n = static_cast<double>(P.size()), mx = sx / n, my = sy / n;
    double sxy = 0, sxx = 0, syy = 0;
    for (auto [x, y] : P) {
        sxy += (x - mx) * (y - my);
        sxx += (x - mx) * (x - mx);
        syy += (y - my) * (y - my);
    }
    if (sxx <= 0 || syy <= 0) return kNaN;
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

double vmax(const std::vector<double>& v)
{
    // Skips non-finite values; NaN is returned only when nothing finite is present.
    double m = kNaN;
    for (double x : v)
        if (finite(x) && (std::isnan(m) || x > m)) m = x;
    return m;
}
double vmin(const std::vector<double>& v)
{
    double m = kNaN;
    for (double x : v)
        if (finite(x) && (std::isnan(m) || x < m)) m = x;
    return m;
}

}  // namespace

Design window_design(View1<double> y, const View1<double>* x, size_t a, size_t z, size_t L)
{
    Design d;
    // p is L lags of y, plus L lags of x when x is given.
    d.p = x ? 2 * L : L;
    const size_t rows = z + 1 - a;
    // With too few rows, n stays 0 and X is empty while p is still set.
    if (rows <= L) return d;
    d.n = rows - L;
    d.X.resize(d.n * d.p);
    d.y.resize(d.n);
    for (size_t r = 0; r < d.n; ++r) {
        // Rows a..z give targets t = a+L..z. For a = 0, z = 9 and L = 2 there are 8 rows, and row
        // 0 is y[2] with X = (y[1], y[0]); the x lags follow in columns L..2L-1.
        const size_t t = a + L + r;
        d.y[r] = y[t];
        for (size_t k = 0; k < L; ++k) {
            d.X[r * d.p + k] = y[t - 1 - k];
            if (x) d.X[r * d.p + L + k] = (*x)[t - 1 - k];
        }
    }
    return d;
}

std::vector<double> build_lagged_design(View1<double> x, size_t L)
{
    // Uses the whole series as one window and returns only the lag matrix.
    return window_design(x, nullptr, 0, x.size - 1, L).X;
}

std::pair<std::vector<double>, double> ols_with_intercept_safe(const double* X, size_t n, size_t p, const double* y)
{
    const size_t k = p + 1;
    std::vector<size_t> use;
    // Only rows whose target and regressors are all finite enter the fit.
    for (size_t r = 0; r < n; ++r) {
        bool ok = finite(y[r]);
        for (size_t c = 0; c < p && ok; ++c) ok = finite(X[r * p + c]);
        if (ok) use.push_back(r);
    }
    const size_t m = use.size();
    // At least p + 3 usable rows are required; otherwise the coefficients and R^2 are NaN.
    if (m < p + 3) return {std::vector<double>(k, kNaN), kNaN};
    std::vector<double> A(k * k, 0.0), b(k, 0.0), z(k);
    double sum_y = 0;
    for (size_t r : use) {
        // z is the row with a leading 1 for the intercept; A and b accumulate Z'Z and Z'y.
        z[0] = 1.0;
        for (size_t c = 0; c < p; ++c) z[c + 1] = X[r * p + c];
        for (size_t i = 0; i < k; ++i) {
            b[i] += z[i] * y[r];
            for (size_t j = 0; j < k; ++j) A[i * k + j] += z[i] * z[j];
        }
        sum_y += y[r];
    }
    // A small relative ridge on the diagonal; the 1e-8 floor also lifts a zero diagonal entry.
    for (size_t d = 0; d < k; ++d) A[d * k + d] += 1e-8 * std::max(std::abs(A[d * k + d]), 1e-8);
    // Doolittle LU without pivoting; tiny pivots are floored, non-finite multipliers zeroed.
    std::vector<double> Lm(k * k, 0.0), U(k * k, 0.0);
    for (size_t j = 0; j < k; ++j) {
        // Row j of the unit-lower factor comes first, using the U rows already finished above it.
        for (size_t c = 0; c < j; ++c) {
            double s = A[j * k + c];
            for (size_t q = 0; q < c; ++q) s -= Lm[j * k + q] * U[q * k + c];
            double v = s / U[c * k + c];
            Lm[j * k + c] = finite(v) ? v : 0.0;
        }
        for (size_t c = j; c < k; ++c) {
            double s = A[j * k + c];
            for (size_t q = 0; q < j; ++q) s -= Lm[j * k + q] * U[q * k + c];
            U[j * k + c] = s;
            if (c == j) {
                Lm[j * k + j] = 1.0;
                double& piv = U[j * k + j];
                // The test makes a pivot of zero positive, so it becomes +1e-12.
                if (std::abs(piv) < 1e-12) piv = piv >= 0 || piv == 0 ? 1e-12 : -1e-12;
            }
        }
    }
    std::vector<double> zz(k), beta(k);
    // Forward substitution solves Lm zz = b; back substitution then solves U beta = zz, and any
    // non-finite step becomes 0.
    for (size_t d = 0; d < k; ++d) {
        double s = b[d];
        for (size_t q = 0; q < d; ++q) s -= Lm[d * k + q] * zz[q];
        zz[d] = finite(s) ? s : 0.0;
    }
    for (size_t d = k; d-- > 0;) {
        double s = zz[d];
        for (size_t q = d + 1; q < k; ++q) s -= U[d * k + q] * beta[q];
        const double v = s / U[d * k + d];
        beta[d] = finite(v) ? v : 0.0;
    }
    // R^2 is measured on the rows used in the fit; a constant target gives NaN.
    const double ybar = sum_y / static_cast<double>(m);
    double ss_tot = 0, ss_res = 0;
    for (size_t r : use) {
        double yh = beta[0];
        for (size_t c = 0; c < p; ++c) yh += beta[c + 1] * X[r * p + c];
        ss_tot += (y[r] - ybar) * (y[r] - ybar);
        ss_res += (y[r] - yh) * (y[r] - yh);
    }
    return {beta, ss_tot > 0 ? 1.0 - ss_res / ss_tot : kNaN};
}

double median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !finite(x); }), v.end());
    // Fewer than 2 finite values gives NaN, a single value included.
    if (v.size() < 2) return kNaN;
    sort_values(v);
    const size_t n = v.size();
    // An even count averages the two middle values.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

double weighted_median(std::vector<std::pair<double, double>> v)
{
    if (v.empty()) return kNaN;
    if (v.size() <= 20) {
        for (size_t i = 1; i < v.size(); ++i)
            for (size_t j = i; j > 0 && v[j].first < v[j - 1].first; --j) std::swap(v[j], v[j - 1]);
    } else {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    double W = 0;
    for (auto [x, w] : v) W += w;
    // A total weight that is not positive, or is NaN, gives NaN.
    if (!(W > 0)) return kNaN;
    double run = 0;
    for (auto [x, w] : v) {
        run += w;
        // Returns the first value whose running weight reaches half the total. Values 1, 2, 3 with
        // weights 1, 1, 2 give W = 4, and the run reaches 2 at value 2.
        if (run >= W * 0.5) return x;
    }
    // Reached only if rounding keeps the running weight below half.
    return v.back().first;
}

Moments weighted_moments(const std::vector<std::pair<double, double>>& v)
{
    const size_t n = v.size();
    double W = 0;
    for (auto [x, w] : v) W += w;
    if (n < 3 || !(W > 0)) return {kNaN, kNaN, kNaN, kNaN};
    double s = 0;
    for (auto [x, w] : v) s += w * x;
    const double mean = s / W;
    double m2 = 0, m3 = 0, m4 = 0;
    for (auto [x, w] : v) {
        const double d = x - mean;
        m2 += w * d * d;
        m3 += w * d * d * d;
        m4 += w * d * d * d * d;
    }
    const double var_b = m2 / W;
    if (var_b <= 0) return {mean, 0.0, kNaN, kNaN};
    const double nd = static_cast<double>(n);
    // Rescales by the count n, not the weight total.
    const double var = var_b * nd / (nd - 1);
    const double sd = std::sqrt(var);
    if (!(var > 0)) return {mean, sd, kNaN, kNaN};
    // Weighted moments are divided by W, and the skew is scaled by the sample count.
    const double skew = std::sqrt(nd - 1) * (std::sqrt(nd) * (m3 / W) / (sd * (sd * sd))) / std::sqrt(nd);
    const double kurt = (m4 / W) * nd / ((nd - 1) * var_b * var_b) - 3.0;
    return {mean, sd, skew, kurt};
}

namespace {

// Fills column s of the (38, N) output from the five series, their moments and medians.
template <class MomentsOf, class MedianOf, class Series>
void fill_stats(std::vector<double>& out, size_t N, size_t s, double row0, double c1, double c2, double c3,
                const Series* S[5], MomentsOf moments_of, MedianOf median_of)
{
    // Output is row-major (kStats, N), so row r of stock s sits at r*N + s.
    auto put = [&](size_t row, double v) { out[row * N + s] = v; };
    put(0, row0);
    put(1, c1), put(2, c2), put(3, c3);
    for (int q = 0; q < 5; ++q) {
        Moments m = moments_of(*S[q]);
        // Rows 4-8 hold means, 9-13 sds, 14-18 skews, 19-23 kurtoses and 24-28 medians, in the
        // series order A..E.
        put(4 + q, m.mean), put(9 + q, m.sd), put(14 + q, m.skew), put(19 + q, m.kurt);
        put(24 + q, median_of(*S[q]));
    }
}

}  // namespace

std::vector<double> extract_38_stats(View2<double> M, const std::vector<double>& self)
{
    const size_t N = M.rows;
    std::vector<double> out(kStats * N, 0.0);
    // A non-finite self value becomes NaN, which makes C or D entries NaN and every comparison
    // with it false.
    auto sv = [&](size_t k) { return finite(self[k]) ? self[k] : kNaN; };
    for (size_t s = 0; s < N; ++s) {
        std::vector<double> A, B, C, D, E;
        std::vector<std::pair<double, double>> P;
        size_t c1 = 0, c2 = 0, c3 = 0;
        for (size_t k = 0; k < N; ++k) {
            // r is row s, stock s scored by model k; c is column s, model s scored on stock k.
            const double r = M(s, k), c = M(k, s);
            if (finite(r)) {
                A.push_back(r);
                C.push_back(r - sv(s));
                if (r > 0 && r > sv(s)) ++c1;
            }
            if (finite(c)) {
                B.push_back(c);
                D.push_back(c - sv(k));
                if (c > 0 && c > sv(s)) ++c2;
            }
            if (finite(r) && finite(c)) {
                E.push_back(r - c);
                P.emplace_back(r, c);
                if (r > c) ++c3;
            }
        }
        // The fractions c1..c3 are divided by the count of finite row values, floored at 1 when
        // none exist.
        const double div = static_cast<double>(std::max<size_t>(A.size(), 1));
        const std::vector<double>* S[5] = {&A, &B, &C, &D, &E};
        fill_stats(out, N, s, pearson_pairs(P), c1 / div, c2 / div, c3 / div, S, plain_moments,
                   [](const std::vector<double>& v) { return median(v); });
        // Rows 29-32 hold the maxima of A, C, D and E; rows 33-37 hold the minima of A through E.
        out[29 * N + s] = vmax(A), out[30 * N + s] = vmax(C), out[31 * N + s] = vmax(D), out[32 * N + s] = vmax(E);
        out[33 * N + s] = vmin(A), out[34 * N + s] = vmin(B), out[35 * N + s] = vmin(C);
        out[36 * N + s] = vmin(D), out[37 * N + s] = vmin(E);
    }
    return out;
}

std::vector<double> extract_38_stats_weighted(View2<double> M, const std::vector<double>& self, View1<double> w)
{
    const size_t N = M.rows;
    // A weight counts only when it is positive and finite; NaN fails the first test.
    auto valid = [&](size_t k) { return w[k] > 0 && w[k] < std::numeric_limits<double>::infinity(); };
    double total = 0;
    for (size_t k = 0; k < w.size; ++k)
        if (valid(k)) total += w[k];
    // No usable weight: nothing can be weighted, so every statistic is missing (not 0).
    if (N == 0 || !(total > 0)) return std::vector<double>(kStats * N, kNaN);
    std::vector<double> out(kStats * N, 0.0);
    using WS = std::vector<std::pair<double, double>>;
    for (size_t s = 0; s < N; ++s) {
        WS A, B, C, D, E;
        std::vector<std::pair<double, double>> P;
        size_t c1 = 0, c2 = 0, c3 = 0;
        const double vs = self[s];
        for (size_t k = 0; k < N; ++k) {
            const double r = M(s, k), c = M(k, s);
            // The counts and the pairs for the correlation include every k, whatever its weight.
            if (finite(r) && r > 0 && r > vs) ++c1;
            if (finite(c) && c > 0 && c > vs) ++c2;
            if (finite(r) && finite(c)) {
                P.emplace_back(r, c);
                if (r > c) ++c3;
            }
            // From here on only stocks with a usable weight feed the five weighted series.
            if (!valid(k)) continue;
            if (finite(r)) {
                A.emplace_back(r, w[k]);
                // Unlike the unweighted version, a non-finite self value drops the entry instead
                // of storing NaN.
                if (finite(vs)) C.emplace_back(r - vs, w[k]);
            }
            if (finite(c)) {
                B.emplace_back(c, w[k]);
                if (finite(self[k])) D.emplace_back(c - self[k], w[k]);
            }
            if (finite(r) && finite(c)) E.emplace_back(r - c, w[k]);
        }
        // A holds only validly weighted finite row values, and its size is the divisor for the
        // fractions.
        const double div = static_cast<double>(std::max<size_t>(A.size(), 1));
        const WS* S[5] = {&A, &B, &C, &D, &E};
        fill_stats(out, N, s, pearson_pairs(P), c1 / div, c2 / div, c3 / div, S, weighted_moments,
                   [](const WS& v) { return weighted_median(v); });
        auto values = [](const WS& v) {
            std::vector<double> x;
            for (auto [a, b] : v) x.push_back(a);
            return x;
        };
        out[29 * N + s] = vmax(values(A)), out[30 * N + s] = vmax(values(C));
        out[31 * N + s] = vmax(values(D)), out[32 * N + s] = vmax(values(E));
        out[33 * N + s] = vmin(values(A)), out[34 * N + s] = vmin(values(B)), out[35 * N + s] = vmin(values(C));
        out[36 * N + s] = vmin(values(D)), out[37 * N + s] = vmin(values(E));
    }
    return out;
}

Status same_shapes(std::initializer_list<View2<double>> ms)
{
    // Each matrix is compared with the first one.
    const auto& first = *ms.begin();
    for (const auto& m : ms)
        if (m.rows != first.rows || m.cols != first.cols)
            return value_error("输入矩阵形状必须一致: (" + std::to_string(first.rows) + ", " +
                               std::to_string(first.cols) + ") 与 (" + std::to_string(m.rows) + ", " +
                               std::to_string(m.cols) + ")");
    return ok();
}

namespace {

// The plain family: fits on the previous period, then every model's predictions on every stock's
// current block with targets, residuals and sums in single precision.
std::vector<double> plain_38(View2<double> yp, const View2<double>* xp, View2<double> yt, const View2<double>* xt,
                             size_t L)
{
    const size_t T = yp.rows, N = yp.cols;
    // Fewer than L + 3 periods cannot give p + 3 usable rows for an autoregression, so every
    // statistic is NaN.
    if (T < L + 3) return std::vector<double>(kStats * N, kNaN);
    const size_t R = T - L, p = xp ? 2 * L : L;
    std::vector<std::vector<double>> coef(N);
    std::vector<double> self(N);
    for (size_t i = 0; i < N; ++i) {
        auto xi = xp ? xp->col(i) : View1<double>{};
        // Model i is fitted on stock i's previous period; its in-sample R^2 becomes stock i's self
        // value.
        Design d = window_design(yp.col(i), xp ? &xi : nullptr, 0, T - 1, L);
        auto [b, r2] = ols_with_intercept_safe(d.X.data(), d.n, d.p, d.y.data());
        coef[i] = std::move(b);
        self[i] = r2;
    }
    std::vector<Design> cur(N);
    std::vector<float> mean(N), sst(N);
    for (size_t j = 0; j < N; ++j) {
        auto xj = xt ? xt->col(j) : View1<double>{};
        cur[j] = window_design(yt.col(j), xt ? &xj : nullptr, 0, T - 1, L);
        float s = 0;
        for (double v : cur[j].y) s += static_cast<float>(v);
        // Each current design has R = T - L rows, so R is the divisor for the mean.
        mean[j] = s / static_cast<float>(R);
        float q = 0;
        for (double v : cur[j].y) {
            const float d = static_cast<float>(v) - mean[j];
            q += d * d;
        }
        sst[j] = q;
    }
    std::vector<float> M(N * N, std::numeric_limits<float>::quiet_NaN());
    for (size_t i = 0; i < N; ++i) {
        const auto& b = coef[i];
        for (size_t j = 0; j < N; ++j) {
            // A stock whose current target has no positive spread keeps NaN in its row of M.
            if (!(sst[j] > 0)) continue;
            const Design& d = cur[j];
            float ssr = 0;
            for (size_t r = 0; r < R; ++r) {
                double pred = b[0];
                // Predictions accumulate in double and only the error is rounded to float; NaN
                // coefficients from a failed fit make the score NaN.
                for (size_t c = 0; c < p; ++c) pred += d.X[r * p + c] * b[c + 1];
                const float e = static_cast<float>(pred) - static_cast<float>(d.y[r]);
                ssr += e * e;
            }
            // M row j, column i holds model i's out-of-sample R^2 on stock j, which can be
            // negative.
            M[j * N + i] = 1.0f - ssr / sst[j];
        }
    }
    std::vector<double> Md(M.begin(), M.end());
    return extract_38_stats(View2<double>::of(Md.data(), N, N), self);
}

}  // namespace

Result<std::vector<double>> autoreg_38(View2<double> prev, View2<double> today, size_t L)
{
    QV_TRY_STATUS(same_shapes({prev, today}));
    // Lags of the target series only.
    return plain_38(prev, nullptr, today, nullptr, L);
}

Result<std::vector<double>> crossvar_38(View2<double> y_prev, View2<double> x_prev, View2<double> y_today,
                                        View2<double> x_today, size_t L)
{
    QV_TRY_STATUS(same_shapes({y_prev, x_prev, y_today, x_today}));
    // Lags of both y and x, with x sharing y's shape.
    return plain_38(y_prev, &x_prev, y_today, &x_today, L);
}

}  // namespace qv::cross_stock
