/*
 * Turns one day's order-book snapshots and trades into feature rows for segments where one side's
 * top-ten depth share is low. In compute_from_records, prepare_day first computes the per-snapshot
 * series once. Segments are then found for four side-and-kind groups. For each segment, and for
 * the pre_minutes window before it, compute_segment_features builds a row from slices of those
 * series and from the trades in that time span. Most columns are five-number aggregates from
 * aggregate5, and others are covariance determinants from cov_det. keep_cols and filter_cols then
 * remove the columns listed in kDropped.
 */
#include "observable_order_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace qv::observable_order_metrics {

namespace l2 = fast_csv_reader;

namespace {

// The marker for every feature that cannot be computed: too few values, zero spread or a zero
// denominator.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Smallest pivot magnitude the elimination accepts (the float nearest 1e-30).
constexpr float kPivotFloor = 1e-30f;
// Initial reservation of the per-row trade buffers; they grow past it when needed.
constexpr size_t kReserveCap = 3'000'000;
// Trade flags compared with TradeRecord::flag. A trade whose flag is neither of these still enters
// totals, counts and turnover, but no buy or sell figure.
constexpr int32_t kBuy = 66;
constexpr int32_t kSell = 83;

// Column indices of the full row that keep_cols removes. The list is ascending, and keep_cols
// consults it only by membership.
constexpr std::array<uint64_t, 76> kDropped = {
    2,   10,  11,  12,  13,  14,  15,  16,  24,  28,  33,  35,  41,  45,  46,  48,  49,  51,  55,
    56,  57,  61,  64,  65,  66,  67,  68,  69,  70,  72,  78,  79,  81,  85,  89,  91,  92,  94,
    99,  101, 102, 103, 104, 105, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120,
    121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 134, 135, 136, 137, 139, 141, 143};

// Any side other than kBid yields the ask volumes.
const std::array<float, 10>& side_vols(const l2::MarketSnapshotRecord& s, int side) {
    return side == kBid ? s.bid_vols : s.ask_vols;
}

// Accumulates in float in index order, so the same input in the same order always rounds the same
// way.
float sum_from_zero(std::span<const float> x) {
    float s = 0.0f;
    for (float v : x) s += v;
    return s;
}

// An empty span divides 0 by 0 and gives NaN. Callers that need a number check the size first.
float mean_of(std::span<const float> x) { return sum_from_zero(x) / static_cast<float>(x.size()); }

// Sample standard deviation around the plain mean; NaN below two values.
float sample_std(std::span<const float> x) {
    if (x.size() < 2) return kNaN;
    const float m = mean_of(x);
    float ss = 0.0f;
    for (float v : x) ss += (v - m) * (v - m);
    return std::sqrt(ss / static_cast<float>(x.size() - 1));
}

// Correlation of x with the positions 1..n.
float trend_corr(std::span<const float> x) {
    const size_t n = x.size();
    if (n < 2) return kNaN;
    const float m = mean_of(x);
    const float fn = static_cast<float>(n);
    float sp = 0.0f;
    // The mean position (n + 1) / 2 is formed by summing 1..n in float; for example, n = 4 gives
    // 10 / 4 = 2.5.
    for (size_t i = 0; i < n; ++i) sp += static_cast<float>(i + 1);
    const float mp = sp / fn;
    float sxy = 0.0f, sxx = 0.0f, spp = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float dp = static_cast<float>(i + 1) - mp;
        const float dx = x[i] - m;
        sxy += dp * dx;
        sxx += dx * dx;
        spp += dp * dp;
    }
    const float prod = sxx * spp;
    // The positions always vary for n >= 2, so a zero product means x is constant, and NaN is
    // returned instead of dividing by zero. A NaN in x also fails the test and gives NaN.
    return prod > 0.0f ? sxy / std::sqrt(prod) : kNaN;
}

// Pearson correlation of x[0, n - lag) with x[lag, n), each slice with its own mean. For example,
// n = 5 and lag = 2 pair x0..x2 with x2..x4. A lag of 0, or one of at least n, gives NaN.
float lag_autocorr(std::span<const float> x, uint64_t lag) {
    const size_t n = x.size();
    if (lag == 0 || lag >= n) return kNaN;
    const size_t k = n - lag;
    const auto a = x.first(k);
    const auto b = x.subspan(lag, k);
    const float ma = sum_from_zero(a) / static_cast<float>(k);
    const float mb = sum_from_zero(b) / static_cast<float>(k);
    float sab = 0.0f, saa = 0.0f, sbb = 0.0f;
    for (size_t i = 0; i < k; ++i) {
        const float da = a[i] - ma;
        const float db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const float prod = sbb * saa;
    // A slice with no spread, which includes a single pair (k = 1), gives NaN instead of dividing
    // by zero.
    return prod > 0.0f ? sab / std::sqrt(prod) : kNaN;
}

// Both helpers need t ascending, because partition_point assumes a sorted range. Together they
// select the snapshot indices whose times lie in a closed interval.
size_t first_not_before(std::span<const double> t, double x) {  // count of t < x
    return static_cast<size_t>(std::partition_point(t.begin(), t.end(), [x](double v) { return v < x; }) -
                               t.begin());
}
size_t first_after(std::span<const double> t, double x) {  // count of t <= x
    return static_cast<size_t>(std::partition_point(t.begin(), t.end(), [x](double v) { return v <= x; }) -
                               t.begin());
}

// Trades whose time lies in [t0, t1] (presumes ascending times).
std::pair<size_t, size_t> trade_range(Trades trades, double t0, double t1) {
    auto before = [](const l2::TradeRecord& r, double x) { return r.time_sec < x; };
    auto not_after = [](double x, const l2::TradeRecord& r) { return x < r.time_sec; };
    const size_t first = static_cast<size_t>(std::lower_bound(trades.begin(), trades.end(), t0, before) -
                                             trades.begin());
    const size_t stop = static_cast<size_t>(std::upper_bound(trades.begin(), trades.end(), t1, not_after) -
                                            trades.begin());
    // If t1 < t0, upper_bound can land before lower_bound, and max turns that into an empty range.
    return {first, std::max(first, stop)};
}

// Differences of consecutive cumulative volumes over snapshots [start, end), so there are end -
// start - 1 values. A segment with fewer than two snapshots gives an empty vector.
std::vector<float> interval_volumes(Snapshots snaps, size_t start, size_t end) {
    std::vector<float> out;
    for (size_t k = start + 1; k < end; ++k) out.push_back(snaps[k].volume - snaps[k - 1].volume);
    return out;
}

// Determinant of the 10x10 covariance of one side's level volumes over snapshots [start, end).
// Fewer than ten snapshots give NaN, which is also what cov_det returns when rows < cols.
float segment_vol_cov_det(Snapshots snaps, size_t start, size_t end, int side) {
    const size_t m = end - start;
    if (m < 10) return kNaN;
    std::vector<float> mat;
    mat.reserve(m * 10);
    for (size_t i = start; i < end; ++i) {
        const auto& v = side_vols(snaps[i], side);
        mat.insert(mat.end(), v.begin(), v.end());
    }
    return cov_det(mat, m, 10);
}

// Standardises one column in place (population variance); a constant column becomes zeros.
void standardise(std::vector<float>& col) {
    const float k = static_cast<float>(col.size());
    const float m = sum_from_zero(col) / k;
    float ss = 0.0f;
    for (float v : col) ss += (v - m) * (v - m);
    const float var = ss / k;
    if (var > 0.0f) {
        const float sd = std::sqrt(var);
        for (float& v : col) v = (v - m) / sd;
    } else {
        std::fill(col.begin(), col.end(), 0.0f);
    }
}

// Determinant of the correlation matrix of (time, volume, price) over the selected trades;
// selection 2 all, 1 buys, 0 sells. Times enter as seconds after the range's first trade, which
// float32 holds exactly (the standardisation removes any shift).
float norm_cov_det_trade(Trades trades, size_t first, size_t stop, int selection) {
    if (first >= stop) return kNaN;
    const size_t reserve = std::min(stop - first, kReserveCap);
    std::vector<float> tc, vc, pc;
    tc.reserve(reserve);
    vc.reserve(reserve);
    pc.reserve(reserve);
    const double t0 = trades[first].time_sec;
    for (size_t i = first; i < stop; ++i) {
        const auto& r = trades[i];
        const bool take = selection == 2 || (selection == 1 && r.flag == kBuy) ||
                          (selection == 0 && r.flag == kSell);
        if (!take) continue;
        tc.push_back(static_cast<float>(r.time_sec - t0));
        vc.push_back(r.volume);
        pc.push_back(r.price);
    }
    const size_t k = tc.size();
    // Fewer than three selected trades give NaN. The check also keeps standardise from dividing by
    // an empty column's size.
    if (k < 3) return kNaN;
    standardise(tc);
    standardise(vc);
    standardise(pc);
    std::vector<float> mat;
    mat.reserve(std::min(3 * k, kReserveCap));
    for (size_t i = 0; i < k; ++i) {
        mat.push_back(tc[i]);
        mat.push_back(vc[i]);
        mat.push_back(pc[i]);
    }
    // The columns are standardised with population variance, and cov_det also divides by the row
    // count, so this is the determinant of the correlation matrix. A constant column becomes
    // zeros, gives a zero pivot, and so gives 0.
    return cov_det(mat, k, 3);
}

// Per-second trade aggregates. The first pass of second_buckets fills volumes, the count and
// turnovers; the second pass fills buy and sell counts and sell turnover.
struct Bucket {
    double second;
    float buy_vol = 0, sell_vol = 0, count = 0, turnover = 0, buy_turnover = 0;
    float buy_count = 0, sell_count = 0, sell_turnover = 0;
};

// Opens a new bucket whenever floor(time_sec) differs from the last bucket's second, so ascending
// times give ascending, unique buckets. For example, times 10.2, 10.9 and 11.0 give bucket 10 with
// two trades and bucket 11 with one.
std::vector<Bucket> second_buckets(Trades trades, size_t first, size_t stop) {
    std::vector<Bucket> b;
    for (size_t i = first; i < stop; ++i) {
        const auto& r = trades[i];
        const double sec = std::floor(r.time_sec);
        if (b.empty() || b.back().second != sec) b.push_back(Bucket{sec});
        Bucket& x = b.back();
        if (r.flag == kBuy) x.buy_vol += r.volume;
        if (r.flag == kSell) x.sell_vol += r.volume;
        x.count += 1.0f;
        x.turnover += r.turnover;
        if (r.flag == kBuy) x.buy_turnover += r.turnover;
    }
    // Counts and sell turnover by a forward cursor: a trade whose second went backwards finds no
    // bucket and is not counted.
    size_t cur = 0;
    for (size_t i = first; i < stop; ++i) {
        const auto& r = trades[i];
        const double sec = std::floor(r.time_sec);
        while (cur < b.size() && b[cur].second < sec) ++cur;
        if (cur == b.size() || b[cur].second != sec) continue;
        if (r.flag == kBuy) b[cur].buy_count += 1.0f;
        if (r.flag == kSell) {
            b[cur].sell_count += 1.0f;
            b[cur].sell_turnover += r.turnover;
        }
    }
    return b;
}

// A denominator of zero, a negative one or NaN gives NaN, so a second with no matching trades has
// no average.
float ratio_or_nan(float num, float den) { return den > 0.0f ? num / den : kNaN; }

// Row-major matrix of count rows for snapshots [first, first + count). With both_sides each row
// has 20 columns, the ask levels then the bid levels; otherwise it has the 10 levels of the given
// side.
std::vector<float> side_matrix_rows(Snapshots snaps, size_t first, size_t count, bool both_sides,
                                    int side) {
    std::vector<float> mat;
    mat.reserve(count * (both_sides ? 20 : 10));
    for (size_t i = first; i < first + count; ++i) {
        if (both_sides) {
            mat.insert(mat.end(), snaps[i].ask_vols.begin(), snaps[i].ask_vols.end());
            mat.insert(mat.end(), snaps[i].bid_vols.begin(), snaps[i].bid_vols.end());
        } else {
            const auto& v = side_vols(snaps[i], side);
            mat.insert(mat.end(), v.begin(), v.end());
        }
    }
    return mat;
}

// Entry j holds the covariance determinant of the rolling_n snapshots ending at j, and earlier
// entries stay NaN. For example, n = 100 and rolling_n = 30 fill entries 29 to 99. A window
// shorter than the column count gives NaN through cov_det, and rolling_n > n leaves every entry
// NaN.
DetPairs rolling_det(Snapshots snaps, uint64_t rolling_n, bool both_sides, int side) {
    const size_t n = snaps.size();
    DetPairs out{std::vector<float>(n, kNaN), std::vector<float>(n, kNaN)};
    if (rolling_n < 1 || rolling_n > n) return out;
    const size_t cols = both_sides ? 20 : 10;
    for (size_t j = rolling_n - 1; j < n; ++j) {
        const size_t first = j + 1 - rolling_n;
        // Each window's matrix is rebuilt and its determinant computed from scratch, so the cost
        // grows with rolling_n times cols squared per snapshot.
        const float d = cov_det(side_matrix_rows(snaps, first, rolling_n, both_sides, side), rolling_n, cols);
        out.det[j] = d;
        out.abs_det[j] = std::fabs(d);
    }
    return out;
}

// Appends five columns in aggregate5's order: mean, sample std, skew, lag autocorrelation and
// trend correlation.
void put_a5(std::vector<float>& row, std::span<const float> x, uint64_t lag) {
    const auto a = aggregate5(x, lag);
    row.insert(row.end(), a.begin(), a.end());
}

// Segment start and end are snapshot indices that double as positions in every per-snapshot
// series. They require start <= end <= series.size().
std::span<const float> cut(const std::vector<float>& series, const OrderSegment& seg) {
    return std::span<const float>(series).subspan(seg.start, seg.end - seg.start);
}

// A NaN ratio is never below theta, so it ends a run in kind_a and cannot start a crossing in
// kind_b.
bool below(float x, float theta) { return x < theta; }

// Collects maximal runs of consecutive x < theta that are at least drop_min snapshots long. A run
// ended by snapshot j ends at time t[j]; a run reaching the end uses the last snapshot's time. For
// example, x = 5, 1, 1, 7 with theta 2 and drop_min 2 gives {1, 3, t[1], t[3]}.
std::vector<OrderSegment> kind_a(std::span<const float> x, float theta, std::span<const double> t,
                                 uint64_t drop_min) {
    std::vector<OrderSegment> out;
    const size_t n = x.size();
    size_t i = 0;
    while (i < n) {
        if (!below(x[i], theta)) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < n && below(x[j], theta)) ++j;
        if (j < n) {
            if (j - i >= drop_min) out.push_back({i, j, t[i], t[j]});
            i = j;
        } else {
            if (n - i >= drop_min) out.push_back({i, n, t[i], t[n - 1]});
            break;
        }
    }
    return out;
}

// One segment per downward crossing, where x[i - 1] >= theta and x[i] < theta. It spans snapshots
// from i while their time stays within t[i] + forward_sec, and stops at a NaN time. t_end is that
// nominal end time, not a snapshot's time, and segments from nearby crossings can overlap.
std::vector<OrderSegment> kind_b(std::span<const float> x, float theta, std::span<const double> t,
                                 float forward_sec) {
    std::vector<OrderSegment> out;
    const size_t n = x.size();
    for (size_t i = 1; i < n; ++i) {
        if (!(x[i - 1] >= theta) || !below(x[i], theta)) continue;
        const double end_t = t[i] + static_cast<double>(forward_sec);
        size_t j = i;
        while (j < n && !(t[j] > end_t || std::isnan(t[j]))) ++j;
        out.push_back({i, j, t[i], end_t});
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- numeric blocks

std::array<float, 5> aggregate5(std::span<const float> x, uint64_t lag) {
    std::array<float, 5> r;
    r.fill(kNaN);
    const size_t n = x.size();
    if (n == 0) return r;
    const float fn = static_cast<float>(n);
    const float m = sum_from_zero(x) / fn;
    r[0] = m;
    float s2 = 0.0f, s3 = 0.0f;
    for (float v : x) {
        const float d = v - m;
        s2 += d * d;
        s3 += d * (d * d);
    }
    const float s = n > 1 ? std::sqrt(s2 / static_cast<float>(n - 1)) : kNaN;
    r[1] = s;
    // Skew needs three values and a finite, nonzero spread, so a constant series leaves it NaN.
    if (n >= 3 && s != 0.0f && std::isfinite(s)) {
        // Scales the moment ratio m3 / m2^1.5 by (n - 1)^1.5 / ((n - 2) sqrt(n)); for example, n =
        // 3 gives a factor of 2^1.5 / sqrt(3), about 1.633.
        const float sk = std::pow(static_cast<float>(n - 1), 1.5f) * ((s3 / fn) / std::pow(s2 / fn, 1.5f)) /
                         (static_cast<float>(n - 2) * std::sqrt(fn));
        r[2] = std::isfinite(sk) ? sk : kNaN;
    }
    r[3] = lag_autocorr(x, lag);
    r[4] = trend_corr(x);
    return r;
}

// Determinant of the population covariance (divided by rows) of a row-major rows x cols matrix, by
// Gaussian elimination without row exchanges. Fewer rows than columns give NaN, and zero columns
// give 1. A NaN in x reaches a pivot and so yields 0.
float cov_det(std::span<const float> x, size_t rows, size_t cols) {
    if (rows < cols) return kNaN;
    if (cols == 0) return 1.0f;
    std::vector<float> mu(cols, 0.0f);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) mu[j] += x[i * cols + j];
    for (float& v : mu) v /= static_cast<float>(rows);
    std::vector<float> c(cols * cols, 0.0f);
    std::vector<float> dev(cols);
    float* __restrict cp = c.data();
    float* __restrict dp = dev.data();
    for (size_t i = 0; i < rows; ++i) {
        // Each entry keeps its own sum in row order; the deviations are the same values the
        // textbook loop forms, computed once per row.
        for (size_t j = 0; j < cols; ++j) dp[j] = x[i * cols + j] - mu[j];
        for (size_t l = 0; l < cols; ++l) {
            const float dl = dp[l];
            // Only the upper triangle (w >= l) is accumulated; the lower one is mirrored
            // afterwards.
            for (size_t w = l; w < cols; ++w) cp[l * cols + w] += dl * dp[w];
        }
    }
    const float fr = static_cast<float>(rows);
    for (size_t k = 0; k < cols; ++k)
        for (size_t j = k; j < cols; ++j) c[k * cols + j] /= fr;
    // The mirrored lower triangle is needed because the elimination reads the multipliers through
    // c[k * cols + l].
    for (size_t k = 0; k < cols; ++k)
        for (size_t j = 0; j < k; ++j) c[k * cols + j] = c[j * cols + k];
    float det = 1.0f;
    for (size_t l = 0; l < cols; ++l) {
        const float g = c[l * cols + l];
        // A non-finite pivot, or one smaller in magnitude than kPivotFloor, makes the matrix count
        // as singular, and the result is 0.
        if (!std::isfinite(g) || std::fabs(g) < kPivotFloor) return 0.0f;
        for (size_t k = l + 1; k < cols; ++k) {
            const float p = c[k * cols + l] / g;
            // Entries left of column l in row k are never read again, so the update starts at l.
            for (size_t j = l; j < cols; ++j) c[k * cols + j] -= p * c[l * cols + j];
        }
        // Elimination without exchanges leaves the determinant unchanged, so it is the product of
        // the pivots.
        det *= g;
    }
    return det;
}

// Linear-interpolation quantile of the finite ratios at position q * (k - 1) of the sorted values.
// For example, sorted values 0.2, 0.4, 0.9 with q = 0.25 give position 0.5 and a result of 0.5 *
// 0.2 + 0.5 * 0.4 = 0.3. No finite value gives NaN, and exactly one gives that value.
float ratio_quantile(std::span<const float> ratios, float q) {
    std::vector<float> v;
    v.reserve(ratios.size());
    for (float r : ratios)
        if (std::isfinite(r)) v.push_back(r);
    const size_t k = v.size();
    if (k == 0) return kNaN;
    if (k == 1) return v[0];
    std::sort(v.begin(), v.end());
    float pos = q * static_cast<float>(k - 1);
    // Above 1 the position would pass the last value: clamp to the largest ratio.
    if (pos > static_cast<float>(k - 1)) pos = static_cast<float>(k - 1);
    const size_t lo = (pos >= 0.0f) ? static_cast<size_t>(std::floor(pos)) : 0;  // NaN gives 0
    const size_t hi = std::min(lo + 1, k - 1);
    const float frac = pos - static_cast<float>(lo);
    return (1.0f - frac) * v[lo] + frac * v[hi];
}

// Per snapshot, the Pearson correlation of the ten level volumes with the level positions. kCoef
// holds the centred positions, and 82.5 is their sum of squares, so num / sqrt(82.5 * ss) is the
// coefficient. Equal volumes give NaN.
std::vector<float> precompute_vol_trend(Snapshots snaps, int side) {
    static constexpr float kCoef[10] = {-4.5f, -3.5f, -2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, 3.5f, 4.5f};
    std::vector<float> out(snaps.size());
    for (size_t i = 0; i < snaps.size(); ++i) {
        const auto& v = side_vols(snaps[i], side);
        const float m = sum_from_zero(v) / 10.0f;
        float ss = 0.0f, num = 0.0f;
        for (size_t k = 0; k < 10; ++k) {
            const float d = v[k] - m;
            ss += d * d;
            num += kCoef[k] * d;
        }
        const float s = 82.5f * ss;
        out[i] = s > 0.0f ? num / std::sqrt(s) : kNaN;
    }
    return out;
}

// Sample standard deviation (divisor 9) of one side's ten level volumes per snapshot. Unlike the
// trend, equal volumes give 0 rather than NaN.
std::vector<float> precompute_vol_std(Snapshots snaps, int side) {
    std::vector<float> out(snaps.size());
    for (size_t i = 0; i < snaps.size(); ++i) {
        const auto& v = side_vols(snaps[i], side);
        const float m = sum_from_zero(v) / 10.0f;
        float ss = 0.0f;
        for (float x : v) ss += (x - m) * (x - m);
        out[i] = std::sqrt(ss / 9.0f);
    }
    return out;
}

DetPairs precompute_roll10_det(Snapshots snaps, int side, uint64_t rolling_n) {
    return rolling_det(snaps, rolling_n, false, side);
}

DetPairs precompute_roll20_det(Snapshots snaps, uint64_t rolling_n) {
    // With both_sides set, rolling_det does not read the side argument; kBid only fills the
    // parameter.
    return rolling_det(snaps, rolling_n, true, kBid);
}

// ---------------------------------------------------------------- rows

DayContext prepare_day(Snapshots snaps, Trades trades, const ObservableOrderParams& p) {
    DayContext d;
    d.snaps = snaps;
    d.trades = trades;
    d.autocorr_lag = p.autocorr_lag;
    const size_t n = snaps.size();
    for (auto& s : d.imbalance) s.resize(n);
    // (bid - ask) / (bid + ask), which lies in [-1, 1]; for example, bid 30 and ask 10 give 0.5.
    // With no volume on either side it is NaN.
    auto imb = [](float bid, float ask) {
        const float den = ask + bid;
        return den > 0.0f ? (bid - ask) / den : kNaN;
    };
    for (size_t i = 0; i < n; ++i) {
        const auto& a = snaps[i].ask_vols;
        const auto& b = snaps[i].bid_vols;
        float sa5 = 0, sb5 = 0, sa10 = 0, sb10 = 0, sa610 = 0, sb610 = 0;
        for (size_t k = 0; k < 5; ++k) {
            sa5 += a[k];
            sb5 += b[k];
        }
        for (size_t k = 0; k < 10; ++k) {
            sa10 += a[k];
            sb10 += b[k];
        }
        for (size_t k = 5; k < 10; ++k) {
            sa610 += a[k];
            sb610 += b[k];
        }
        d.imbalance[0][i] = imb(b[0], a[0]);
        d.imbalance[1][i] = imb(sb5, sa5);
        d.imbalance[2][i] = imb(sb10, sa10);
        d.imbalance[3][i] = imb(sb610, sa610);
    }
    // Both sides are filled so that a segment can read its own side and the opposite one.
    for (int side : {kBid, kAsk}) {
        d.trend[side] = precompute_vol_trend(snaps, side);
        d.vol_std[side] = precompute_vol_std(snaps, side);
        d.roll10[side] = precompute_roll10_det(snaps, side, p.rolling_n);
    }
    d.roll20 = precompute_roll20_det(snaps, p.rolling_n);
    return d;
}

// Builds one row. Columns 0-59 are aggregates of the precomputed series over snapshots [start,
// end), 60-72 are snapshot statistics, and 73-146 describe the trades in the closed time window
// [t_start, t_end]. A segment with too few snapshots gives NaN entries instead of failing.
std::vector<float> compute_segment_features(const OrderSegment& seg, const DayContext& day, int side) {
    const int other = 1 - side;
    const uint64_t lag = day.autocorr_lag;
    const Snapshots snaps = day.snaps;
    const size_t s = seg.start, e = seg.end;
    std::vector<float> row;
    row.reserve(kRowWidth);

    // The order of these calls fixes the column positions: imbalances 0-19, own and other trend
    // 20-29, own and other spread 30-39, one-side rolling determinants 40-49, and two-sided ones
    // 50-59.
    for (const auto& imb : day.imbalance) put_a5(row, cut(imb, seg), lag);
    put_a5(row, cut(day.trend[side], seg), lag);
    put_a5(row, cut(day.trend[other], seg), lag);
    put_a5(row, cut(day.vol_std[side], seg), lag);
    put_a5(row, cut(day.vol_std[other], seg), lag);
    put_a5(row, cut(day.roll10[side].det, seg), lag);
    put_a5(row, cut(day.roll10[side].abs_det, seg), lag);
    put_a5(row, cut(day.roll20.det, seg), lag);
    put_a5(row, cut(day.roll20.abs_det, seg), lag);

    // 60: volatility of snapshot returns.
    std::vector<float> rets;
    for (size_t k = s + 1; k < e; ++k) {
        const float prev = snaps[k - 1].last_prc;
        // A return is taken only after a positive price, so a zero or missing previous price drops
        // that step instead of dividing by it.
        if (prev > 0.0f) rets.push_back(snaps[k].last_prc / prev - 1.0f);
    }
    row.push_back(sample_std(rets));
    // 61-62: cumulative-volume increments.
    const auto iv = interval_volumes(snaps, s, e);
    row.push_back(sample_std(iv));
    row.push_back(trend_corr(iv));
    // 63-72: covariance determinants of the level volumes.
    const float da = segment_vol_cov_det(snaps, s, e, side);
    const float db = segment_vol_cov_det(snaps, s, e, other);
    // Eight columns compare the own-side determinant (da) with the other side's (db) by value,
    // absolute value and their differences.
    row.insert(row.end(), {da, std::fabs(da), db, std::fabs(db), da - db, std::fabs(da - db),
                           std::fabs(da) - std::fabs(db), std::fabs(std::fabs(da) - std::fabs(db))});
    // The 20-column determinant needs at least 20 snapshots; with fewer it is NaN.
    const float d20 = (e - s >= 20) ? cov_det(side_matrix_rows(snaps, s, e - s, true, kBid), e - s, 20) : kNaN;
    row.push_back(d20);
    row.push_back(std::fabs(d20));

    // 73-146: the trades of the time window.
    const auto [first, stop] = trade_range(day.trades, seg.t_start, seg.t_end);
    std::vector<float> gaps, abs_gaps;
    gaps.reserve(std::min(stop - first, kReserveCap));
    for (size_t i = first; i < stop; ++i) {
        const auto& r = day.trades[i];
        gaps.push_back(static_cast<float>(r.ask_order) - static_cast<float>(r.bid_order));
    }
    abs_gaps.reserve(gaps.size());
    for (float g : gaps) abs_gaps.push_back(std::fabs(g));
    // Columns 73-82: aggregates of the ask-minus-bid order differences and of their absolute
    // values.
    put_a5(row, gaps, lag);
    put_a5(row, abs_gaps, lag);

    const auto buckets = second_buckets(day.trades, first, stop);
    const size_t nb = buckets.size();
    std::array<std::vector<float>, 11> per;
    for (auto& v : per) v.reserve(nb);
    for (const auto& b : buckets) {
        const float avg_buy = ratio_or_nan(b.buy_turnover, b.buy_count);
        const float avg_sell = ratio_or_nan(b.sell_turnover, b.sell_count);
        // Buy share of the flagged volume in each second. A second with neither buy nor sell
        // volume gives NaN.
        per[0].push_back(ratio_or_nan(b.buy_vol, b.buy_vol + b.sell_vol));
        per[1].push_back(b.buy_count);
        per[2].push_back(b.sell_count);
        per[3].push_back(b.buy_count - b.sell_count);
        per[4].push_back(std::fabs(b.buy_count - b.sell_count));
        per[5].push_back(b.count);
        per[6].push_back(avg_buy);
        per[7].push_back(avg_sell);
        per[8].push_back(avg_buy - avg_sell);
        per[9].push_back(std::fabs(avg_buy - avg_sell));
        per[10].push_back(ratio_or_nan(b.turnover, b.count));
    }
    // Columns 83-137: five aggregates for each of the eleven per-second series, in the order of
    // per.
    for (const auto& v : per) put_a5(row, v, lag);

    // Columns 138-145: correlation determinants of (time, volume, price) for all trades, buys only
    // and sells only, plus their comparisons.
    const float na = norm_cov_det_trade(day.trades, first, stop, 2);
    const float nbuy = norm_cov_det_trade(day.trades, first, stop, 1);
    const float nsell = norm_cov_det_trade(day.trades, first, stop, 0);
    row.insert(row.end(), {na, std::fabs(na), nbuy, std::fabs(nbuy), nsell, std::fabs(nsell), nbuy - nsell,
                           std::fabs(nbuy - nsell)});
    float buy_v = 0.0f, all_v = 0.0f;
    for (size_t i = first; i < stop; ++i) {
        const auto& r = day.trades[i];
        if (r.flag == kBuy) buy_v += r.volume;
        all_v += r.volume;
    }
    // Column 146: the buy share of all traded volume in the window, or NaN when no volume traded.
    row.push_back(all_v > 0.0f ? buy_v / all_v : kNaN);
    return row;
}

// ---------------------------------------------------------------- the day

ObservableOrderResult compute_from_records(Trades trades, Snapshots snaps, const ObservableOrderParams& p) {
    const size_t n = snaps.size();
    const DayContext day = prepare_day(snaps, trades, p);

    std::array<std::vector<float>, 2> ratio;
    for (auto& r : ratio) r.resize(n);
    std::vector<double> times(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& s = snaps[i];
        times[i] = s.time_sec;
        const float sb = sum_from_zero(s.bid_vols);
        const float sa = sum_from_zero(s.ask_vols);
        // The ratio is the share of the total book volume held in the top ten levels. A
        // nonpositive total gives NaN, which the quantile skips and which never counts as below
        // theta.
        ratio[kBid][i] = s.bid_total_vol > 0.0f ? sb / s.bid_total_vol : kNaN;
        ratio[kAsk][i] = s.ask_total_vol > 0.0f ? sa / s.ask_total_vol : kNaN;
    }
    // The look-back window in seconds; for example, pre_minutes = 5 gives 300.
    const float window = p.pre_minutes * 60.0f;

    ObservableOrderResult out;
    for (int g = 0; g < 4; ++g) {
        const int side = g < 2 ? kBid : kAsk;
        const bool kind_is_a = (g % 2) == 0;
        // Each side uses its own threshold, the q-quantile of that side's finite ratios over the
        // whole day.
        const float theta = ratio_quantile(ratio[side], p.q);
        const auto segs = kind_is_a ? kind_a(ratio[side], theta, times, p.drop_min)
                                    : kind_b(ratio[side], theta, times, p.forward_sec);
        ObservableOrderGroup& grp = out[g];
        grp.seg_flat.reserve(segs.size() * kRowWidth);
        grp.pre5_flat.reserve(segs.size() * kRowWidth);
        for (const auto& seg : segs) {
            const auto row = compute_segment_features(seg, day, side);
            grp.seg_flat.insert(grp.seg_flat.end(), row.begin(), row.end());
            const double lo = seg.t_start - static_cast<double>(window);
            // The pre window covers the snapshots whose times lie in [t_start - window, t_start],
            // which makes the count of times below lo its first index.
            const size_t a = first_not_before(times, lo);
            const size_t b = first_after(times, seg.t_start);
            if (b > a) {
                const auto pre = compute_segment_features({a, b, lo, seg.t_start}, day, side);
                grp.pre5_flat.insert(grp.pre5_flat.end(), pre.begin(), pre.end());
            } else {
                // A row of NaN keeps pre5_flat aligned row for row with seg_flat when the window
                // holds no snapshot.
                grp.pre5_flat.insert(grp.pre5_flat.end(), kRowWidth, kNaN);
            }
        }
        grp.seg_rows = grp.pre5_rows = segs.size();
    }
    return out;
}

// Reads trades first and then snapshots for the given code and date, returning the first read
// error. Both record lists then go to compute_from_records.
Result<ObservableOrderResult> compute_observable_order_metrics(std::string_view code, int64_t date,
                                                               const ObservableOrderParams& params) {
    auto trades = l2::read_trade_fast_inner(code, date, false, true, l2::kWholeFileOnly);
    if (!trades) return std::move(trades).error();
    auto snaps = l2::read_market_fast_inner(code, date, false, true, l2::kWholeFileOnly);
    if (!snaps) return std::move(snaps).error();
    return compute_from_records(*trades, *snaps, params);
}

// Column indices 0 to kRowWidth - 1 that are not in kDropped, in ascending order. The list is
// built on the first call and reused afterwards.
const std::vector<uint64_t>& keep_cols() {
    static const std::vector<uint64_t> kept = [] {
        const std::unordered_set<uint64_t> dropped(kDropped.begin(), kDropped.end());
        std::vector<uint64_t> v;
        for (uint64_t c = 0; c < kRowWidth; ++c)
            if (!dropped.contains(c)) v.push_back(c);
        return v;
    }();
    return kept;
}

// Copies the kept columns of each kRowWidth-wide row, in the order of kept, so flat must hold rows
// * kRowWidth values. For example, kept = {0, 1, 3} takes entries 0, 1 and 3 of every row.
std::vector<float> filter_cols(std::span<const float> flat, uint64_t rows, std::span<const uint64_t> kept) {
    std::vector<float> out;
    out.reserve(rows * kept.size());
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t k : kept) out.push_back(flat[r * kRowWidth + k]);
    return out;
}

}  // namespace qv::observable_order_metrics
