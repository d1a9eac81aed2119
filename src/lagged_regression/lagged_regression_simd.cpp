// Ridge with a column-wise design: the automatic alpha of the plain ridge (exact variance, no memo).
#include "lagged_regression/design_fitter.hpp"

namespace qv::lagged_regression {

namespace {
struct ExactAlpha {
    double operator()(const double* y, size_t m, size_t p) const { return auto_alpha_exact(y, m, p); }
};
}  // namespace

qv::Result<std::vector<double>> rolling_lagged_regression_ridge_simd(std::span<const double> s, uint64_t P,
                                                                     uint64_t F, std::optional<double> alpha) {
    auto pl = make_plan(s.size(), P, F);
    if (!pl) return std::move(pl).error();
    auto R = nan_result(*pl);
    if (!R || pl->T > pl->n) return R;
    DesignFitter<FillByColumns, ExactAlpha> f(*pl, alpha, ExactAlpha{});
    roll(s.data(), *pl, R->data(), f);
    return R;
}

}  // namespace qv::lagged_regression
