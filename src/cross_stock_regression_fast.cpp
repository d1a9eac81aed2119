/*
 * Scores every stock's lagged model against every stock's data of another period without refitting
 * per pair. fit_all fits one model per stock, records_all reduces each data stock's design to
 * regression sums in a StockPrecomputed, and finish feeds both to score_matrix and then to the
 * 38-statistic reduction. The plain entry points use whole periods; the peak entry points take
 * per-stock fit ends and prediction starts, such as those find_density_peaks picks from sell and
 * buy volume. Each public entry point first checks that its matrices share one shape.
 */
#include "cross_stock_regression_fast.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <limits>

#include "cross_stock_regression.hpp"

namespace qv::cross_stock {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
bool finite(double v) { return std::isfinite(v); }

// Packed upper triangle stored by column, for r <= c: column c starts at c(c+1)/2, so (0,0) -> 0,
// (0,1) -> 1, (1,1) -> 2, (0,2) -> 3.
size_t tri(size_t r, size_t c) { return r + c * (c + 1) / 2; }

// coef[s] holds q + 1 values, intercept first, and self[s] the in-sample R²; both are NaN for a
// stock whose end is nullopt.
struct Fitted {
    std::vector<std::vector<double>> coef;
    std::vector<double> self;
};

// Fits every stock's model on its window [0, end(s)] of the fit period.
Fitted fit_all(View2<double> yf, const View2<double>* xf, size_t L, const std::function<std::optional<size_t>(size_t)>& end)
{
    const size_t N = yf.cols, q = xf ? 2 * L : L;
    Fitted f;
    f.coef.resize(N);
    f.self.resize(N);
    for (size_t s = 0; s < N; ++s) {
        auto e = end(s);
        // These NaN coefficients make compute_ss_res return NaN, so this model's column of the
        // score matrix stays NaN.
        if (!e) {
            f.coef[s].assign(q + 1, kNaN);
            f.self[s] = kNaN;
            continue;
        }
        auto xs = xf ? xf->col(s) : View1<double>{};
        Design d = window_design(yf.col(s), xf ? &xs : nullptr, 0, *e, L);
        auto [b, r2] = ols_with_intercept_safe(d.X.data(), d.n, d.p, d.y.data());
        f.coef[s] = std::move(b);
        f.self[s] = r2;
    }
    return f;
}

// Records of every stock's prediction window [start(j), T - 1].
void records_all(View2<double> yp, const View2<double>* xp, size_t L, const std::function<size_t(size_t)>& start,
                 std::vector<StockPrecomputed>& rec, std::vector<size_t>& rows)
{
    const size_t N = yp.cols, T = yp.rows, q = xp ? 2 * L : L;
    // Every record is sized for q regressors, so it matches the q + 1 coefficients of any model.
    rec.assign(N, StockPrecomputed(q));
    rows.assign(N, 0);
    for (size_t j = 0; j < N; ++j) {
        auto xj = xp ? xp->col(j) : View1<double>{};
        Design d = window_design(yp.col(j), xp ? &xj : nullptr, start(j), T - 1, L);
        // rows keeps the design row count before non-finite rows are dropped; score_matrix gates
        // on it, not on the record's usable rows.
        rows[j] = d.n;
        rec[j].compute_from(d.X.data(), d.n, d.p, d.y.data());
    }
}

std::vector<double> finish(const Fitted& f, const std::vector<StockPrecomputed>& rec, const std::vector<size_t>& rows,
                           size_t min_rows, const View1<double>* weights)
{
    const size_t N = rec.size();
    std::vector<double> M = score_matrix(f.coef, rec, rows, min_rows);
    const auto Mv = View2<double>::of(M.data(), N, N);
    return weights ? extract_38_stats_weighted(Mv, f.self, *weights) : extract_38_stats(Mv, f.self);
}

Result<std::vector<double>> fast_38(View2<double> yp, const View2<double>* xp, View2<double> yt,
                                    const View2<double>* xt, size_t L, const View1<double>* weights)
{
    const size_t T = yp.rows, N = yp.cols;
    if (weights && weights->size != N)
        return value_error("weights 的长度必须等于股票数 " + std::to_string(N) + "，实际为 " + std::to_string(weights->size));
    // No stocks give an empty result; T < L + 3 gives all-NaN statistics.
    if (N == 0 || T < L + 3) return std::vector<double>(kStats * N, kNaN);
    // Every model fits rows 0..T-1 and every data window starts at row 0, with no row minimum.
    Fitted f = fit_all(yp, xp, L, [&](size_t) { return std::optional<size_t>(T - 1); });
    std::vector<StockPrecomputed> rec;
    std::vector<size_t> rows;
    records_all(yt, xt, L, [](size_t) { return size_t{0}; }, rec, rows);
    return finish(f, rec, rows, 0, weights);
}

Result<std::vector<double>> peak_38(View2<double> yf, const View2<double>* xf, View2<double> yp,
                                    const View2<double>* xp, View1<int64_t> fit_ends, View1<int64_t> pred_starts,
                                    size_t L)
{
    const size_t T = yf.rows, N = yf.cols;
    if (fit_ends.size < N || pred_starts.size < N)
        return value_error("fit_ends 和 pred_starts 至少需要 " + std::to_string(N) + " 个元素");
    if (N == 0) return std::vector<double>();
    // The prediction windows need rows before the first one otherwise.
    if (T <= L) return value_error("行数 T=" + std::to_string(T) + " 必须大于 n_lags=" + std::to_string(L));
    const int64_t Ts = static_cast<int64_t>(T), Ls = static_cast<int64_t>(L);
    // The fit end is clamped into [L + 1, T - 1]; it drops to L only when T = L + 1, e.g. L = 5, T
    // = 6 gives min(max(fe, 6), 5) = 5, leaving the stock without a model.
    Fitted f = fit_all(yf, xf, L, [&](size_t s) -> std::optional<size_t> {
        const int64_t e = std::min(std::max(fit_ends[s], Ls + 1), Ts - 1);
        if (e <= Ls) return std::nullopt;
        return static_cast<size_t>(e);
    });
    std::vector<StockPrecomputed> rec;
    std::vector<size_t> rows;
    // The start is clamped into [0, T - 1 - L], so each window [start, T - 1] holds at least L + 1
    // rows and its design at least one; min_rows = 3 then drops shorter designs.
    records_all(yp, xp, L, [&](size_t j) {
        return static_cast<size_t>(std::min(std::max<int64_t>(pred_starts[j], 0), Ts - 1 - Ls));
    }, rec, rows);
    return finish(f, rec, rows, 3, nullptr);
}

}  // namespace

StockPrecomputed::StockPrecomputed(size_t p_) : p(p_), xtx(p_ * (p_ + 1) / 2, 0.0), sum_x(p_, 0.0), xty(p_, 0.0) {}

void StockPrecomputed::compute_from(const double* X, size_t n, size_t stride, const double* y)
{
    // Below 3 rows, or 3 usable rows, the record stays all zero, and its ss_tot of 0 makes
    // score_matrix skip it.
    if (n < 3) return;
    std::vector<size_t> use;
    for (size_t k = 0; k < n; ++k) {
        bool ok = finite(y[k]);
        for (size_t i = 0; i < p && ok; ++i) ok = finite(X[k * stride + i]);
        if (ok) use.push_back(k);
    }
    if (use.size() < 3) return;
    rows = static_cast<double>(use.size());
    for (size_t k : use) {
        sum_y += y[k];
        sum_yy += y[k] * y[k];
    }
    const double mean = sum_y / rows;
    for (size_t k : use) ss_tot += (y[k] - mean) * (y[k] - mean);
    for (size_t i = 0; i < p; ++i)
        for (size_t k : use) {
            const double xi = X[k * stride + i];
            sum_x[i] += xi;
            xty[i] += xi * y[k];
            xtx[tri(i, i)] += xi * xi;
            // Only j > i is summed here; compute_ss_res doubles these off-diagonal terms.
            for (size_t j = i + 1; j < p; ++j) xtx[tri(i, j)] += xi * X[k * stride + j];
        }
}

double StockPrecomputed::compute_ss_res(const double* beta) const
{
    const double b0 = beta[0];
    // A non-finite coefficient, as in an unfitted model, gives NaN.
    if (!finite(b0)) return kNaN;
    for (size_t i = 0; i < p; ++i)
        if (!finite(beta[1 + i])) return kNaN;
    // Expands Σ(y − b0 − xβ)² as Σy² + n·b0² − 2·b0·Σy + β'X'Xβ + 2·Σβi(b0·Σxi − Σxi·y) from the
    // stored sums alone; beta must hold p + 1 values.
    double quad = 0;
    for (size_t i = 0; i < p; ++i) {
        const double bi = beta[1 + i];
        quad += bi * (bi * xtx[tri(i, i)]);
        for (size_t j = i + 1; j < p; ++j) quad += beta[1 + j] * (bi * (2 * xtx[tri(i, j)]));
    }
    double lin = 0;
    for (size_t i = 0; i < p; ++i) lin += beta[1 + i] * (b0 * sum_x[i] - xty[i]);
    // Check with p = 1, y = (1, 3), x = (0, 1), b0 = 1, b1 = 2: 10 + (2 − 8) + 4 + (−4 − 4) = 0,
    // the exact fit.
    return ((sum_yy + (b0 * (rows * b0) - (2 * b0) * sum_y)) + quad) + (lin + lin);
}

std::vector<double> score_matrix(const std::vector<std::vector<double>>& coef,
                                 const std::vector<StockPrecomputed>& rec, const std::vector<size_t>& design_rows,
                                 size_t min_rows)
{
    const size_t N = rec.size();
    std::vector<double> M(N * N, kNaN);
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j) {
            // ss_tot <= 0 covers a constant target and a record compute_from left empty; skipped
            // data stocks keep NaN cells.
            if (rec[j].ss_tot <= 0 || design_rows[j] < min_rows) continue;
            const double r = rec[j].compute_ss_res(coef[i].data());
            // Out-of-sample R² is negative when the model does worse than the data stock's own
            // mean.
            if (finite(r)) M[j * N + i] = 1.0 - r / rec[j].ss_tot;
        }
    return M;
}

Result<std::vector<double>> autoreg_38_fast(View2<double> prev, View2<double> today, size_t L,
                                            const View1<double>* weights)
{
    QV_TRY_STATUS(same_shapes({prev, today}));
    return fast_38(prev, nullptr, today, nullptr, L, weights);
}

Result<std::vector<double>> crossvar_38_fast(View2<double> y_prev, View2<double> x_prev, View2<double> y_today,
                                             View2<double> x_today, size_t L, const View1<double>* weights)
{
    QV_TRY_STATUS(same_shapes({y_prev, x_prev, y_today, x_today}));
    return fast_38(y_prev, &x_prev, y_today, &x_today, L, weights);
}

Result<std::vector<double>> autoreg_peak_38_fast(View2<double> fit, View2<double> pred, View1<int64_t> fit_ends,
                                                 View1<int64_t> pred_starts, size_t L)
{
    QV_TRY_STATUS(same_shapes({fit, pred}));
    return peak_38(fit, nullptr, pred, nullptr, fit_ends, pred_starts, L);
}

Result<std::vector<double>> crossvar_peak_38_fast(View2<double> y_fit, View2<double> x_fit, View2<double> y_pred,
                                                  View2<double> x_pred, View1<int64_t> fit_ends,
                                                  View1<int64_t> pred_starts, size_t L)
{
    QV_TRY_STATUS(same_shapes({y_fit, x_fit, y_pred, x_pred}));
    return peak_38(y_fit, &x_fit, y_pred, &x_pred, fit_ends, pred_starts, L);
}

Result<DensityPeaks> find_density_peaks(View2<double> sell, View2<double> buy, uint64_t W, uint64_t Lmin)
{
    QV_TRY_STATUS(same_shapes({sell, buy}));
    const size_t T = sell.rows, N = sell.cols;
    DensityPeaks out;
    out.fit_ends.resize(N);
    out.pred_starts.resize(N);
    std::vector<double> buf(static_cast<size_t>(std::min<uint64_t>(W, T)));
    // Trimmed mean of a window (mean of its larger half), or nullopt when it does not qualify.
    auto score = [&](View1<double> col, size_t a, size_t n, size_t s, const char* which) -> Result<std::optional<double>> {
        size_t pos = 0;
        bool has_nan = false;
        for (size_t i = 0; i < n; ++i) {
            buf[i] = col[a + i];
            pos += buf[i] > 0;
            has_nan |= std::isnan(buf[i]);
        }
        // Fewer than Lmin positive values means the window does not qualify; as this test comes
        // first, NaN raises an error only in a qualifying window of two or more values.
        if (pos < Lmin) return std::optional<double>();
        if (has_nan && n >= 2)
            return value_error(std::string(which) + " 第 " + std::to_string(s) + " 列的窗口含 NaN，无法排序（行 " +
                               std::to_string(a) + " 起）");
        std::sort(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), std::greater<double>());
        // n = 60 averages the 30 largest values; n = 1 uses its one value.
        const size_t k = std::max<size_t>(n / 2, 1);
        double sum = 0;
        for (size_t i = 0; i < k; ++i) sum += buf[i];
        return std::optional<double>(sum / static_cast<double>(k));
    };
    const int64_t Ws = static_cast<int64_t>(std::min<uint64_t>(W, static_cast<uint64_t>(INT64_MAX)));
    for (size_t s = 0; s < N; ++s) {
        double best = -1.0;
        // With no qualifying window fe stays W − 1; peak_38 clamps it into the fit period.
        int64_t fe = Ws - 1;
        for (uint64_t t = Lmin; t < T; ++t) {
            // The window is the up to W rows before t, excluding t itself: W = 60, t = 100 gives
            // rows 40..99.
            const size_t a = t > W ? static_cast<size_t>(t - W) : 0, n = static_cast<size_t>(t) - a;
            if (n == 0) continue;
            QV_ASSIGN_OR_RETURN(auto m, score(sell.col(s), a, n, s, "sell_vol"));
            // Strict > keeps the earliest of equal scores.
            if (m && *m > best) best = *m, fe = static_cast<int64_t>(t);
        }
        out.fit_ends[s] = fe;
        best = -1.0;
        // The default T − W is negative when W > T; peak_38 clamps prediction starts to at least
        // 0.
        int64_t ps = static_cast<int64_t>(T) - Ws;
        // Lmin < T keeps T − Lmin from wrapping; the window is the up to W rows from a on, cut at
        // T.
        for (uint64_t a = 0; Lmin < T && a < T - Lmin; ++a) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(a + W, T) - a);
            if (n == 0) continue;
            QV_ASSIGN_OR_RETURN(auto m, score(buy.col(s), static_cast<size_t>(a), n, s, "buy_vol"));
            if (m && *m > best) best = *m, ps = static_cast<int64_t>(a);
        }
        out.pred_starts[s] = ps;
    }
    return out;
}

}  // namespace qv::cross_stock
