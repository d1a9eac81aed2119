/*
 * Measures a series' trend as the Pearson correlation between its values and their 1-based
 * positions. There are three versions: one that skips non-finite values, a one-pass version built
 * from running sums, and one applied along each column or row of a matrix.
 */
#include "time_series/trend_mod.hpp"

#include <cmath>

namespace qv::time_series::trend_mod {

double calculate_trend_1d(std::span<const double> values) {
    double sv = 0.0, st = 0.0;
    size_t m = 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i])) {
            sv += values[i];
            st += static_cast<double>(i + 1);
            ++m;
        }
    if (m < 2) return 0.0;
    const double vbar = sv / static_cast<double>(m), tbar = st / static_cast<double>(m);
    double svv = 0.0, stt = 0.0, svt = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) continue;
        // For example, [1, NaN, 3] uses positions 1 and 3: both means are 2, svt = 2 and svv = stt
        // = 2, so the result is 1.
        const double dv = values[i] - vbar, dt = static_cast<double>(i + 1) - tbar;
        svv += dv * dv;
        stt += dt * dt;
        svt += dv * dt;
    }
    if (svv == 0.0 || stt == 0.0) return 0.0;
    return svt / (std::sqrt(stt) * std::sqrt(svv));
}

double trend_fast(View1<double> x) {
    const size_t n = x.size;
    if (n == 0) return 0.0;
    double s = 0.0, q = 0.0, p = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = x[i];
        s += v;
        q += v * v;
        p += static_cast<double>(i + 1) * v;
    }
    const double nd = static_cast<double>(n);
    // Positions sum to n(n+1)/2, so p - (n+1)s/2 is the centred cross product and sii is the
    // centred sum of squared positions; n = 1 gives 0. For [1, 2, 3], sii, sxx and the numerator
    // are all 2, so the result is 1.
    const double idx_var = (nd * nd - 1.0) / 12.0;
    if (idx_var == 0.0) return 0.0;
    const double sii = nd * (nd * nd - 1.0) / 12.0;
    const double mean = s / nd;
    const double sxx = q - nd * (mean * mean);
    if (sxx == 0.0) return 0.0;
    return (p - (nd + 1.0) * s / 2.0) / (std::sqrt(sii) * std::sqrt(sxx));
}

Result<std::vector<double>> trend_2d(View2<double> arr, int32_t axis) {
    if (axis != 0 && axis != 1) return value_error(kBadAxis);
    const size_t lanes = axis == 0 ? arr.cols : arr.rows;
    const size_t len = axis == 0 ? arr.rows : arr.cols;
    std::vector<double> out(lanes), lane(len);
    for (size_t l = 0; l < lanes; ++l) {
        const View1<double> v = axis == 0 ? arr.col(l) : arr.row(l);
        // Each lane is copied into the contiguous buffer `lane` because calculate_trend_1d takes a
        // span; an empty lane gives 0.0.
        for (size_t i = 0; i < len; ++i) lane[i] = v[i];
        out[l] = calculate_trend_1d(lane);
    }
    return out;
}

}  // namespace qv::time_series::trend_mod
