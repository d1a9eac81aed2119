// Rolling lagged autoregressions: the contract shared by the OLS, ridge and the three faster ridge versions
// (window, design, result layout, R² rule, NaN rules, automatic alpha), and the row outline they all run.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace qv::lagged_regression {

inline constexpr const char* kFutureAbovePast = "future_periods must be <= past_periods";
inline constexpr const char* kPastZero = "past_periods must be at least 1";
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// P past values, F future values, x = P - F + 1 lag orders, windows of T = P + F values ending at each row.
struct Plan {
    size_t n = 0, P = 0, F = 0, x = 0, T = 0;
    size_t cols() const { return 2 * x; }
};

// Checks F <= P (also for an empty series) and P >= 1, and that the result fits in memory.
qv::Result<Plan> make_plan(size_t n, uint64_t past_periods, uint64_t future_periods);

// R² of N actual values a against predictions q (NaN when undefined or below -100).
double r_squared(const double* a, const double* q, size_t N);

// Scores the fit of lag order k on window w against positions [from, to): predictions
// beta0 + sum_c beta_c * w[i - c] (column order), checked finite, then the actual values, then R².
double score(const double* w, size_t k, size_t from, size_t to, const double* beta, double* scratch);

// Automatic alpha from the exact sample variance of the m targets y (p coefficients).
double auto_alpha_exact(const double* y, size_t m, size_t p);

// Variance key: s² · 1000 rounded half away from zero (NaN and negatives 0, too large the largest value).
uint64_t variance_key(const double* y, size_t m);
// Automatic alpha of a variance key.
double alpha_of_key(size_t m, size_t p, uint64_t v);

// Automatic alpha remembered per (m, p, variance key); emptied on reaching `limit` + 1 entries (0: never).
class AlphaMemo {
public:
    explicit AlphaMemo(size_t limit) : limit_(limit) {}
    double get(const double* y, size_t m, size_t p);

private:
    struct Key {
        uint64_t m, p, v;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            uint64_t h = k.m * 0x9E3779B97F4A7C15ull ^ (k.p + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull;
            return static_cast<size_t>(h ^ (k.v * 0x94D049BB133111EBull) ^ (h >> 31));
        }
    };
    std::unordered_map<Key, double, KeyHash> map_;
    size_t limit_;
};

// Lower-triangular Cholesky solve of the p x p system g (row-major, overwritten) with right-hand side b
// (overwritten by the solution). False when a pivot is not greater than zero (NaN included).
bool cholesky_solve(double* g, double* b, size_t p);

// The row outline every version runs: rows T-1 .. n-1 ascending, lag orders 1 .. min(x, P-1) ascending.
// fitter.begin_row(w, first) sees each row's window; fitter.fit(w, k) returns the p coefficients or nullptr.
template <class Fitter>
void roll(const double* s, const Plan& pl, double* R, Fitter& fitter) {
    if (pl.T > pl.n) return;
    const size_t cols = pl.cols();
    const size_t kmax = std::min(pl.x, pl.P - 1);
    std::vector<double> scratch(pl.T);
    for (size_t r = pl.T - 1; r < pl.n; ++r) {
        const double* w = s + (r + 1 - pl.T);
        if (!fitter.begin_row(w, r == pl.T - 1)) continue;
        double* row = R + r * cols;
        for (size_t k = 1; k <= kmax; ++k) {
            const double* beta = fitter.fit(w, k);
            if (beta == nullptr) continue;
            row[k - 1] = score(w, k, k, pl.P, beta, scratch.data());
            if (pl.F > 0) row[pl.x + k - 1] = score(w, k, pl.P, pl.T, beta, scratch.data());
        }
    }
}

// NaN-filled result of n rows x 2x columns.
qv::Result<std::vector<double>> nan_result(const Plan& pl);

qv::Result<std::vector<double>> rolling_lagged_regression(std::span<const double> s, uint64_t past_periods,
                                                          uint64_t future_periods);
qv::Result<std::vector<double>> rolling_lagged_regression_ridge(std::span<const double> s, uint64_t past_periods,
                                                                uint64_t future_periods,
                                                                std::optional<double> alpha);
qv::Result<std::vector<double>> rolling_lagged_regression_ridge_fast(std::span<const double> s,
                                                                     uint64_t past_periods,
                                                                     uint64_t future_periods,
                                                                     std::optional<double> alpha);
qv::Result<std::vector<double>> rolling_lagged_regression_ridge_simd(std::span<const double> s,
                                                                     uint64_t past_periods,
                                                                     uint64_t future_periods,
                                                                     std::optional<double> alpha);
qv::Result<std::vector<double>> rolling_lagged_regression_ridge_incremental(std::span<const double> s,
                                                                            uint64_t past_periods,
                                                                            uint64_t future_periods,
                                                                            std::optional<double> alpha);

}  // namespace qv::lagged_regression
