/*
 * Computes the Pearson correlation of each column of one square array with the same column of
 * another, skipping rows where either value is NaN. Both entry points first check that the shapes
 * are equal and square, then feed each column pair, in row order, into a one-pass Welford
 * accumulator. The fast version finishes one column before starting the next; the batch version
 * keeps eight accumulators and scans each row across a group of columns. Since every accumulator
 * still sees its rows in the same order, both give identical results.
 */
#include "column_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace qv::column_correlation {

namespace {

// The double machine epsilon; a variance at or below it marks a column as constant, and its
// correlation becomes NaN.
constexpr double kEps = 2.220446049250313e-16;

std::string shape_text(const View2<double>& m) {
    return "[" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + "]";
}

Status check_shapes(const View2<double>& a, const View2<double>& b) {
    if (a.rows != b.rows || a.cols != b.cols)
        return value_error("输入数组形状必须相同，got " + shape_text(a) + " and " + shape_text(b));
    if (a.rows != a.cols) return value_error("输入数组必须是n×n的二维数组，got shape " + shape_text(a));
    return ok();
}

// One-pass (Welford) sums of a column pair over the rows where neither value is NaN.
struct Welford {
    double m = 0.0, mean_x = 0.0, mean_y = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;

    void add(double x, double y) {
        if (std::isnan(x) || std::isnan(y)) return;
        m += 1.0;
        double dx = x - mean_x, dy = y - mean_y;
        mean_x += dx / m;
        mean_y += dy / m;
        // Uses the old deviation times the new one; e.g. x = 1, 2, 3 with y = 2, 4, 6 leaves sxx =
        // 2, syy = 8, sxy = 4.
        sxx += dx * (x - mean_x);
        syy += dy * (y - mean_y);
        sxy += dx * (y - mean_y);
    }

    double corr() const {
        if (m < 2.0) return std::numeric_limits<double>::quiet_NaN();
        double vx = sxx / (m - 1.0), vy = syy / (m - 1.0);
        if (vx <= kEps || vy <= kEps) return std::numeric_limits<double>::quiet_NaN();
        // For the example above: vx = 1, vy = 4, so r = 4 / (2 · 1 · 2) = 1; clamping keeps
        // rounding from returning a value just outside [-1, 1].
        double r = sxy / (std::sqrt(vy) * (std::sqrt(vx) * (m - 1.0)));
        return r < -1.0 ? -1.0 : (r > 1.0 ? 1.0 : r);
    }
};

}  // namespace

Result<std::vector<double>> column_correlation_fast(const View2<double>& a, const View2<double>& b) {
    QV_TRY_STATUS(check_shapes(a, b));
    const size_t n = a.cols;
    std::vector<double> out(n);
    for (size_t k = 0; k < n; ++k) {
        Welford w;
        for (size_t r = 0; r < a.rows; ++r) w.add(a(r, k), b(r, k));
        out[k] = w.corr();
    }
    return out;
}

Result<std::vector<double>> column_correlation_batch(const View2<double>& a, const View2<double>& b) {
    QV_TRY_STATUS(check_shapes(a, b));
    constexpr size_t kGroup = 8;
    const size_t n = a.cols;
    std::vector<double> out(n);
    for (size_t k0 = 0; k0 < n; k0 += kGroup) {
        // The last group may be partial: for n = 20 the groups are columns 0–7, 8–15 and 16–19,
        // and the unused accumulators are ignored.
        const size_t k1 = std::min(n, k0 + kGroup);
        Welford w[kGroup];
        // Row-major inputs are read along their rows; each column still sees its rows in order.
        for (size_t r = 0; r < a.rows; ++r)
            for (size_t k = k0; k < k1; ++k) w[k - k0].add(a(r, k), b(r, k));
        for (size_t k = k0; k < k1; ++k) out[k] = w[k - k0].corr();
    }
    return out;
}

}  // namespace qv::column_correlation
