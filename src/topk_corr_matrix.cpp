/*
 * For each minute t from window−1 on, stocks with a non-NaN select value at t are ranked, and
 * those at ranks [rank_start, rank_end) are chosen. Every stock's corr column over the window
 * ending at t is then correlated with each chosen stock's column. The list of correlations for
 * each (t, stock) is reduced to its mean, the mean of its top_n largest and its population
 * skewness, written into TopkCorr's three row-major matrices. Cells with nothing to summarise stay
 * NaN. Both views are copied dense once, and the per-minute buffers are reused across minutes.
 * Windows without NaN use sums precomputed per chosen stock; any NaN switches that pair to a
 * formula over the minutes both windows share.
 */
#include "topk_corr_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include "statistics/sizes.hpp"

namespace qv::topk_corr {

namespace {

constexpr double kEps = 2.220446049250313e-16;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rounding can push a correlation slightly past ±1. A NaN fails both comparisons and is returned
// unchanged.
double clamp_corr(double r) { return r < -1.0 ? -1.0 : (r > 1.0 ? 1.0 : r); }

// Produces a row-major rows×cols copy: one block copy when the view is C-contiguous, otherwise
// element by element.
std::vector<double> dense_copy(const View2<double>& m) {
    std::vector<double> out(m.rows * m.cols);
    if (m.c_contiguous()) {
        std::copy(m.data, m.data + out.size(), out.begin());
    } else {
        for (size_t r = 0; r < m.rows; ++r)
            for (size_t c = 0; c < m.cols; ++c) out[r * m.cols + c] = m(r, c);
    }
    return out;
}

// Summary of one chosen stock's window: the number of non-NaN values, their sum and their sum of
// squares. A count equal to the window length means the window has no NaN.
struct Slot {
    size_t count = 0;
    double sum = 0.0;
    double sumsq = 0.0;
};

}  // namespace

Result<TopkCorr> topk_corr_matrix(const View2<double>& sel, const View2<double>& cor, uint64_t rank_start,
                                  uint64_t rank_end, uint64_t window, uint64_t top_n, bool select_largest) {
    if (sel.rows != cor.rows || sel.cols != cor.cols) return value_error(kShapeMismatch);
    if (!(rank_start < rank_end) || window < 2) return value_error(kBadRange);
    // Averaging the 0 largest correlations has no meaning (and would read before the list).
    if (top_n == 0) return value_error(kTopNZero);

    QV_TRY_STATUS(statistics::check_doubles({sel.rows, sel.cols}));
    const size_t minutes = sel.rows, stocks = sel.cols;
    TopkCorr out;
    out.mean.assign(minutes * stocks, kNaN);
    out.top_n_mean.assign(minutes * stocks, kNaN);
    out.skew.assign(minutes * stocks, kNaN);
    // The outputs are filled with NaN before this return, so a window longer than the data still
    // yields correctly shaped all-NaN matrices.
    if (window > minutes || stocks == 0) return out;

    const size_t w = static_cast<size_t>(window);
    const std::vector<double> select = dense_copy(sel);
    const std::vector<double> corr = dense_copy(cor);
    const double wd = static_cast<double>(w);

    // At most min(rank range, stocks) stocks are ever selected, so that bounds the working storage.
    const size_t slots = static_cast<size_t>(std::min<uint64_t>(rank_end - rank_start, stocks));
    std::vector<std::pair<size_t, double>> cand;
    cand.reserve(stocks);
    std::vector<size_t> chosen;
    chosen.reserve(slots);
    std::vector<double> values(slots * w);
    std::vector<Slot> slot(slots);
    std::vector<double> target(w);
    std::vector<double> list;
    list.reserve(slots);

    // Orders candidates so that rank 0 is the largest select value when `select_largest` is set,
    // else the smallest.
    const auto better = [select_largest](const std::pair<size_t, double>& a, const std::pair<size_t, double>& b) {
        return select_largest ? a.second > b.second : a.second < b.second;
    };
    // Descending, NaN above every number so that a NaN correlation shows in the top mean as in the mean.
    const auto desc = [](double a, double b) { return (std::isnan(a) && !std::isnan(b)) || a > b; };

    // t starts at w−1 so the window [first, t] always holds w rows; e.g. w=3 gives t=2 and first=0
    // on the first pass.
    for (size_t t = w - 1; t < minutes; ++t) {
        const size_t first = t + 1 - w;
        cand.clear();
        for (size_t s = 0; s < stocks; ++s) {
            double v = select[t * stocks + s];
            // Stocks with NaN select values are left out, so ranks count only stocks that have a
            // value at t.
            if (!std::isnan(v)) cand.emplace_back(s, v);
        }
        const size_t c = cand.size();
        const size_t end = static_cast<size_t>(std::min<uint64_t>(c, rank_end));
        // With no more valued candidates than rank_start, nothing is chosen and this minute's row
        // stays NaN.
        if (rank_start >= end) continue;
        // Two partial selections replace a full sort. For example, with c=10, rank_start=2 and
        // rank_end=5, the first places the 5 best in [0,5), and the second places the best 2 in
        // [0,2). That leaves ranks 2–4 in [2,5), in no particular order. When rank_end ≥ c the
        // first step is skipped and end=c.
        if (rank_end < c) std::nth_element(cand.begin(), cand.begin() + (rank_end - 1), cand.end(), better);
        if (rank_start > 0)
            std::nth_element(cand.begin(), cand.begin() + (rank_start - 1), cand.begin() + end, better);
        chosen.clear();
        for (size_t p = rank_start; p < end; ++p) chosen.push_back(cand[p].first);

        // Copies each chosen stock's window into row q of `values`. If no chosen stock has at
        // least 2 valued minutes, no correlation can exist, so the minute is skipped.
        bool any_usable = false;
        for (size_t q = 0; q < chosen.size(); ++q) {
            Slot sl;
            double* v = values.data() + q * w;
            for (size_t k = 0; k < w; ++k) {
                double y = corr[(first + k) * stocks + chosen[q]];
                v[k] = y;
                if (!std::isnan(y)) {
                    sl.sum += y;
                    sl.sumsq += y * y;
                    ++sl.count;
                }
            }
            slot[q] = sl;
            any_usable = any_usable || sl.count >= 2;
        }
        if (!any_usable) continue;

        // Every stock is compared, chosen ones included, so a chosen stock also meets itself and
        // adds a correlation of 1 when its window varies.
        for (size_t s = 0; s < stocks; ++s) {
            bool complete = true;
            for (size_t k = 0; k < w; ++k) {
                target[k] = corr[(first + k) * stocks + s];
                complete = complete && !std::isnan(target[k]);
            }
            list.clear();
            // Pairwise formula over the minutes where both windows have a value.
            const auto pairwise = [&](const double* y) {
                double m = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
                for (size_t k = 0; k < w; ++k) {
                    double xv = target[k], yv = y[k];
                    if (std::isnan(xv) || std::isnan(yv)) continue;
                    m += 1.0;
                    sx += xv;
                    sy += yv;
                    sxx += xv * xv;
                    syy += yv * yv;
                    sxy += xv * yv;
                }
                // Fewer than 2 shared minutes, or a near-zero product of centred sums, adds
                // nothing to the list.
                if (m < 2.0) return;
                double d = std::sqrt((syy - sy * sy / m) * (sxx - sx * sx / m));
                if (d <= kEps) return;
                double r = clamp_corr((sxy - sy * sx / m) / d);
                if (!std::isnan(r)) list.push_back(r);
            };
            if (complete) {
                double sum_x = 0.0, sumsq_x = 0.0;
                for (size_t k = 0; k < w; ++k) {
                    sum_x += target[k];
                    sumsq_x += target[k] * target[k];
                }
                double ss_x = sumsq_x - sum_x * (sum_x / wd);
                // A window with no NaN but (near) zero variance cannot correlate, so the stock is
                // skipped and its cells stay NaN.
                if (ss_x <= kEps) continue;
                for (size_t q = 0; q < chosen.size(); ++q) {
                    const Slot& sl = slot[q];
                    if (sl.count < 2) continue;
                    const double* y = values.data() + q * w;
                    // A chosen stock with NaN in its window cannot use the precomputed full-window
                    // sums, so it goes through `pairwise`.
                    if (sl.count != w) {
                        pairwise(y);
                        continue;
                    }
                    double ss_y = sl.sumsq - sl.sum * (sl.sum / wd);
                    if (ss_y <= kEps) continue;
                    double sxy = 0.0;
                    for (size_t k = 0; k < w; ++k) sxy += target[k] * y[k];
                    // `sxy − sum_x·mean_y` is the centred cross product, divided by the root of
                    // both centred sums of squares.
                    list.push_back(clamp_corr((sxy - sum_x * (sl.sum / wd)) / std::sqrt(ss_x * ss_y)));
                }
            } else {
                for (size_t q = 0; q < chosen.size(); ++q)
                    if (slot[q].count >= 2) pairwise(values.data() + q * w);
            }
            if (list.empty()) continue;

            const size_t n = list.size();
            const double nd = static_cast<double>(n);
            double total = 0.0;
            for (double r : list) total += r;
            const double mu = total / nd;
            const size_t at = t * stocks + s;
            out.mean[at] = mu;
            // q = min(top_n, n); e.g. top_n=5 and n=3 give q=3, so the top mean equals the mean.
            // `nth_element` with `desc` gathers the q largest values in [0,q).
            const size_t q = static_cast<size_t>(std::min<uint64_t>(top_n, n));
            std::nth_element(list.begin(), list.begin() + (q - 1), list.end(), desc);
            double top = 0.0;
            for (size_t k = 0; k < q; ++k) top += list[k];
            out.top_n_mean[at] = top / static_cast<double>(q);
            // Population skewness from the list's central moments. It stays NaN below 3
            // correlations or when the variance is at most `kEps`.
            if (n >= 3) {
                double v2 = 0.0, v3 = 0.0;
                for (double r : list) {
                    double d = r - mu;
                    v2 += d * d;
                    v3 += d * d * d;
                }
                double v = v2 / nd;
                if (v > kEps) {
                    double sd = std::sqrt(v);
                    out.skew[at] = (v3 / nd) / (sd * sd * sd);
                }
            }
        }
    }
    return out;
}

}  // namespace qv::topk_corr
