/*
 * Turns one day's minute block into per-stock features over a segment of minutes. For each stock,
 * a Pass walks the segment once, collecting open, close, extremes, summed amounts and per-minute
 * order-book ratios. The same Pass is rerun on each of n_path equal buckets to build the paths.
 * Segment values feed the scalars and a summary row whose layout depends on summary_dim, which the
 * clustering uses; bucket values fill the stock x n_path path matrices.
 */
#include "theme_feature_expansion/segment_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/finite_sum.hpp"

namespace qv::theme {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Normalised difference, in [-1, 1] for non-negative inputs; 3 and 1 give 0.5, and the epsilon
// makes 0 and 0 give 0 instead of NaN.
double imbalance(double a, double b) { return (a - b) / (a + b + 1e-12); }

// Summed fields count non-finite values as absent and negative ones as 0.
double summand(double v) { return std::isfinite(v) ? std::max(v, 0.0) : 0.0; }

// NaN when no value is finite.
double finite_mean(const std::vector<double>& xs) { return finite_mean_or(xs, kNaN); }

// Population standard deviation of the finite log returns; 0 for one return, NaN for none.
double return_vol(const std::vector<double>& rets) {
    const FiniteSum f = finite_sum(rets);
    if (f.count == 0) return kNaN;
    const double mean = f.mean();
    if (!std::isfinite(mean)) return kNaN;
    if (f.count == 1) return 0.0;
    return std::sqrt(finite_squared_deviations(rets, mean) / static_cast<double>(f.count));
}

// One pass of a stock over a range of minutes: what the segment and each of its buckets read.
struct Pass {
    bool has_open = false, has_close = false;
    double open = kNaN, close = kNaN;
    double high = -std::numeric_limits<double>::infinity(), low = std::numeric_limits<double>::infinity();
    double amount = 0, buy = 0, sell = 0, trades = 0, p12 = 0, q13 = 0;
    std::vector<double> amounts, imb_14_15, imb_16_17, imb_18_19, diff_20_21, imb_28_29, tri_22_27, tri_28_33, rets;

    void run(const DayBlock& day, size_t s, size_t from, size_t to) {
        *this = Pass{};
        double prev = kNaN;
        bool has_prev = false;
        for (size_t m = from; m < to; ++m) {
            auto f = [&](size_t q) { return day.at(m, s, q); };
            // Open is the first minute with a positive open field; later minutes never replace it.
            if (!has_open && f(0) > 0) {
                open = f(0);
                has_open = true;
            }
            const double c = f(1);
            // Only positive closes count. close ends as the last positive one, and each log return
            // links consecutive positive closes, skipping the minutes in between; closes 10, 0, 11
            // give one return, log(1.1).
            if (c > 0) {
                close = c;
                has_close = true;
                if (has_prev) rets.push_back(std::log(c / prev));
                prev = c;
                has_prev = true;
            }
            // With no finite high or low, these stay at -inf and +inf, which later leaves range
            // and close location NaN.
            if (std::isfinite(f(2))) high = std::max(high, f(2));
            if (std::isfinite(f(3))) low = std::min(low, f(3));
            amount += summand(f(4));
            // amounts mirrors the summed amount minute by minute (negatives as 0, non-finite
            // dropped), so its total equals amount and the big-trade share stays within [0, 1].
            if (std::isfinite(f(4))) amounts.push_back(std::max(f(4), 0.0));
            buy += summand(f(6));
            sell += summand(f(7));
            trades += summand(f(10)) + summand(f(11));
            p12 += summand(f(12));
            q13 += summand(f(13));
            auto both = [&](size_t a, size_t b) { return std::isfinite(f(a)) && std::isfinite(f(b)); };
            if (both(14, 15)) imb_14_15.push_back(imbalance(f(14), f(15)));
            if (both(16, 17)) imb_16_17.push_back(imbalance(f(16), f(17)));
            if (both(18, 19)) imb_18_19.push_back(imbalance(f(18), f(19)));
            if (both(20, 21)) diff_20_21.push_back(f(20) - f(21));
            if (both(28, 29)) imb_28_29.push_back(imbalance(f(28), f(29)));
            // Each triple averages only its finite members; a minute with none finite adds
            // nothing.
            const double d3[3] = {f(25) - f(22), f(26) - f(23), f(27) - f(24)};
            const double t1 = finite_mean_or(d3, kNaN);
            if (std::isfinite(t1)) tri_22_27.push_back(t1);
            const double i3[3] = {imbalance(f(28), f(29)), imbalance(f(30), f(31)), imbalance(f(32), f(33))};
            const double t2 = finite_mean_or(i3, kNaN);
            if (std::isfinite(t2)) tri_28_33.push_back(t2);
        }
    }
};

}  // namespace

SegmentSpan segment_span(SegmentKind kind, size_t n) {
    switch (kind) {
        // Opening is the first 30 minutes and Closing the last 30, both in 6 buckets; with 240
        // minutes they are [0, 30) and [210, 240), and with 30 or fewer both cover the whole day.
        // FullDay uses every minute in 8 buckets.
        case SegmentKind::Opening: return {0, std::min<size_t>(n, 30), 6};
        case SegmentKind::Closing: return {n > 30 ? n - 30 : 0, n, 6};
        case SegmentKind::FullDay: break;
    }
    return {0, n, 8};
}

SegmentDayFeatures extract_segment_day(const DayBlock& day, size_t start, size_t end, size_t n_path,
                                       size_t summary_dim) {
    // The segment end is clamped to the block, but len below is taken from the unclamped end, so
    // the bucket bounds are clamped separately.
    const size_t n = day.n_stocks, e = std::min(end, day.n_minutes);
    SegmentDayFeatures r;
    r.n_path = n_path;
    r.n_stocks = n;
    r.summary_dim = summary_dim;
    for (auto* v : {&r.ret, &r.intraday_vol, &r.amount, &r.log_amt, &r.buy_ratio, &r.net_flow, &r.log_avg_trade_amt,
                    &r.range, &r.close_location, &r.imb_12_13, &r.depth_imbalance, &r.imb_16_17, &r.imb_18_19,
                    &r.diff_20_21, &r.diff_22_27, &r.imb_28_29, &r.imb_28_33, &r.flow_efficiency, &r.big_amt_share,
                    &r.book_pressure})
        v->assign(n, kNaN);
    r.summary.assign(n * summary_dim, kNaN);
    for (auto* v : {&r.ret_path, &r.cum_ret_path, &r.vol_path, &r.amt_share_path, &r.flow_path, &r.buy_ratio_path,
                    &r.trade_size_path, &r.imb_12_13_path, &r.depth_path, &r.imb_16_17_path, &r.imb_28_29_path,
                    &r.diff_20_21_path})
        v->assign(n * n_path, kNaN);

    const size_t len = end >= start ? end - start : 0;
    Pass seg, bucket;
    for (size_t s = 0; s < n; ++s) {
        seg.run(day, s, start, e);
        if (seg.has_open && seg.has_close) r.ret[s] = seg.close / seg.open - 1.0;
        r.intraday_vol[s] = return_vol(seg.rets);
        const double a = seg.amount;
        r.amount[s] = a;
        // Ratios to amount need a positive total; otherwise log amount, buy ratio, net flow and
        // trade size stay NaN.
        if (a > 0) {
            r.log_amt[s] = std::log(a);
            r.buy_ratio[s] = seg.buy / a;
            r.net_flow[s] = (seg.buy - seg.sell) / a;
            if (seg.trades > 0) r.log_avg_trade_amt[s] = std::log(a / seg.trades);
        }
        if (seg.has_open && std::isfinite(seg.high) && std::isfinite(seg.low))
            r.range[s] = (seg.high - seg.low) / seg.open;
        if (std::isfinite(seg.close) && std::isfinite(seg.low) && std::isfinite(seg.high))
            r.close_location[s] = (seg.close - seg.low) / (seg.high - seg.low + 1e-12);
        r.imb_12_13[s] = imbalance(seg.p12, seg.q13);
        r.depth_imbalance[s] = finite_mean(seg.imb_14_15);
        r.imb_16_17[s] = finite_mean(seg.imb_16_17);
        r.imb_18_19[s] = finite_mean(seg.imb_18_19);
        r.diff_20_21[s] = finite_mean(seg.diff_20_21);
        r.imb_28_29[s] = finite_mean(seg.imb_28_29);
        r.diff_22_27[s] = finite_mean(seg.tri_22_27);
        r.imb_28_33[s] = finite_mean(seg.tri_28_33);
        // Also NaN when the return is NaN, since the return is the numerator.
        if (std::isfinite(r.net_flow[s])) r.flow_efficiency[s] = r.ret[s] / (std::abs(r.net_flow[s]) + 1e-6);
        if (a > 0 && !seg.amounts.empty()) {
            std::vector<double> sorted = seg.amounts;  // finite by construction
            std::sort(sorted.begin(), sorted.end());
            // For an even count, the median is the upper middle value: minute amounts 1, 2, 3, 4
            // give median 3, so only 4 counts as big and the share is 4 / 10 = 0.4.
            const double median = sorted[sorted.size() / 2];
            double big = 0.0;
            for (double v : seg.amounts)
                if (v > median) big += v;
            r.big_amt_share[s] = big / a;
        }
        const double parts[4] = {r.depth_imbalance[s], r.imb_16_17[s], r.imb_18_19[s], r.imb_28_33[s]};
        r.book_pressure[s] = finite_mean_or(parts, kNaN);
        double* row = r.summary.data() + s * summary_dim;
        // Any other summary_dim leaves the row NaN, which keeps the stock out of clustering.
        if (summary_dim == 3) {
            const double v[] = {r.ret[s], r.log_amt[s], r.net_flow[s]};
            std::copy(std::begin(v), std::end(v), row);
        } else if (summary_dim == 7) {
            const double v[] = {r.ret[s],   r.intraday_vol[s],   r.log_amt[s],        r.buy_ratio[s],
                                r.range[s], r.close_location[s], r.depth_imbalance[s]};
            std::copy(std::begin(v), std::end(v), row);
        } else if (summary_dim == 17) {
            const double v[] = {r.ret[s],          r.intraday_vol[s],    r.log_amt[s],         r.buy_ratio[s],
                                r.net_flow[s],     r.log_avg_trade_amt[s], r.range[s],         r.close_location[s],
                                r.imb_12_13[s],    r.depth_imbalance[s], r.imb_16_17[s],       r.imb_18_19[s],
                                r.diff_20_21[s],   r.diff_22_27[s],      r.imb_28_33[s],       r.flow_efficiency[s],
                                r.big_amt_share[s]};
            std::copy(std::begin(v), std::end(v), row);
        }

        for (size_t j = 0; j < n_path; ++j) {
            // Bucket j covers [start + j*len/n_path, start + (j+1)*len/n_path) with integer
            // division. 30 minutes in 6 buckets give five minutes each, while 7 minutes give
            // bounds 0, 1, 2, 3, 4, 5, 7, so the last bucket takes two.
            const size_t b0 = std::min(start + j * len / n_path, day.n_minutes);
            const size_t b1 = std::min(start + (j + 1) * len / n_path, day.n_minutes);
            bucket.run(day, s, b0, b1);
            const size_t at = s * n_path + j;
            if (bucket.has_open && bucket.has_close) r.ret_path[at] = bucket.close / bucket.open - 1.0;
            // The cumulative return measures each bucket's close against the segment's opening
            // price, not the bucket's own.
            if (seg.has_open && bucket.has_close) r.cum_ret_path[at] = bucket.close / seg.open - 1.0;
            r.vol_path[at] = return_vol(bucket.rets);
            // Amount share is relative to the whole segment; an empty bucket gives 0 here but NaN
            // for flow and buy ratio.
            if (a > 0) r.amt_share_path[at] = bucket.amount / a;
            if (bucket.amount > 0) {
                r.flow_path[at] = (bucket.buy - bucket.sell) / bucket.amount;
                r.buy_ratio_path[at] = bucket.buy / bucket.amount;
                if (bucket.trades > 0) r.trade_size_path[at] = std::log(bucket.amount / bucket.trades);
            }
            // An empty bucket gives imbalance(0, 0), which is 0 rather than NaN.
            r.imb_12_13_path[at] = imbalance(bucket.p12, bucket.q13);
            r.depth_path[at] = finite_mean(bucket.imb_14_15);
            r.imb_16_17_path[at] = finite_mean(bucket.imb_16_17);
            r.imb_28_29_path[at] = finite_mean(bucket.imb_28_29);
            r.diff_20_21_path[at] = finite_mean(bucket.diff_20_21);
        }
    }
    return r;
}

}  // namespace qv::theme
