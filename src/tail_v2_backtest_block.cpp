/*
 * Backtests each factor of a T x N x F block. Each factor sorts stocks into portf_num quantile
 * groups on its value at each period's first date, and daily group mean returns give a long-short
 * series and a long-minus-index series. A rank IC is taken at every period end. backtest_block
 * checks shapes and precomputes per-date masks, counts and ret_sum orderings into a Prepared that
 * is only read afterwards. It then runs evaluate for every factor in parallel, and each call
 * writes only its own metrics row and IC vector, which are then transposed into the P x F IC
 * table. The metric helpers skip NaN entries and use population variance.
 */
#include "tail_v2_backtest_block.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/pool.hpp"

namespace qv::tail_v2 {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// sqrt(250), the factor that annualises a daily Sharpe ratio.
constexpr double kSqrt250 = 15.811388300841896;
// A spread or sum of squares at or below this counts as zero, which makes IR, Sharpe and IC NaN.
constexpr double kTiny = 1e-12;

// Mean, population variance and count k of the non-NaN entries. mean and var stay NaN when k is 0.
struct MeanSd {
    double mean = kNaN, var = kNaN;
    size_t k = 0;
};

MeanSd mean_sd(const std::vector<double>& x)
{
    MeanSd r;
    double s = 0.0;
    for (double v : x)
        if (!std::isnan(v)) {
            s += v;
            ++r.k;
        }
    if (r.k == 0) return r;
    r.mean = s / static_cast<double>(r.k);
    double q = 0.0;
    for (double v : x)
        if (!std::isnan(v)) q += (v - r.mean) * (v - r.mean);
    r.var = q / static_cast<double>(r.k);
    return r;
}

// Stock indices ordered by value ascending, NaN last; ties in any order.
template <class T, class Get>
void order_nan_last(std::vector<uint32_t>& idx, size_t N, Get&& get)
{
    idx.resize(N);
    std::iota(idx.begin(), idx.end(), 0u);
    std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
        const T va = get(a), vb = get(b);
        // NaN compares greater than every number and equal to another NaN, which keeps the
        // ordering strict weak for std::sort.
        if (std::isnan(va)) return false;
        if (std::isnan(vb)) return true;
        return va < vb;
    });
}

// Data that every factor reads. The (date, stock) masks are flattened as t * N + s, and count
// holds, per date, the stocks that have a return and are tradable. ret_sum_order is filled only on
// period-end dates; the other entries stay empty.
template <class T>
struct Prepared {
    size_t T_, N, P;
    std::vector<uint8_t> valid_ret, tradable;
    std::vector<uint64_t> count;
    std::vector<std::vector<uint32_t>> ret_sum_order;  // per period-end date
};

template <class T>
void evaluate(size_t f, View3<T> fb, View2<T> ret, View2<T> ret_sum, View1<T> index_ret, uint64_t gap,
              uint64_t portf_num, const Prepared<T>& pr, double* metrics_row, std::vector<double>& ic)
{
    const size_t TT = pr.T_, N = pr.N;
    // A day skipped for too few eligible stocks keeps LS and H at 0 and R at NaN. Such days still
    // count as zero-return days in the LS and H means and drawdowns.
    std::vector<double> LS(TT, 0.0), H(TT, 0.0), R(TT, kNaN);
    ic.assign(pr.P, kNaN);
    // A group index never reaches N when portf_num > N: every date is then skipped.
    const size_t G = static_cast<size_t>(std::min<uint64_t>(portf_num, N + 1));
    std::vector<double> gsum(G);
    std::vector<uint64_t> gcnt(G);
    std::vector<T> v(N);
    std::vector<uint32_t> order;
    std::vector<uint8_t> eligible(N), ic_elig(N);
    std::vector<double> frank(N, kNaN);
    size_t nv = 0;
    size_t prevY = std::numeric_limits<size_t>::max();
    double ic_sum = 0.0;
    uint64_t ic_count = 0;
    for (size_t t = 0; t < TT; ++t) {
        // Y is the first date of t's period: with gap 5, days 0 to 4 use Y 0 and day 7 uses Y 5.
        // The factor ordering is rebuilt only when Y changes.
        const size_t Y = static_cast<size_t>(gap * (t / gap));
        if (Y != prevY) {
            for (size_t s = 0; s < N; ++s) v[s] = fb(Y, s, f);
            order_nan_last<T>(order, N, [&](uint32_t s) { return v[s]; });
            nv = 0;
            while (nv < N && !std::isnan(v[order[nv]])) ++nv;
            prevY = Y;
        }
        size_t n_t = 0;
        for (size_t i = 0; i < nv; ++i) {
            const uint32_t s = order[i];
            // A stock is eligible on day t when it was tradable on Y and has a return on t. Only
            // stocks with a factor value are examined.
            eligible[s] = pr.tradable[Y * N + s] && pr.valid_ret[t * N + s];
            n_t += eligible[s];
        }
        // n_t is at most N, so any day that passes also has portf_num no greater than N. G then
        // equals portf_num, and every group index below fits.
        if (n_t < portf_num) continue;
        const bool period_end = (t + 1) % gap == 0;
        std::fill(gsum.begin(), gsum.end(), 0.0);
        std::fill(gcnt.begin(), gcnt.end(), 0);
        if (period_end) {
            std::fill(ic_elig.begin(), ic_elig.end(), 0);
            std::fill(frank.begin(), frank.end(), kNaN);
        }
        const double nd = static_cast<double>(n_t), pd = static_cast<double>(portf_num);
        size_t a = 0;
        // Walks the factor order one tie group at a time, so tied stocks share an average rank and
        // land in the same group.
        for (size_t i = 0; i < nv;) {
            size_t j = i + 1;
            while (j < nv && v[order[j]] == v[order[i]]) ++j;
            size_t c = 0;
            for (size_t q = i; q < j; ++q) c += eligible[order[q]];
            if (c) {
                // Average 1-based rank among the eligible stocks. With a = 3 eligible stocks
                // before and c = 2 tied, ranks 4 and 5 give r = (6 + 2 + 1) / 2 = 4.5.
                const double r = (2.0 * static_cast<double>(a) + static_cast<double>(c) + 1.0) / 2.0;
                // The group comes from the rank's share of n_t. With n_t = 10, portf_num = 5 and r
                // = 4.5 this gives ceil(2.25) = 3, index 2, and the clamp keeps it within
                // 1..portf_num.
                double gq = std::ceil((r / nd) * pd);
                gq = std::min(std::max(gq, 1.0), pd);
                const size_t g = static_cast<size_t>(gq) - 1;
                for (size_t q = i; q < j; ++q) {
                    const uint32_t s = order[q];
                    if (!eligible[s]) continue;
                    gsum[g] += static_cast<double>(ret(t, s));
                    ++gcnt[g];
                    // Only eligible stocks with a non-NaN summed return enter the IC. Each keeps
                    // its factor rank r, which was taken among all eligible stocks.
                    if (period_end && !std::isnan(ret_sum(t, s))) {
                        ic_elig[s] = 1;
                        frank[s] = r;
                    }
                }
                a += c;
            }
            i = j;
        }
        if (period_end) {
            // t + 1 is a multiple of gap here, so p runs from 0 to P - 1. Days after the last full
            // period never produce an IC.
            const size_t p = t / gap;
            size_t m = 0;
            for (size_t s = 0; s < N; ++s) m += ic_elig[s];
            double icv = kNaN;
            if (m >= 2) {
                const auto& ord = pr.ret_sum_order[t];
                std::vector<std::pair<double, double>> pairs;
                pairs.reserve(m);
                size_t a2 = 0;
                // The y rank is the average rank of the summed return among IC stocks only. It
                // walks the precomputed ascending order up to the first NaN and counts only
                // ic_elig stocks in each tie group.
                for (size_t i = 0; i < ord.size() && !std::isnan(ret_sum(t, ord[i]));) {
                    size_t j = i + 1;
                    while (j < ord.size() && ret_sum(t, ord[j]) == ret_sum(t, ord[i])) ++j;
                    size_t c2 = 0;
                    for (size_t q = i; q < j; ++q) c2 += ic_elig[ord[q]];
                    const double y = (2.0 * static_cast<double>(a2) + static_cast<double>(c2) + 1.0) / 2.0;
                    for (size_t q = i; q < j; ++q)
                        if (ic_elig[ord[q]]) pairs.emplace_back(frank[ord[q]], y);
                    a2 += c2;
                    i = j;
                }
                const double md = static_cast<double>(m);
                double sx = 0.0, sy = 0.0;
                for (auto [x, y] : pairs) {
                    sx += x;
                    sy += y;
                }
                const double mx = sx / md, my = sy / md;
                double sxx = 0.0, syy = 0.0, sxy = 0.0;
                for (auto [x, y] : pairs) {
                    sxx += (x - mx) * (x - mx);
                    syy += (y - my) * (y - my);
                    sxy += (x - mx) * (y - my);
                }
                // Pearson correlation of the two rank vectors, that is, a Spearman rank IC. A
                // near-zero spread on either side leaves it NaN.
                if (!(sxx <= kTiny) && !(syy <= kTiny)) icv = sxy / (std::sqrt(sxx) * std::sqrt(syy));
            }
            ic[p] = icv;
            if (!std::isnan(icv)) {
                ic_sum += icv;
                ++ic_count;
            }
        }
        size_t lng = G - 1, sht = 0;
        // The top group is long unless the mean of the ICs seen so far, this period's included, is
        // negative. In that case the bottom group is long, and the choice can change from period
        // to period.
        if (ic_count > 0 && ic_sum / static_cast<double>(ic_count) < 0.0) std::swap(lng, sht);
        // An empty group counts as a zero return.
        auto gmean = [&](size_t g) { return gcnt[g] ? gsum[g] / static_cast<double>(gcnt[g]) : 0.0; };
        LS[t] = gmean(lng) - gmean(sht);
        H[t] = gmean(lng) - static_cast<double>(index_ret[t]);
        // Share of the day's tradable stocks with returns that were eligible; NaN when there were
        // none.
        R[t] = pr.count[t] ? nd / static_cast<double>(pr.count[t]) : kNaN;
    }
    auto ir = [&]() {
        MeanSd m = mean_sd(ic);
        if (std::isnan(m.mean) || !(m.var >= 0.0)) return kNaN;
        const double sd = std::sqrt(m.var);
        if (sd <= kTiny) return kNaN;
        // Scaled by sqrt(250 / gap) because there is one IC per gap days. The absolute mean makes
        // the IR the same for either sign of the IC.
        return std::sqrt(250.0 / static_cast<double>(gap)) * std::abs(m.mean) / sd;
    };
    double* o = metrics_row;
    // Metric order: IC mean, IR, annualised LS mean, LS Sharpe and LS drawdown, then the day count
    // and mean coverage, then the same three measures for the long-minus-index series H.
    o[0] = finite_mean(ic);
    o[1] = ir();
    o[2] = 250.0 * finite_mean(LS);
    o[3] = annual_sharpe(LS);
    o[4] = TT ? cumulative_max_drawdown(LS) : kNaN;
    o[5] = static_cast<double>(TT);
    o[6] = finite_mean(R);
    o[7] = 250.0 * finite_mean(H);
    o[8] = annual_sharpe(H);
    o[9] = TT ? cumulative_max_drawdown(H) : kNaN;
}

}  // namespace

double finite_mean(const std::vector<double>& x) { return mean_sd(x).mean; }

// Uses the population standard deviation, and a constant series gives NaN rather than an infinite
// ratio.
double annual_sharpe(const std::vector<double>& x)
{
    MeanSd m = mean_sd(x);
    if (m.k == 0 || std::isnan(m.mean) || !(m.var >= 0.0)) return kNaN;
    const double sd = std::sqrt(m.var);
    if (sd <= kTiny) return kNaN;
    return m.mean / sd * kSqrt250;
}

// Drawdown of the running sum, not of compounded returns. NaN entries add nothing, but the peak
// still updates. For example, 1, -3, 1 sums to 1, -2, -1 with peak 1, giving drawdown 3; an empty
// series gives 0.
double cumulative_max_drawdown(const std::vector<double>& x)
{
    double cum = 0.0, peak = -std::numeric_limits<double>::infinity(), mdd = 0.0;
    for (double v : x) {
        if (!std::isnan(v)) cum += v;
        peak = std::max(peak, cum);
        mdd = std::max(mdd, peak - cum);
    }
    return mdd;
}

template <class T>
Result<BacktestResult> backtest_block(View3<T> fb, View2<T> ret, View2<T> ret_sum, View2<T> restrict_,
                                      View1<T> index_ret, uint64_t gap, uint64_t portf_num)
{
    // gap 0 would divide by zero in the period arithmetic, and portf_num 0 would leave no groups,
    // so both are refused.
    if (gap == 0) return value_error("gap 必须大于 0");
    if (portf_num == 0) return value_error("portf_num 必须大于 0");
    const size_t TT = fb.d0, N = fb.d1, F = fb.d2;
    auto same = [&](const View2<T>& v) { return v.rows == TT && v.cols == N; };
    if (!same(ret) || !same(ret_sum) || !same(restrict_) || index_ret.size != TT)
        return value_error("factor_block, ret_array, ret_sum_array, restrict_array, index_ret 的形状不匹配");
    Prepared<T> pr;
    pr.T_ = TT;
    pr.N = N;
    // Only whole periods count: TT = 12 and gap = 5 give P = 2, and days 10 and 11 get returns but
    // no IC.
    pr.P = static_cast<size_t>(TT / gap);
    pr.valid_ret.resize(TT * N);
    pr.tradable.resize(TT * N);
    pr.count.assign(TT, 0);
    pr.ret_sum_order.resize(TT);
    for (size_t t = 0; t < TT; ++t) {
        for (size_t s = 0; s < N; ++s) {
            pr.valid_ret[t * N + s] = !std::isnan(ret(t, s));
            // A stock is tradable only where its restriction value equals zero exactly, so a NaN
            // restriction counts as not tradable.
            pr.tradable[t * N + s] = restrict_(t, s) == T(0);
            pr.count[t] += pr.valid_ret[t * N + s] && pr.tradable[t * N + s];
        }
        // The ret_sum ordering is needed only on period-end dates, where the IC is computed.
        if ((t + 1) % gap == 0) order_nan_last<T>(pr.ret_sum_order[t], N, [&](uint32_t s) { return ret_sum(t, s); });
    }
    BacktestResult out;
    out.periods = pr.P;
    out.metrics.assign(F * kBacktestMetrics, kNaN);
    out.ic.assign(pr.P * F, kNaN);
    std::vector<std::vector<double>> ics(F);
    // Each task writes only its own metrics row and ics[f], and pr is only read, so the parallel
    // tasks share no mutable state.
    pool::shared_arena().parallel_for(0, F, [&](size_t f) {
        evaluate<T>(f, fb, ret, ret_sum, index_ret, gap, portf_num, pr, &out.metrics[f * kBacktestMetrics], ics[f]);
    });
    // ics is factor-major with P entries per factor, while out.ic is period-major, so entry (p, f)
    // goes to p * F + f.
    for (size_t f = 0; f < F; ++f)
        for (size_t p = 0; p < pr.P; ++p) out.ic[p * F + f] = ics[f][p];
    return out;
}

template Result<BacktestResult> backtest_block<double>(View3<double>, View2<double>, View2<double>, View2<double>,
                                                       View1<double>, uint64_t, uint64_t);
template Result<BacktestResult> backtest_block<float>(View3<float>, View2<float>, View2<float>, View2<float>,
                                                      View1<float>, uint64_t, uint64_t);

}  // namespace qv::tail_v2
