// The ridge fit of the buffered versions: one design buffer per call, XᵀX + alpha·I solved by Cholesky, every
// lag order below P fitted (also with fewer observations than coefficients). The versions differ only in how
// the design is written and how the automatic alpha reads the target variance: those are the policies.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "lagged_regression/lagged_regression.hpp"

namespace qv::lagged_regression {

template <class Fill, class AlphaRule>
struct DesignFitter {
    const Plan& pl;
    std::optional<double> alpha;
    AlphaRule alpha_rule;
    std::vector<double> design, g, beta;  // design: P x (x + 1), reused by every fit

    DesignFitter(const Plan& plan, std::optional<double> a, AlphaRule rule)
        : pl(plan), alpha(a), alpha_rule(std::move(rule)), design(plan.P * (plan.x + 1)),
          g((plan.x + 1) * (plan.x + 1)), beta(plan.x + 1) {}

    bool begin_row(const double*, bool) { return true; }

    const double* fit(const double* w, size_t k) {
        const size_t m = pl.P - k, p = k + 1;
        const double a = alpha ? *alpha : alpha_rule(w + k, m, p);
        double* X = design.data();
        Fill::write(X, w, m, k);  // row-major, row stride p
        const double* y = w + k;
        // Each sum of G = XᵀX and b = Xᵀy runs over the observations in order from zero; taking the
        // observations in the outer loop lets the independent sums advance together.
        std::fill(g.begin(), g.begin() + p * p, 0.0);
        std::fill(beta.begin(), beta.begin() + p, 0.0);
        for (size_t r = 0; r < m; ++r) {
            const double* xr = X + r * p;
            for (size_t i = 0; i < p; ++i) {
                const double xi = xr[i];
                double* gi = g.data() + i * p;
                for (size_t j = 0; j <= i; ++j) gi[j] += xi * xr[j];
                beta[i] += xi * y[r];
            }
        }
        for (size_t i = 0; i < p; ++i) {
            for (size_t j = 0; j < i; ++j) g[j * p + i] = g[i * p + j];
            g[i * p + i] += a;
        }
        return cholesky_solve(g.data(), beta.data(), p) ? beta.data() : nullptr;
    }
};

// Row by row: (1, w[j+k-1], ..., w[j]).
struct FillByRows {
    static void write(double* X, const double* w, size_t m, size_t k) {
        const size_t p = k + 1;
        for (size_t j = 0; j < m; ++j) {
            X[j * p] = 1.0;
            for (size_t c = 1; c <= k; ++c) X[j * p + c] = w[j + k - c];
        }
    }
};

// Column by column: each lag column comes from one contiguous run of the window.
struct FillByColumns {
    static void write(double* X, const double* w, size_t m, size_t k) {
        const size_t p = k + 1;
        for (size_t j = 0; j < m; ++j) X[j * p] = 1.0;
        for (size_t c = 1; c <= k; ++c) {
            const double* src = w + k - c;
            for (size_t j = 0; j < m; ++j) X[j * p + c] = src[j];
        }
    }
};

}  // namespace qv::lagged_regression
