/*
 * Traces, for each order-book snapshot and each of its 10 bid and 10 ask price levels, the trades
 * later executed at exactly that price until the trade price crosses the level, and summarizes
 * their volumes and order numbers. prepare copies the trade and snapshot columns into flat vectors
 * and, with one forward cursor, records where each snapshot's scan starts and the largest ask and
 * bid order numbers seen up to its time. compute_rows needs that Prepared result: it builds the
 * stop trees and per-price trade indexes once, then writes 20 rows per snapshot, with fill_row
 * computing the statistics.
 */
#include "limit_order_lifecycle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/alloc.hpp"

namespace qv::limit_order_lifecycle {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kNone = static_cast<size_t>(-1);
}  // namespace

// Saturating conversion: NaN gives 0, values at or beyond either bound (infinities included) clamp
// to it, and everything else truncates toward zero, e.g. -3.7 gives -3.
int64_t to_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// Same rule as to_i64 for 32 bits; 2.9e9 gives INT32_MAX.
int32_t to_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// Trade columns 0, 1, 2, 4, 5 and 6 are read (time, price, volume, flag, ask order, bid order);
// column 3 is not read. Snapshot column 0 is the time, 1..10 the bid prices and 21..30 the ask
// prices.
Result<Prepared> prepare(View2<double> ticks, View2<double> snaps, Generation gen) {
    if (ticks.cols < kTradeColumns)
        return value_error(gen == Generation::First ? kTradeColumnsMessage : kTradeColumnsMessageV2);
    if (snaps.cols < kSnapColumns) return value_error(kSnapColumnsMessage);
    Prepared p;
    const size_t N = p.n_ticks = ticks.rows;
    const size_t M = p.n_snaps = snaps.rows;
    // Rejects a snapshot count whose output size, computed later as M·20·kResultColumns, would
    // exceed what a vector can hold, before that product can overflow.
    if (M > std::vector<double>().max_size() / (20 * kResultColumns))
        return allocation_error("生命周期结果", M, 20 * kResultColumns * sizeof(double));
    try {
        p.tick_time.resize(N);
        p.tick_price.resize(N);
        p.tick_volume.resize(N);
        p.tick_flag.resize(N);
        p.tick_ask_order.resize(N);
        p.tick_bid_order.resize(N);
        for (size_t k = 0; k < N; ++k) {
            p.tick_time[k] = ticks(k, 0);
            p.tick_price[k] = ticks(k, 1);
            p.tick_volume[k] = ticks(k, 2);
            p.tick_flag[k] = to_i32(ticks(k, 4));
            p.tick_ask_order[k] = to_i64(ticks(k, 5));
            p.tick_bid_order[k] = to_i64(ticks(k, 6));
        }
        p.snap_time.resize(M);
        p.snap_bid_prc.resize(M * 10);
        p.snap_ask_prc.resize(M * 10);
        for (size_t i = 0; i < M; ++i) {
            p.snap_time[i] = snaps(i, 0);
            for (size_t l = 0; l < 10; ++l) {
                p.snap_bid_prc[i * 10 + l] = snaps(i, 1 + l);
                p.snap_ask_prc[i * 10 + l] = snaps(i, 21 + l);
            }
        }
        // Pre-pass: one cursor over the trades; trades at exactly a snapshot's time count toward its ceilings and
        // lie inside its scan. A NaN trade time stops both loops for good.
        p.scan_start.resize(M);
        p.bid_ceiling.resize(M);
        p.ask_ceiling.resize(M);
        size_t c = 0;
        // The running maxima start at 0, so a ceiling is never negative. They are never reset, so
        // each ceiling covers every trade up to and including its snapshot's time. Example:
        // snapshots at 10 and 20 with trades at 9, 10 and 15 give scan_start 1 and 3. The cursor
        // never moves back, so a snapshot earlier than the one before it keeps that earlier
        // position and ceilings.
        int64_t A = 0, B = 0;
        for (size_t i = 0; i < M; ++i) {
            const double T = p.snap_time[i];
            while (c < N && p.tick_time[c] < T) {
                A = std::max(A, p.tick_ask_order[c]);
                B = std::max(B, p.tick_bid_order[c]);
                ++c;
            }
            p.scan_start[i] = c;
            while (c < N && p.tick_time[c] == T) {
                A = std::max(A, p.tick_ask_order[c]);
                B = std::max(B, p.tick_bid_order[c]);
                ++c;
            }
            p.ask_ceiling[i] = A;
            p.bid_ceiling[i] = B;
        }
    } catch (const std::bad_alloc&) {
        // Reports the combined row count N + M with a per-row size of 11 doubles.
        return allocation_error("生命周期输入副本", N + M, 11 * sizeof(double));
    }
    return p;
}

namespace {

// First position at or after `start` whose value is below x (NaN values count as +inf and never are), by
// descending a tree of minima: a level's scan ends there without visiting the trades in between.
class FirstBelow {
public:
    // The leaf count size_ is the smallest power of two at or above n_ (1 when empty). Padding
    // leaves are +inf, and each inner node holds the minimum of its two children, built from the
    // bottom up. Example: n_ = 5 gives size_ = 8 and 16 tree slots.
    explicit FirstBelow(std::vector<double> values) : n_(values.size()) {
        size_ = 1;
        while (size_ < n_) size_ *= 2;
        t_.assign(2 * size_, kInf);
        for (size_t k = 0; k < n_; ++k) t_[size_ + k] = std::isnan(values[k]) ? kInf : values[k];
        for (size_t k = size_ - 1; k >= 1; --k) t_[k] = std::min(t_[2 * k], t_[2 * k + 1]);
    }
    // Returns n_ when there is no such position. A NaN x compares false everywhere, so it also
    // yields n_.
    size_t find(size_t start, double x) const {
        if (n_ == 0 || start >= n_) return n_;
        const size_t r = walk(1, 0, size_, start, x);
        return r == kNone ? n_ : r;
    }

private:
    // Skips subtrees ending at or before start and subtrees whose minimum is not below x. The left
    // child is tried first, so the smallest qualifying position wins.
    size_t walk(size_t node, size_t lo, size_t hi, size_t start, double x) const {
        if (hi <= start || !(t_[node] < x)) return kNone;
        if (hi - lo == 1) return lo;
        const size_t mid = lo + (hi - lo) / 2;
        const size_t r = walk(2 * node, lo, mid, start, x);
        return r != kNone ? r : walk(2 * node + 1, mid, hi, start, x);
    }
    size_t n_, size_ = 1;
    std::vector<double> t_;
};

// Trade positions by exact price, for the flag that consumes one side (83 takes bids, 66 takes asks).
using PriceIndex = std::unordered_map<double, std::vector<size_t>>;
// Positions are pushed in ascending order, so each list is sorted, which the lower_bound in
// compute_rows relies on.
PriceIndex index_by_price(const Prepared& in, int32_t flag) {
    PriceIndex idx;
    for (size_t k = 0; k < in.n_ticks; ++k)
        if (in.tick_flag[k] == flag && !std::isnan(in.tick_price[k])) idx[in.tick_price[k]].push_back(k);
    return idx;
}

// Pearson correlation of y with the positions 1..n. Example: y = [1, 3, 2] gives dx = -1, 0, 1 and
// dy = -1, 1, 0, so sxy = 1, syy = sxx = 2 and the result is 0.5. It is NaN for fewer than two
// values or constant y, and a NaN in y spreads to the result.
double trend_corr(const std::vector<double>& y) {
    const size_t n = y.size();
    if (n < 2) return kNaN;
    const double nd = static_cast<double>(n);
    double ys = 0, xs = 0;
    for (size_t k = 0; k < n; ++k) {
        ys += y[k];
        xs += static_cast<double>(k + 1);
    }
    const double ym = ys / nd, xm = xs / nd;
    double sxy = 0, syy = 0, sxx = 0;
    for (size_t k = 0; k < n; ++k) {
        const double dy = y[k] - ym, dx = static_cast<double>(k + 1) - xm;
        sxy += dy * dx;
        syy += dy * dy;
        sxx += dx * dx;
    }
    if (syy == 0 || sxx == 0) return kNaN;
    return sxy / (std::sqrt(syy) * std::sqrt(sxx));
}

// Mean, population standard deviation and skewness (NaN where undefined).
void moments(const std::vector<double>& v, double& mean, double& sd, double& skew) {
    // Callers pass at least one value. With one value mean is set while sd and skew stay NaN
    // rather than 0. sd divides by n, and skew needs three values and a finite nonzero sd.
    const size_t n = v.size();
    const double nd = static_cast<double>(n);
    double sum = 0;
    for (double x : v) sum += x;
    mean = sum / nd;
    sd = kNaN;
    skew = kNaN;
    if (n == 1) return;
    double s2 = 0;
    for (double x : v) s2 += (x - mean) * (x - mean);
    sd = std::sqrt(s2 / nd);
    if (n < 3 || sd == 0 || !std::isfinite(sd)) return;
    double s3 = 0;
    for (double x : v) s3 += (x - mean) * (x - mean) * (x - mean);
    skew = (s3 / nd) / (sd * sd * sd);
}

// Lag-1 correlation between v[0..n-2] and v[1..n-1], each centred on its own mean over n - 1
// values. Example: v = [1, 2, 4] gives means 1.5 and 3, sab = 1, saa = 0.5 and sbb = 2, so the
// result is 1. It is NaN below three values or when either half is constant.
double autocorr(const std::vector<double>& v) {
    const size_t n = v.size();
    if (n < 3) return kNaN;
    const double m = static_cast<double>(n - 1);
    double a = 0, b = 0;
    for (size_t k = 0; k + 1 < n; ++k) a += v[k];
    for (size_t k = 1; k < n; ++k) b += v[k];
    a /= m;
    b /= m;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t k = 0; k + 1 < n; ++k) {
        const double da = v[k] - a, db = v[k + 1] - b;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    if (saa == 0 || sbb == 0) return kNaN;
    return sab / (std::sqrt(saa) * std::sqrt(sbb));
}

// Columns 0..2 are set by the caller. With no matched trades, only the volume sum (3) and count
// (9) become 0, and the rest keep the NaN they were allocated with. Column 10 is the range of
// ceiling minus order number, and 11..13 are its moments. Example: ceiling 100 with orders 90 and
// 95 gives gaps 10 and 5, range 5 and mean 7.5.
void fill_row(double* row, const std::vector<double>& vols, const std::vector<double>& ids, double ceiling) {
    const size_t n = vols.size();
    if (n == 0) {
        row[3] = 0;
        row[9] = 0;
        return;
    }
    double sum = 0;
    for (double x : vols) sum += x;
    row[3] = sum;
    double mean, sd, skew;
    moments(vols, mean, sd, skew);
    row[4] = mean;
    row[5] = sd;
    row[6] = skew;
    row[7] = autocorr(vols);
    row[8] = trend_corr(vols);
    row[9] = static_cast<double>(n);
    std::vector<double> d(n);
    for (size_t k = 0; k < n; ++k) d[k] = ceiling - ids[k];
    const auto [lo, hi] = std::minmax_element(d.begin(), d.end());
    row[10] = n == 1 ? 0.0 : *hi - *lo;  // the differences are whole numbers, never NaN
    moments(d, mean, sd, skew);
    row[11] = mean;
    row[12] = sd;
    row[13] = skew;
    row[14] = trend_corr(ids);
}

}  // namespace

Result<std::vector<double>> compute_rows(const Prepared& in) {
    // Allocates n_snaps·20 rows, all NaN.
    QV_ASSIGN_OR_RETURN(auto out, try_vector<double>("生命周期结果", in.n_snaps * 20 * kResultColumns, kNaN));
    // A bid scan ends at the first trade priced below its level, an ask scan at the first priced above it.
    std::vector<double> neg(in.n_ticks);
    // Negating the prices lets one min-tree find the first trade above L: a price greater than L
    // is a negated price below -L. NaN prices stay NaN and count as +inf in both trees, so they
    // never stop a scan.
    for (size_t k = 0; k < in.n_ticks; ++k) neg[k] = -in.tick_price[k];
    const FirstBelow bid_stop(in.tick_price), ask_stop(std::move(neg));
    const PriceIndex sells = index_by_price(in, 83), buys = index_by_price(in, 66);
    std::vector<double> vols, ids;
    for (size_t i = 0; i < in.n_snaps; ++i) {
        for (size_t s = 0; s < 2; ++s) {
            const bool bid = s == 0;
            const int64_t C = bid ? in.bid_ceiling[i] : in.ask_ceiling[i];
            for (size_t l = 1; l <= 10; ++l) {
                // Row layout: snapshot 2, ask side (s = 1), level 3 is row 2·20 + 10 + 2 = 52.
                double* row = out.data() + (i * 20 + s * 10 + (l - 1)) * kResultColumns;
                row[0] = in.snap_time[i];
                row[1] = static_cast<double>(s);
                row[2] = static_cast<double>(l);
                const double L = (bid ? in.snap_bid_prc : in.snap_ask_prc)[i * 10 + l - 1];
                vols.clear();
                ids.clear();
                // An empty level (price 0, or not a positive number) holds no orders: nothing to trace. Scanning
                // it would run to the day's last trade for every snapshot, and match price-0 rows.
                if (L > 0) {
                    const size_t start = in.scan_start[i];
                    // stop is exclusive. A bid scan takes trades from scan_start up to the first
                    // trade priced below L, and trades at L itself do not end it.
                    const size_t stop = bid ? bid_stop.find(start, L) : ask_stop.find(start, -L);
                    const auto& index = bid ? sells : buys;
                    if (auto it = index.find(L); it != index.end()) {
                        const auto& list = it->second;
                        for (auto p = std::lower_bound(list.begin(), list.end(), start); p != list.end() && *p < stop;
                             ++p) {
                            // A bid level is matched against flag-83 trades and their bid order
                            // numbers, an ask level against flag-66 trades and their ask order
                            // numbers. Order numbers above the snapshot's ceiling for that side
                            // are skipped.
                            const int64_t order = bid ? in.tick_bid_order[*p] : in.tick_ask_order[*p];
                            if (order > C) continue;
                            vols.push_back(in.tick_volume[*p]);
                            ids.push_back(static_cast<double>(order));
                        }
                    }
                }
                fill_row(row, vols, ids, static_cast<double>(C));
            }
        }
    }
    return out;
}

}  // namespace qv::limit_order_lifecycle
