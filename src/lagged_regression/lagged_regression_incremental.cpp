// Ridge with incremental normal equations: per lag order, XᵀX and Xᵀy of the past part are built once and
// then slid one observation per row (the leaving observation's outer product out, the entering one's in).
//
// A non-finite value can never be subtracted back out of a sum, so sums that ever held one are rebuilt from
// the first row whose past part is finite again; rows whose past part holds one are NaN, as in the plain
// regression. A row's values therefore never depend on values outside its own window.
#include <cmath>

#include "lagged_regression/lagged_regression.hpp"

namespace qv::lagged_regression {

namespace {

struct LagSums {
    size_t k = 0, p = 0;
    std::vector<double> xtx;  // p x p, lower triangle (row i, columns 0..i)
    std::vector<double> xty;  // p

    void add(const double* w, size_t j, double sign) {  // observation j of past part w
        const double y = w[j + k];
        auto x = [&](size_t c) { return c == 0 ? 1.0 : w[j + k - c]; };
        for (size_t i = 0; i < p; ++i) {
            const double xi = sign * x(i);
            double* row = xtx.data() + i * p;
            for (size_t c = 0; c <= i; ++c) row[c] += xi * x(c);
            xty[i] += xi * y;
        }
    }
    void build(const double* w, size_t m) {
        std::fill(xtx.begin(), xtx.end(), 0.0);
        std::fill(xty.begin(), xty.end(), 0.0);
        for (size_t j = 0; j < m; ++j) add(w, j, 1.0);
    }
};

struct IncrementalFitter {
    const Plan& pl;
    std::optional<double> alpha;
    AlphaMemo memo{0};  // never emptied within a call
    std::vector<LagSums> lags;
    std::vector<double> g, beta;
    size_t nonfinite = 0;  // non-finite values in the current past part
    bool stale = true;     // the sums do not describe the current past part

    IncrementalFitter(const Plan& plan, std::optional<double> a) : pl(plan), alpha(a) {
        const size_t kmax = std::min(pl.x, pl.P - 1);
        lags.resize(kmax + 1);
        for (size_t k = 1; k <= kmax; ++k) {
            lags[k].k = k;
            lags[k].p = k + 1;
            lags[k].xtx.assign((k + 1) * (k + 1), 0.0);
            lags[k].xty.assign(k + 1, 0.0);
        }
        g.resize((kmax + 1) * (kmax + 1));
        beta.resize(kmax + 1);
    }

    bool begin_row(const double* w, bool first) {
        if (first) {
            for (size_t i = 0; i < pl.P; ++i) nonfinite += !std::isfinite(w[i]);
        } else {
            nonfinite += !std::isfinite(w[pl.P - 1]);
            nonfinite -= !std::isfinite(w[-1]);
        }
        if (nonfinite > 0) {
            stale = true;
            return false;  // every cell of this row is NaN
        }
        if (stale) {
            for (size_t k = 1; k < lags.size(); ++k) lags[k].build(w, pl.P - k);
            stale = false;
        } else {
            for (size_t k = 1; k < lags.size(); ++k) {
                lags[k].add(w - 1, 0, -1.0);            // the observation that left
                lags[k].add(w, pl.P - k - 1, 1.0);      // the one that entered
            }
        }
        return true;
    }

    const double* fit(const double* w, size_t k) {
        const LagSums& L = lags[k];
        const size_t m = pl.P - k, p = L.p;
        const double a = alpha ? *alpha : memo.get(w + k, m, p);
        for (size_t i = 0; i < p; ++i) {
            for (size_t c = 0; c <= i; ++c) g[i * p + c] = g[c * p + i] = L.xtx[i * p + c];
            g[i * p + i] += a;
            beta[i] = L.xty[i];
        }
        return cholesky_solve(g.data(), beta.data(), p) ? beta.data() : nullptr;
    }
};

}  // namespace

qv::Result<std::vector<double>> rolling_lagged_regression_ridge_incremental(std::span<const double> s,
                                                                            uint64_t P, uint64_t F,
                                                                            std::optional<double> alpha) {
    auto pl = make_plan(s.size(), P, F);
    if (!pl) return std::move(pl).error();
    auto R = nan_result(*pl);
    if (!R || pl->T > pl->n) return R;
    IncrementalFitter f(*pl, alpha);
    roll(s.data(), *pl, R->data(), f);
    return R;
}

}  // namespace qv::lagged_regression
