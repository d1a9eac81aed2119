/*
 * Greedy selection of factor rows whose IC series are not too correlated. Rows are visited in
 * index order, and each one is compared with every row already kept, using a Pearson correlation
 * over the periods where both values are finite.
 */
#include "tail_v2_ic_corr_filter.hpp"

#include <cmath>

namespace qv::tail_v2 {

namespace {

// True when the pair's correlation over their common finite periods reaches the threshold.
bool too_similar(View1<float> x, View1<float> y, double threshold)
{
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (size_t p = 0; p < x.size; ++p) {
        const double a = static_cast<double>(x[p]), b = static_cast<double>(y[p]);
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        n += 1;
        sx += a;
        sy += b;
        sxx += a * a;
        syy += b * b;
        sxy += a * b;
    }
    // With fewer than two common periods, or a sum of squared deviations at or below 1e-12, no
    // correlation is formed and the pair never counts as similar.
    if (n < 2) return false;
    const double vx = sxx - sx * sx / n;
    if (!(vx > 1e-12)) return false;
    const double vy = syy - sy * sy / n;
    if (!(vy > 1e-12)) return false;
    const double r = (sxy - sx * sy / n) / (std::sqrt(vx) * std::sqrt(vy));
    if (!std::isfinite(r)) return false;
    return std::abs(r) >= threshold;
}

}  // namespace

std::vector<int64_t> select_by_ic_corr_abs(View2<float> ic, float threshold)
{
    std::vector<int64_t> kept;
    if (ic.rows == 0) return kept;
    // Row 0 is always kept, and kept rows come out in ascending order; e.g. with threshold 0.7,
    // row 2 is dropped when its |r| with row 0 is 0.8.
    kept.push_back(0);
    const double th = static_cast<double>(threshold);
    for (size_t c = 1; c < ic.rows; ++c) {
        bool keep = true;
        for (int64_t k : kept)
            if (too_similar(ic.row(c), ic.row(static_cast<size_t>(k)), th)) {
                keep = false;
                break;
            }
        if (keep) kept.push_back(static_cast<int64_t>(c));
    }
    return kept;
}

}  // namespace qv::tail_v2
