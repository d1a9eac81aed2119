// Ridge with reused buffers: rows written one by one, automatic alpha from the variance rounded to three
// decimals and remembered per call (the memo is emptied when it reaches 1001 entries).
#include "lagged_regression/design_fitter.hpp"

namespace qv::lagged_regression {

namespace {
struct MemoAlpha {
    AlphaMemo memo{1000};
    double operator()(const double* y, size_t m, size_t p) { return memo.get(y, m, p); }
};
}  // namespace

qv::Result<std::vector<double>> rolling_lagged_regression_ridge_fast(std::span<const double> s, uint64_t P,
                                                                     uint64_t F, std::optional<double> alpha) {
    auto pl = make_plan(s.size(), P, F);
    if (!pl) return std::move(pl).error();
    auto R = nan_result(*pl);
    if (!R || pl->T > pl->n) return R;
    DesignFitter<FillByRows, MemoAlpha> f(*pl, alpha, MemoAlpha{});
    roll(s.data(), *pl, R->data(), f);
    return R;
}

}  // namespace qv::lagged_regression
