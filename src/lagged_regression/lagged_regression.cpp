#include "lagged_regression/lagged_regression.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Dense>

#include "common/alloc.hpp"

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
    for (size_t i = from; i < to; ++i) {
        double v = beta[0];
        for (size_t c = 1; c <= k; ++c) v += beta[c] * w[i - c];
        if (!std::isfinite(v)) return kNaN;
        pred[i - from] = v;
    }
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

bool cholesky_solve(double* g, double* b, size_t p) {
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

namespace {

// Least squares through the explicit inverse of XᵀX + alpha·I, then (G⁻¹Xᵀ)·y. With alpha 0 this is exactly
// the plain least squares, so the ridge function with alpha = 0 returns the OLS array bit for bit.
struct InverseFitter {
    const Plan& pl;
    bool ridge;
    std::optional<double> alpha;
    std::vector<double> beta;

    bool begin_row(const double*, bool) { return true; }

    const double* fit(const double* w, size_t k) {
        const size_t m = pl.P - k, p = k + 1;
        if (m < p) return nullptr;
        RowMat X(m, p);
        for (size_t j = 0; j < m; ++j) {
            X(j, 0) = 1.0;
            for (size_t c = 1; c <= k; ++c) X(j, c) = w[j + k - c];
        }
        Eigen::Map<const Eigen::VectorXd> y(w + k, static_cast<Eigen::Index>(m));
        Eigen::MatrixXd G = X.transpose() * X;
        if (ridge) G.diagonal().array() += alpha ? *alpha : auto_alpha_exact(w + k, m, p);
        Eigen::FullPivLU<Eigen::MatrixXd> lu(G);
        if (!lu.isInvertible()) return nullptr;
        const Eigen::MatrixXd GiXt = lu.inverse() * X.transpose();
        const Eigen::VectorXd b = GiXt * y;
        if (!b.allFinite()) return nullptr;
        beta.assign(b.data(), b.data() + p);
        return beta.data();
    }
};

qv::Result<std::vector<double>> run_inverse(std::span<const double> s, uint64_t P, uint64_t F, bool ridge,
                                            std::optional<double> alpha) {
    auto pl = make_plan(s.size(), P, F);
    if (!pl) return std::move(pl).error();
    auto R = nan_result(*pl);
    if (!R) return R;
    InverseFitter f{*pl, ridge, alpha, {}};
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
