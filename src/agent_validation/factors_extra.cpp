/*
 * Computes the extra block of agent validation values: for each agent a fixed-size block of
 * trade-quality, path-shape, win/loss-sequence, regime, tail and consensus values, then one block
 * per unordered agent pair. Extra::run zero-fills the output and calls the families in a fixed
 * order. market_state_series must run before regime_edges, and index_fill_times before consensus
 * and pair_interaction, because those read the state_ and fills_ members the earlier calls fill.
 * Prices, times and forward series are read by market row through row_of, and a value that cannot
 * be formed stays 0. The free functions are the shared statistics: transfer entropy, event
 * synchronisation, Hurst R/S, permutation entropy and Lempel-Ziv phrase counting.
 */
#include "agent_validation/factors_extra.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <numeric>
#include <optional>

namespace qv::agent_validation::factors_extra {

namespace {

// Target horizons in seconds; each is used only when lookup finds a forward horizon matching it,
// so a target without one leaves its slots at 0.
constexpr std::array<double, 5> kTargets5{1, 3, 5, 10, 30};
// The regime family's eight targets; the first five equal kTargets5.
constexpr std::array<double, 8> kTargets8{1, 3, 5, 10, 30, 60, 120, 300};
// Time spans in nanoseconds, the unit of every timestamp here.
constexpr int64_t kHalfSecond = 500'000'000;
constexpr int64_t kOneSecond = 1'000'000'000;
constexpr int64_t kFiveSeconds = 5'000'000'000;
// Longest path kept for shape statistics; longer paths are thinned by a fixed step.
constexpr size_t kMaxPathPoints = 200;
// ln 6 and ln 4 are the largest entropies of six order patterns and of four win/loss transition
// kinds; dividing by them scales those entropies into [0, 1].
constexpr double kLn6 = 1.791759469228055;
constexpr double kLn4 = 1.3862943611198906;

// Error text thrown by pair_interaction when the one-second grid reaches kMaxGridBins.
const char* const kMsgGridTooLong = "成交时间跨度过长：逐秒网格超过 1000000 个区间";

struct Fill {
    size_t i;       // market row
    double p0;      // entry price
    int64_t t;      // time
};

class Extra {
public:
    // A_ is the agent count, taken from the number of index arrays, and n_ is the market row
    // count; in_ is held by reference, so the inputs must outlive the object.
    explicit Extra(const ExtraInputs& in) : in_(in), A_(in.idx.size()), n_(in.ts.size()) {}

    std::vector<double> run() {
        // Number of unordered agent pairs: A_ = 3 gives 3, for (0,1), (0,2) and (1,2). The guard
        // keeps A_ - 1 from wrapping when there are no agents.
        const size_t pairs = A_ * (A_ == 0 ? 0 : A_ - 1) / 2;
        // Every slot starts at 0, which is what each family leaves where it returns early or
        // cannot form a value.
        out_.assign(A_ * kAgentBlock + kPairBlock * pairs, 0.0);
        for (size_t a = 0; a < A_; ++a) trade_quality(a);
        for (size_t a = 0; a < A_; ++a) path_shape(a);
        for (size_t a = 0; a < A_; ++a) outcome_sequence(a);
        // Must precede regime_edges, which reads state_.
        market_state_series();
        for (size_t a = 0; a < A_; ++a) regime_edges(a);
        for (size_t a = 0; a < A_; ++a) return_tails(a);
        // Must precede consensus and pair_interaction, which read fills_ through first_near and
        // the ordered-row search.
        index_fill_times();
        for (size_t a = 0; a < A_; ++a) consensus(a);
        // p numbers the pairs in the same order as the output layout: (0,1), (0,2), ..., then
        // (1,2), ...
        size_t p = 0;
        for (size_t a = 0; a < A_; ++a)
            for (size_t b = a + 1; b < A_; ++b, ++p) pair_interaction(a, b, p);
        return std::move(out_);
    }

private:
    // First forward horizon within 1e-9 s of T.
    std::optional<size_t> lookup(double T) const {
        // Linear scan, so the first match wins: with horizons {0.5, 1, 5}, lookup(1.0) gives 1 and
        // lookup(2.0) gives nothing.
        for (size_t h = 0; h < in_.fwd_horizons.size(); ++h)
            if (std::abs(in_.fwd_horizons[h] - T) < 1e-9) return h;
        return std::nullopt;
    }
    // Forward price and forward row series for horizon h, both indexed by market row; the text is
    // the label the Series carries.
    Series<double> fp(size_t h) const { return {(*in_.fwd_price)[h], "forward_price"}; }
    Series<int64_t> fr(size_t h) const { return {(*in_.fwd_row)[h], "forward_row"}; }
    // Start of agent a's block in out_; each family writes at fixed offsets from it.
    double* block(size_t a) { return &out_[a * kAgentBlock]; }

    Fill fill(size_t a, size_t k) const {
        const size_t i = row_of(in_.idx[a][k]);
        return {i, in_.prices[i], in_.ts[i]};
    }

    // The one-second horizon, when agent a has the four fills the one-second families need. The direction series
    // is checked first, so a missing one is reported before anything else is read.
    std::optional<size_t> one_second_horizon(size_t a) const {
        (void)in_.sd[a];
        // With fewer than four fills or no horizons the one-second families are skipped; lookup
        // can still fail when no horizon is 1 s.
        if (in_.idx[a].size() < 4 || in_.fwd_horizons.empty()) return std::nullopt;
        return lookup(1.0);
    }

    // The admitted one-second returns of agent a, in fill order.
    std::vector<double> one_second_returns(size_t a, size_t h) const {
        std::vector<double> R;
        for (size_t k = 0; k < in_.idx[a].size(); ++k)
            if (auto r = one_second_return(a, k, h)) R.push_back(*r);
        return R;
    }

    // One-second return of fill k when admitted (finite forward price, entry price above 0).
    std::optional<double> one_second_return(size_t a, size_t k, size_t h) const {
        const size_t i = row_of(in_.idx[a][k]);
        const double pf = fp(h)[i];
        const double p0 = in_.prices[i];
        if (!std::isfinite(pf) || !(p0 > 0)) return std::nullopt;
        // The return is signed by the fill's sd value, so with a positive sd a rise counts as a
        // gain and with a negative sd a fall does.
        return (pf - p0) / p0 * in_.sd[a][k];
    }

    void trade_quality(size_t a);
    void path_shape(size_t a);
    void outcome_sequence(size_t a);
    void market_state_series();
    void regime_edges(size_t a);
    void return_tails(size_t a);
    void consensus(size_t a);
    void index_fill_times();
    // First fill of b (in fill order) within half a second of t, by bisection when b's times are ordered.
    std::optional<size_t> first_near(size_t b, int64_t t) const;
    void pair_interaction(size_t a, size_t b, size_t p);

    const ExtraInputs& in_;
    size_t A_, n_;
    std::vector<double> out_;
    // Per-row market-state series, filled by market_state_series and read by regime_edges.
    MarketState state_;
    // Per agent: fill times and rows when every row is on the tape, and whether they are non-decreasing.
    struct FillIndex {
        bool ordered = false;
        std::vector<int64_t> times;
        std::vector<size_t> rows;
    };
    std::vector<FillIndex> fills_;
};

void Extra::index_fill_times() {
    fills_.assign(A_, {});
    for (size_t a = 0; a < A_; ++a) {
        const auto& idx = in_.idx[a];
        auto& fi = fills_[a];
        bool ok = true;
        for (size_t k = 0; k < idx.size() && ok; ++k) ok = row_of(idx[k]) < n_ && row_of(idx[k]) < in_.ts.size();
        if (!ok) continue;  // the plain scans report the bad row where they reach it
        for (size_t k = 0; k < idx.size(); ++k) {
            fi.rows.push_back(row_of(idx[k]));
            fi.times.push_back(in_.ts[fi.rows.back()]);
        }
        // Both times and rows must be non-decreasing. first_near bisects the times and
        // pair_interaction bisects the rows, and in both the found position is a fill index only
        // because these arrays keep fill order.
        fi.ordered = std::is_sorted(fi.times.begin(), fi.times.end()) && std::is_sorted(fi.rows.begin(), fi.rows.end());
    }
}

std::optional<size_t> Extra::first_near(size_t b, int64_t t) const {
    auto near = [&](int64_t x) {
        // The difference is taken in 128 bits, so times near the int64 limits cannot overflow.
        const __int128 dt = static_cast<__int128>(x) - t;
        return (dt < 0 ? -dt : dt) <= kHalfSecond;
    };
    const auto& fi = fills_[b];
    if (fi.ordered) {
        // Bisects to the first time at or after t - 0.5 s; if that one is beyond t + 0.5 s, no
        // later one can be near. Example: times {1.0 s, 1.8 s, 2.6 s} and t = 2.0 s land on 1.8 s,
        // which is within 0.5 s, so the result is 1.
        const auto it = std::lower_bound(fi.times.begin(), fi.times.end(), sat_sub(t, kHalfSecond));
        if (it != fi.times.end() && near(*it)) return static_cast<size_t>(it - fi.times.begin());
        return std::nullopt;
    }
    // Unordered or unindexed fills fall back to a scan in fill order, which returns the same first
    // match.
    const auto& ib = in_.idx[b];
    for (size_t j = 0; j < ib.size(); ++j)
        if (near(in_.ts[row_of(ib[j])])) return j;
    return std::nullopt;
}

void Extra::trade_quality(size_t a) {
    const auto& sd = in_.sd[a];
    const size_t nf = in_.idx[a].size();
    // Each fill needs an entry window and a forward path; with fewer than two fills all 30 slots
    // stay 0.
    if (nf < 2 || in_.fwd_horizons.empty()) return;
    for (size_t j = 0; j < kTargets5.size(); ++j) {
        const double T = kTargets5[j];
        const auto h = lookup(T);
        if (!h) continue;
        // H is the horizon and H2 half of it, in nanoseconds; the look-back runs H2 before the
        // fill and the range window runs H after it.
        const int64_t H = seconds_to_ns(T), H2 = seconds_to_ns(T * 0.5);
        const auto fpr = fp(*h);
        const auto frw = fr(*h);
        std::array<std::vector<double>, 6> v;
        for (auto& x : v) x.assign(nf, 0.0);
        for (size_t k = 0; k < nf; ++k) {
            const Fill f = fill(a, k);
            const double p0 = f.p0;
            if (p0 <= 0) continue;
            const size_t i = f.i;
            // s is the market row that search_position gives for the start of the half-horizon
            // look-back.
            const size_t s = search_position(in_.ts, sat_sub(f.t, H2));
            // The pre-entry z-score needs at least three returns between s and the fill row. It is
            // the move since s divided by sqrt(count) times the step volatility: a 1% move over 4
            // returns with 0.5% std gives 0.01 / (2 * 0.005) = 1.
            if (i >= s + 3 && in_.prices[s] > 0) {
                std::vector<double> r;
                r.reserve(i - s);
                for (size_t q = s + 1; q <= i; ++q) {
                    const double prev = in_.prices[q - 1];
                    r.push_back(prev > 0 ? (in_.prices[q] - prev) / prev : 0.0);
                }
                const double sigma = safe_std(r);
                if (sigma > 1e-15) {
                    const double ps = in_.prices[s];
                    v[0][k] = ((p0 - ps) / ps) / (std::sqrt(static_cast<double>(i - s)) * sigma);
                }
            }
            // Position of the entry price in the high-low range from s to the end of the forward
            // window, clamped to [0, 1]: low 99, high 101, entry 100.5 gives 0.75. A flat range
            // leaves 0.
            const size_t e = end_position(in_.ts, sat_add(f.t, H));
            if (e > s && e <= n_) {
                double lo = INFINITY, hi = -INFINITY;
                for (size_t q = s; q < e; ++q) {
                    const double p = in_.prices[q];
                    if (std::isnan(p)) continue;
                    lo = std::min(lo, p);
                    hi = std::max(hi, p);
                }
                if (hi > lo) v[1][k] = std::min(std::max((p0 - lo) / (hi - lo), 0.0), 1.0);
            }
            // Signed return at the row found half a second after the fill, taken only when that
            // row lies after the fill row.
            const size_t e2 = search_position(in_.ts, sat_add(f.t, kHalfSecond));
            if (e2 < n_ && e2 > i && in_.prices[e2] > 0) v[2][k] = (in_.prices[e2] - p0) / p0 * sd[k];
            const double pf = fpr[i];
            const int64_t q = frw[i];
            // The path from the fill row to the forward row gives the most favourable (mfe) and
            // most adverse (mae) excursion. A forward row of -1, or one not past the fill, skips
            // these three values.
            if (q >= 0 && static_cast<size_t>(q) > i && std::isfinite(pf)) {
                const double d = sd[k];
                const double R = (pf - p0) / p0 * d;
                double up = 0, down = 0;
                size_t first = SIZE_MAX;
                for (size_t r = i; r <= static_cast<size_t>(q); ++r) {
                    const double pj = in_.prices[r];
                    const double u = (pj - p0) / p0, dn = (p0 - pj) / p0;
                    if (!std::isnan(u)) up = std::max(up, u);
                    if (!std::isnan(dn)) down = std::max(down, dn);
                    const double favourable = d > 0 ? u : dn;
                    // first is the step offset of the first favourable move, later divided by the
                    // path length.
                    if (first == SIZE_MAX && favourable > 0) first = r - i;
                }
                const double mfe = d > 0 ? up : down, mae = d > 0 ? down : up;
                // Capture ratio, for winning fills only: the return over the best excursion, or 1
                // when the path never went favourable.
                if (R > 0) v[3][k] = mfe > 1e-15 ? R / mfe : 1.0;
                // Share of the total excursion that was favourable; 0.5 for a path that never
                // moved.
                v[4][k] = mfe + mae > 1e-15 ? mfe / (mfe + mae) : 0.5;
                if (first != SIZE_MAX)
                    v[5][k] = static_cast<double>(first) / static_cast<double>(static_cast<size_t>(q) - i + 1);
            }
        }
        // finite_mean over all fills, including the zeros of skipped fills; six values per target,
        // at 6j + m.
        for (size_t m = 0; m < 6; ++m) block(a)[6 * j + m] = finite_mean(v[m]);
    }
}

// Coefficient of t^2 in the least-squares fit of the standardised path on t in [-1, 1].
double curvature_of(std::span<const double> x) {
    // Solves the 3-by-3 normal equations for a + b t + c t^2 by Cramer's rule and returns c. Paths
    // shorter than 8 or flat ones give 0. Standardising first makes the result independent of the
    // path's scale.
    const size_t L = x.size();
    if (L < 8) return 0.0;
    double mu = 0;
    for (double v : x) mu += v;
    mu /= static_cast<double>(L);
    double ss = 0;
    for (double v : x) ss += (v - mu) * (v - mu);
    const double sigma = std::sqrt(ss / static_cast<double>(L));
    if (sigma < 1e-15) return 0.0;
    // c centres the row index, so t runs from -1 at the first point to +1 at the last.
    const double c = (static_cast<double>(L) - 1) / 2;
    double S1 = 0, S2 = 0, S3 = 0, S4 = 0, Sz = 0, Stz = 0, St2z = 0;
    for (size_t r = 0; r < L; ++r) {
        const double t = (static_cast<double>(r) - c) / c, z = (x[r] - mu) / sigma;
        S1 += t;
        S2 += t * t;
        S3 += t * t * t;
        S4 += t * t * t * t;
        Sz += z;
        Stz += t * z;
        St2z += t * t * z;
    }
    const double nn = static_cast<double>(L);
    // Determinant of the normal-equation matrix [[n, S1, S2], [S1, S2, S3], [S2, S3, S4]].
    const double det = nn * (S2 * S4 - S3 * S3) - S1 * (S1 * S4 - S2 * S3) + S2 * (S1 * S3 - S2 * S2);
    if (std::abs(det) < 1e-15) return 0.0;
    return (nn * (S2 * St2z - S3 * Stz) - S1 * (S1 * St2z - S2 * Stz) + Sz * (S1 * S3 - S2 * S2)) / det;
}

void Extra::path_shape(size_t a) {
    const auto& sd = in_.sd[a];
    const size_t nf = in_.idx[a].size();
    if (nf < 2 || in_.fwd_horizons.empty()) return;
    for (size_t j = 0; j < kTargets5.size(); ++j) {
        const auto h = lookup(kTargets5[j]);
        if (!h) continue;
        const auto frw = fr(*h);
        std::array<std::vector<double>, 6> v;
        for (auto& x : v) x.assign(nf, 0.0);
        for (size_t k = 0; k < nf; ++k) {
            const Fill f = fill(a, k);
            const double p0 = f.p0;
            const size_t i = f.i;
            const int64_t q = frw[i];
            // Fills with no entry price, or with no forward row past the fill, are skipped and
            // count as 0 in the means.
            if (p0 <= 0 || q < 0 || static_cast<size_t>(q) <= i) continue;
            const double d = sd[k];
            const size_t M = static_cast<size_t>(q) - i + 1;
            std::vector<double> ex(M);
            for (size_t r = 0; r < M; ++r) {
                const double p = in_.prices[i + r];
                // Excursion from entry in the fill's favourable direction, so for a positive sd
                // upward moves count as favourable.
                ex[r] = d > 0 ? (p - p0) / p0 : (p0 - p) / p0;
            }
            std::vector<double> x;
            if (M <= kMaxPathPoints) x = ex;
            else {
                // Thinning uses a whole step: M = 450 gives step 2 and rows 0, 2, ..., 398,
                // stopping at 200 points, so the end of the path may not be sampled.
                const size_t step = M / kMaxPathPoints;
                for (size_t r = 0; r < M && x.size() < kMaxPathPoints; r += step) x.push_back(ex[r]);
            }
            const size_t L = x.size();
            // Hurst exponent of the thinned path; 0.5 when the path is too short.
            v[0][k] = hurst_rs(x);
            if (L < 2) v[1][k] = 1.0;
            else {
                double pl = 0, dmax = 0;
                for (size_t r = 1; r < L; ++r) pl += std::abs(x[r] - x[r - 1]);
                for (size_t r = 0; r < L; ++r) dmax = std::fmax(dmax, std::abs(x[r] - x[0]));
                // Log of path length over log of the largest displacement from the start, capped
                // at 2; 1 when either is effectively 0.
                v[1][k] = (dmax < 1e-15 || pl < 1e-15) ? 1.0 : std::fmin(std::log(pl) / std::log(dmax), 2.0);
            }
            v[2][k] = L < 4 ? 1.0 : permutation_entropy3(x);
            v[3][k] = curvature_of(x);
            double mfe = 0;
            for (double e : ex) mfe = std::fmax(mfe, e);
            const double fin = ex[M - 1];
            // Share of the best excursion still held at the end, for paths that end favourable.
            v[4][k] = (fin > 0 && mfe > 1e-15) ? fin / mfe : 0.0;
            size_t under = 0;
            for (double e : ex)
                if (e < -1e-10) ++under;
            // Fraction of path points more than 1e-10 below entry.
            v[5][k] = static_cast<double>(under) / static_cast<double>(std::max<size_t>(M, 1));
        }
        // Offsets 30 to 59, six per target.
        for (size_t m = 0; m < 6; ++m) block(a)[30 + 6 * j + m] = finite_mean(v[m]);
    }
}

void Extra::outcome_sequence(size_t a) {
    const auto h = one_second_horizon(a);
    if (!h) return;
    const std::vector<double> R = one_second_returns(a, *h);
    const size_t m = R.size();
    // Fewer than four admitted returns leave all nine values at 0.
    if (m < 4) return;
    std::vector<uint8_t> b(m);  // 1 for a win
    for (size_t r = 0; r < m; ++r) b[r] = R[r] > 0 ? 1 : 0;
    double* o = block(a) + 60;
    // w and l count wins and losses that have a successor, and ww and lw count how many of those
    // successors are wins; w2 and w2w do the same after two wins in a row.
    size_t w = 0, ww = 0, l = 0, lw = 0, w2 = 0, w2w = 0;
    for (size_t r = 0; r + 1 < m; ++r) {
        if (b[r]) {
            ++w;
            ww += b[r + 1];
        } else {
            ++l;
            lw += b[r + 1];
        }
    }
    for (size_t r = 0; r + 2 < m; ++r)
        if (b[r] && b[r + 1]) {
            ++w2;
            w2w += b[r + 2];
        }
    o[0] = w ? static_cast<double>(ww) / static_cast<double>(w) : 0.0;
    o[1] = l ? static_cast<double>(lw) / static_cast<double>(l) : 0.0;
    o[2] = w2 ? static_cast<double>(w2w) / static_cast<double>(w2) : 0.0;
    const size_t nW = std::accumulate(b.begin(), b.end(), size_t{0}), nL = m - nW;
    // Runs-test z-score, which needs at least two of each outcome. Example 1 1 0 1 0 0: m = 6, nW
    // = nL = 3, runs 4, P = 18, expected 18/6 + 1 = 4, variance 18*12/(36*5) = 1.2, so z = 0.
    if (nW >= 2 && nL >= 2) {
        size_t runs = 1;
        for (size_t r = 1; r < m; ++r) runs += b[r] != b[r - 1];
        const double md = static_cast<double>(m);
        const double P = 2.0 * static_cast<double>(nW) * static_cast<double>(nL);
        const double mu = P / md + 1;
        const double var = std::max(P * (P - md) / (md * md * (md - 1)), 1e-15);
        o[3] = (static_cast<double>(runs) - mu) / std::sqrt(var);
    }
    std::array<size_t, 4> kinds{};
    // Transition kind is 2*previous + current: loss-loss 0, loss-win 1, win-loss 2, win-win 3.
    // Their entropy over the m-1 transitions is scaled by ln 4.
    for (size_t r = 1; r < m; ++r) ++kinds[2 * b[r - 1] + b[r]];
    double H = 0;
    for (size_t cnt : kinds)
        if (cnt) {
            const double p = static_cast<double>(cnt) / static_cast<double>(m - 1);
            H -= p * std::log(p);
        }
    o[4] = H / kLn4;
    const double md = static_cast<double>(m);
    // Phrase count times ln m / m, capped at 1.
    o[5] = std::min(static_cast<double>(lz_phrase_count(b)) * std::log(md) / md, 1.0);
    // Win rate after a loss minus win rate after a win.
    o[6] = o[1] - o[0];
    double mu = 0;
    for (double x : R) mu += x;
    mu /= md;
    double num = 0, den = 0;
    for (size_t r = 1; r < m; ++r) num += (R[r - 1] - mu) * (R[r] - mu);
    for (size_t r = 0; r + 1 < m; ++r) den += (R[r] - mu) * (R[r] - mu);
    // Lag-1 autocorrelation of the returns, using the full-sample mean.
    o[7] = den > 1e-15 ? num / den : 0.0;
    std::vector<double> aw, al;
    // Splits the returns by whether the one before was a win or a loss. o[8] is the ratio of their
    // standard deviations, or 1 when the after-loss set has no spread.
    for (size_t r = 0; r + 1 < m; ++r) (b[r] ? aw : al).push_back(R[r + 1]);
    const double sl = safe_std(al);
    o[8] = sl > 1e-15 ? safe_std(aw) / sl : 1.0;
}

// Rolling sum over a window of pushes and front pops; values that are not finite are kept apart, so one NaN
// or infinity gives the sum its arithmetic while it is in the window and never poisons it after it left.
class RollingSum {
public:
    void push(double x) {
        q_.push_back(x);
        if (std::isfinite(x)) s_ += x;
        else ++bad_;
    }
    void pop() {
        const double x = q_.front();
        q_.pop_front();
        if (std::isfinite(x)) s_ -= x;
        else --bad_;
    }
    double sum() const {
        if (bad_ == 0) return s_;
        // Non-finite values are added back only when one is in the window, so the result carries
        // their NaN or infinity.
        double s = s_;
        for (double x : q_)
            if (!std::isfinite(x)) s += x;
        return s;
    }
    size_t size() const { return q_.size(); }

private:
    std::deque<double> q_;
    // Sum of the finite values only; bad_ counts the non-finite ones now in the window.
    double s_ = 0;
    size_t bad_ = 0;
};

void Extra::market_state_series() { state_ = compute_market_state_series(in_); }

}  // namespace

// Builds per-row market-state series over the trade tape, each as long as ts and 0 where not
// formed. They cover volatility, normalised move, VWAP deviation, range position, volume rate, buy
// share, spread, imbalance, volume-to-depth and an order-id difference. Windows are found by time
// and kept in rolling sums, so each row costs amortised constant time.
MarketState compute_market_state_series(const ExtraInputs& in_) {
    MarketState state_;
    const size_t n = in_.ts.size();
    for (auto& s : state_) s.assign(n, 0.0);
    if (n == 0) return state_;
    const auto& ts = in_.ts;
    const auto& p = in_.prices;
    const auto& v = in_.volumes;
    // Day-wide price range, ignoring NaN, used for the range-position series.
    double pmin = INFINITY, pmax = -INFINITY;
    for (size_t i = 0; i < p.size(); ++i) {
        const double x = p.data[i];
        if (std::isnan(x)) continue;
        pmin = std::min(pmin, x);
        pmax = std::max(pmax, x);
    }
    const double range = pmax - pmin;
    // For each row, the first row whose time is within X before it. ptr only moves forward,
    // relying on non-decreasing times. Times 0, 0.5, 1.2 and 2.0 s with X = 1 s give 0, 0, 1 and
    // 2.
    auto starts = [&](int64_t X) {
        std::vector<size_t> st(n);
        size_t ptr = 0;
        for (size_t i = 0; i < n; ++i) {
            const int64_t lim = sat_sub(ts[i], X);
            while (ptr < i && ts[ptr] < lim) ++ptr;
            st[i] = ptr;
        }
        return st;
    };
    const auto s300 = starts(300 * kOneSecond), s60 = starts(60 * kOneSecond), s1 = starts(kOneSecond);
    RollingSum r1, r2, pv, vv, v60, buys;
    size_t ev300 = 0, ev60 = 0, ev1 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double pi = p[i], vi = v[i];
        // Returns and price-volume sums start at row 1. After s300[i] evictions, r1 holds the
        // returns of rows s300[i]+1 to i, so the window's first row adds only its price.
        if (i >= 1) {
            const double prev = p[i - 1];
            const double r = prev > 0 ? (pi - prev) / prev : 0.0;
            r1.push(r);
            r2.push(r * r);
            pv.push(pi * vi);
            vv.push(vi);
        }
        v60.push(vi);
        buys.push(in_.flags[i] == 66 ? 1.0 : 0.0);
        // Each loop pops until it has removed as many entries as the window start index. The
        // counters persist across rows because window starts only move forward.
        while (ev300 < s300[i] && r1.size() > 0) {
            r1.pop();
            r2.pop();
            pv.pop();
            vv.pop();
            ++ev300;
        }
        while (ev60 < s60[i] && v60.size() > 0) {
            v60.pop();
            ++ev60;
        }
        while (ev1 < s1[i] && buys.size() > 0) {
            buys.pop();
            ++ev1;
        }
        const size_t N = r1.size();
        const double dN = static_cast<double>(N);
        // Volatility needs at least five returns in the 300 s window; it is the population
        // standard deviation from the two rolling sums.
        if (N >= 5) {
            const double sr = r1.sum(), sr2 = r2.sum();
            state_[0][i] = std::sqrt(std::max((sr2 - sr * sr / dN) / dN, 0.0));
            const size_t s = s300[i];
            const double ps = p[s];
            if (ps > 0) {
                const double den = std::sqrt(dN) * std::max(state_[0][i], 1e-15);
                // Move since the window start, in units of sqrt(N) times volatility.
                if (den > 1e-15) state_[1][i] = std::abs((pi - ps) / ps) / den;
            }
        }
        const double sv = vv.sum();
        if (sv > 0) {
            const double vwap = pv.sum() / sv;
            if (vwap > 0) state_[2][i] = (pi - vwap) / vwap;
        }
        // 0.5 when the day's prices are flat.
        state_[3][i] = range > 1e-15 ? (pi - pmin) / range : 0.5;
        if (i > s60[i]) {
            const double dt = static_cast<double>(std::max<int64_t>(sat_sub(ts[i], ts[s60[i]]), 1));
            const double rate = v60.sum() / dt;
            // Volume per nanosecond over the 60 s window, divided by volatility when there are
            // more than five returns; otherwise it is rate over rate, which gives 1.
            const double base = N > 5 ? state_[0][i] : rate;
            state_[4][i] = base > 0 ? rate / base : 1.0;
        } else {
            state_[4][i] = 1.0;
        }
        // Share of active buys among the window's rows (row i included).
        state_[5][i] = i > s1[i] ? buys.sum() / static_cast<double>(i - s1[i] + 1) : 0.5;
        // Rows whose snapshot index falls past the quote series keep 0 for the book values below.
        const auto q = static_cast<size_t>(in_.snapshot_index[i]);
        if (q >= in_.spread_len) continue;
        const double bid = in_.bid_prc[q];
        state_[6][i] = bid > 0 ? (in_.ask_prc[q] - bid) / bid : 0.0;
        state_[7][i] = in_.imbalance[q];
        if (i > s1[i]) {
            double vol = 0;
            // Volume of the window's rows before row i, with row i excluded, against top-of-book
            // depth.
            for (size_t r = s1[i]; r < i; ++r) vol += v[r];
            const double depth = in_.bid_vol[q] + in_.ask_vol[q];
            state_[8][i] = depth > 0 ? vol / depth : 0.0;
        }
        // The subtraction is done in unsigned arithmetic, so it wraps instead of overflowing; the
        // bits are then read back as signed.
        state_[9][i] = static_cast<double>(
            static_cast<int64_t>(static_cast<uint64_t>(in_.ask_ids[i]) - static_cast<uint64_t>(in_.bid_ids[i])));
    }
    return state_;
}

namespace {

void Extra::regime_edges(size_t a) {
    const auto& sd = in_.sd[a];
    const auto& idx = in_.idx[a];
    const size_t nf = idx.size();
    // Needs ten fills, and then ten with a finite state value in each series.
    if (nf < 10) return;
    for (size_t s = 0; s < kSeries; ++s) {
        const Series<double> S{state_[s], "market state series"};
        std::vector<std::pair<size_t, double>> pairs;
        for (size_t k = 0; k < nf; ++k) {
            const double x = S[row_of(idx[k])];
            if (std::isfinite(x)) pairs.emplace_back(k, x);
        }
        const size_t c = pairs.size();
        if (c < 10) continue;
        // A stable sort by state value keeps fill order among equal values. The first c/2 fills
        // form the low regime and the rest the high one, so c = 11 splits into 5 and 6.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& l, const auto& r) { return l.second < r.second; });
        const size_t half = c / 2;
        for (size_t j = 0; j < kTargets8.size(); ++j) {
            const auto h = lookup(kTargets8[j]);
            if (!h) continue;
            const auto fpr = fp(*h);
            std::vector<double> lists[2];
            size_t wins[2] = {0, 0};
            for (size_t u = 0; u < c; ++u) {
                const size_t side = u < half ? 0 : 1;
                const size_t k = pairs[u].first;
                const size_t i = row_of(idx[k]);
                const double pf = fpr[i], p0 = in_.prices[i];
                if (!std::isfinite(pf) || !(p0 > 0)) continue;
                const double R = (pf - p0) / p0 * sd[k];
                lists[side].push_back(R);
                if (R > 0) ++wins[side];
            }
            // Two values per target, 16 per series, from offset 69: high-minus-low mean return,
            // and high-minus-low win rate when both sides have returns.
            double* o = block(a) + 69 + 16 * s + 2 * j;
            o[0] = finite_mean(lists[1]) - finite_mean(lists[0]);
            if (!lists[0].empty() && !lists[1].empty())
                o[1] = static_cast<double>(wins[1]) / static_cast<double>(lists[1].size()) -
                       static_cast<double>(wins[0]) / static_cast<double>(lists[0].size());
        }
    }
}

// Ascending with NaN last, so the order is defined for every input.
bool less_nan_last(double x, double y) {
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
}

void Extra::return_tails(size_t a) {
    const auto h = one_second_horizon(a);
    if (!h) return;
    std::vector<double> R = one_second_returns(a, *h);
    const size_t m = R.size();
    if (m < 10) return;
    std::stable_sort(R.begin(), R.end(), less_nan_last);
    // The top tail starts at floor(0.9m) and the bottom tail ends at floor(0.1m): m = 10 gives one
    // value in each, and m = 25 gives 3 and 2.
    const auto top_from = static_cast<size_t>(0.9 * static_cast<double>(m));
    const auto bottom_to = static_cast<size_t>(0.1 * static_cast<double>(m));
    const std::span<const double> top(R.data() + top_from, m - top_from), bottom(R.data(), bottom_to);
    const double fb = finite_mean(bottom);
    double* o = block(a) + 229;
    // Top-tail mean over the size of the bottom-tail mean; 0 when the bottom mean is effectively
    // 0.
    o[0] = std::abs(fb) > 1e-15 ? finite_mean(top) / std::abs(fb) : 0.0;
    o[1] = fb;
    // Last and first in the NaN-last order, which are the largest and smallest returns when none
    // is NaN.
    o[2] = R.back();
    o[3] = R.front();
}

void Extra::consensus(size_t a) {
    const auto h = one_second_horizon(a);
    if (!h) return;
    const auto& sd = in_.sd[a];
    const auto& idx = in_.idx[a];
    const size_t nf = idx.size();
    // R keeps 0 for fills whose return is not admitted, so those fills count as non-wins.
    std::vector<double> R(nf, 0.0), C(nf, 0.0);
    for (size_t k = 0; k < nf; ++k)
        if (auto r = one_second_return(a, k, *h)) R[k] = *r;
    // For each fill, C is the share of other agents with a fill within half a second whose first
    // such fill has the same sd sign; 0 when no other agent is near.
    for (size_t k = 0; k < nf; ++k) {
        const int64_t t = in_.ts[row_of(idx[k])];
        size_t near = 0, same = 0;
        for (size_t b = 0; b < A_; ++b) {
            if (b == a) continue;
            if (const auto j = first_near(b, t)) {
                ++near;
                if (in_.sd[b][*j] * sd[k] > 0) ++same;
            }
        }
        C[k] = near ? static_cast<double>(same) / static_cast<double>(near) : 0.0;
    }
    std::vector<double> fin;
    for (double x : C)
        if (std::isfinite(x)) fin.push_back(x);
    std::sort(fin.begin(), fin.end());
    // Upper median: with sorted values 0, 0.5, 0.5, 1 it is 0.5, so only the fill at 1 counts as
    // high consensus.
    const double med = fin.empty() ? 0.0 : fin[fin.size() / 2];
    size_t hi_n = 0, hi_w = 0, lo_n = 0, lo_w = 0;
    for (size_t k = 0; k < nf; ++k) {
        if (C[k] > med) {
            ++hi_n;
            hi_w += R[k] > 0;
        } else if (C[k] <= med) {
            ++lo_n;
            lo_w += R[k] > 0;
        }
    }
    // Offsets 233 to 237: mean consensus, win rates above and at-or-below the median, their
    // difference, and a fixed 0.
    double* o = block(a) + 233;
    o[0] = finite_mean(C);
    o[1] = hi_n ? static_cast<double>(hi_w) / static_cast<double>(hi_n) : 0.0;
    o[2] = lo_n ? static_cast<double>(lo_w) / static_cast<double>(lo_n) : 0.0;
    o[3] = o[1] - o[2];
    o[4] = 0.0;
}

void Extra::pair_interaction(size_t a, size_t b, size_t p) {
    const auto& sda = in_.sd[a];
    const auto& sdb = in_.sd[b];
    const auto& ia = in_.idx[a];
    const auto& ib = in_.idx[b];
    const size_t na = ia.size(), nb = ib.size();
    // Each agent needs five fills; otherwise all pair values stay 0.
    if (na < 5 || nb < 5) return;
    // One-second bins over the day's real span, from its first trade to its last.
    const int64_t t0 = in_.ts[0];
    const int64_t span = sat_sub(in_.ts[n_ - 1], t0);
    // Last bin index: a 3.7 s span gives bmax 3 and four bins.
    const int64_t bmax = std::max<int64_t>(span / kOneSecond, 0);
    if (bmax >= kMaxGridBins) throw ContractError(kMsgGridTooLong);
    const auto bins = static_cast<size_t>(bmax) + 1;
    auto bin_of = [&](int64_t t) {
        // Times outside the span are clamped into the first or last bin.
        return static_cast<size_t>(std::min(std::max<int64_t>(sat_sub(t, t0) / kOneSecond, 0), bmax));
    };
    // Net sd per bin, clamped to [-1, 1]; each fill's time is saved in fill order for
    // event_sync_q.
    auto grid = [&](const Series<int64_t>& idx, const Series<double>& sd, std::vector<int64_t>& times) {
        std::vector<double> X(bins, 0.0);
        times.resize(idx.size());
        for (size_t k = 0; k < idx.size(); ++k) {
            times[k] = in_.ts[row_of(idx[k])];
            X[bin_of(times[k])] += sd[k];
        }
        for (auto& x : X) x = std::min(std::max(x, -1.0), 1.0);
        return X;
    };
    std::vector<int64_t> ta, tb;
    const auto Xa = grid(ia, sda, ta);
    const auto Xb = grid(ib, sdb, tb);
    double* o = &out_[A_ * kAgentBlock + kPairBlock * p];
    // Positive when a's binned activity predicts b's more than b's predicts a's.
    o[0] = transfer_entropy_dir(Xa, Xb) - transfer_entropy_dir(Xb, Xa);
    o[1] = event_sync_q(ta, tb) - event_sync_q(tb, ta);
    double best = 0.0;
    int best_lag = 0;
    // Lag L pairs a's bin u with b's bin u + L, so a positive L means b follows a. Only a positive
    // mean replaces best, so with none the values stay 0 at lag 0; the lag is scaled to [-1, 1].
    for (int L = -10; L <= 10; ++L) {
        double s = 0;
        size_t cnt = 0;
        for (size_t u = 0; u < bins; ++u) {
            const int64_t w = static_cast<int64_t>(u) + L;
            if (w < 0 || w > bmax) continue;
            s += Xa[u] * Xb[static_cast<size_t>(w)];
            ++cnt;
        }
        const double mean = cnt ? s / static_cast<double>(cnt) : 0.0;
        if (mean > best) {
            best = mean;
            best_lag = L;
        }
    }
    o[2] = best;
    o[3] = best_lag / 10.0;
    if (in_.fwd_horizons.empty()) return;
    const auto h = lookup(1.0);
    if (!h) return;
    const auto fpr = fp(*h);
    std::vector<double> L1, L2;
    for (size_t k = 0; k < na; ++k) {
        const Fill f = fill(a, k);
        const double pf = fpr[f.i];
        if (!std::isfinite(pf) || f.p0 <= 0) continue;
        const double Ra = (pf - f.p0) / f.p0 * sda[k];
        const double sa = Ra > 0 ? 1.0 : -1.0;
        // b's candidate is its first fill, in fill order, whose row lies in [lo, hi), from the
        // fill's time to five seconds later. When b's rows are ordered it is found by bisection.
        const size_t lo = search_position(in_.ts, f.t);
        const size_t hi = std::min(end_position(in_.ts, sat_add(f.t, kFiveSeconds)), n_);
        std::optional<size_t> jb;
        if (fills_[b].ordered) {
            const auto& rows = fills_[b].rows;
            const auto it = std::lower_bound(rows.begin(), rows.end(), lo);
            if (it != rows.end() && *it < hi) jb = static_cast<size_t>(it - rows.begin());
        } else {
            for (size_t j = 0; j < nb; ++j) {
                const size_t r = row_of(ib[j]);
                if (r >= lo && r < hi) {
                    jb = j;
                    break;
                }
            }
        }
        if (!jb) continue;
        const size_t r = row_of(ib[*jb]);
        const double pfb = fpr[r], pb = in_.prices[r];
        if (!std::isfinite(pfb) || !(pb > 0)) continue;
        const double Rb = (pfb - pb) / pb * sdb[*jb];
        L1.push_back(sa * Rb);
        // L1 is b's return signed by a's outcome; L2 marks whether both won, or a lost while b's
        // return was negative.
        L2.push_back(((Ra > 0 && Rb > 0) || (sa == -1.0 && Rb < 0)) ? 1.0 : 0.0);
    }
    const size_t c = L1.size();
    if (c >= 4) {
        o[4] = finite_mean(L1);
        o[5] = finite_mean(L2);
    }
    // With ten follow pairs, transfer entropy runs from a's first m bins to the signs of L1,
    // truncated to the shorter of the two.
    if (c >= 10) {
        const size_t m = std::min(c, bins);
        std::vector<double> signs(m);
        for (size_t u = 0; u < m; ++u)
            signs[u] = std::isnan(L1[u]) ? L1[u] : (std::signbit(L1[u]) ? -1.0 : 1.0);
        o[6] = transfer_entropy_dir(std::span<const double>(Xa.data(), m), signs);
    }
}

}  // namespace

// Maps each value to one of three symbols at ±0.3, then sums p(y, y_prev, x_prev) times log of p(y
// | y_prev, x_prev) over p(y | y_prev), with all probabilities counted over n-1 steps. Fewer than
// 20 points give 0, and a negative or NaN total is reported as 0.
double transfer_entropy_dir(std::span<const double> source, std::span<const double> target) {
    const size_t n = std::min(source.size(), target.size());
    if (n < 20) return 0.0;
    auto sym = [](double v) { return v > 0.3 ? 2 : v < -0.3 ? 0 : 1; };  // -1, 0, +1 as 0, 1, 2
    std::array<size_t, 27> n3{};
    std::array<size_t, 9> n_yp_xp{}, n_y_yp{};
    std::array<size_t, 3> n_yp{};
    for (size_t t = 1; t < n; ++t) {
        const int y = sym(target[t]), yp = sym(target[t - 1]), xp = sym(source[t - 1]);
        // Triple index 9y + 3yp + xp; the pair and single counts are the marginals the two
        // conditional probabilities need.
        ++n3[9 * y + 3 * yp + xp];
        ++n_yp_xp[3 * yp + xp];
        ++n_y_yp[3 * y + yp];
        ++n_yp[yp];
    }
    const double total = static_cast<double>(n - 1);
    double te = 0;
    for (int y = 0; y < 3; ++y)
        for (int yp = 0; yp < 3; ++yp)
            for (int xp = 0; xp < 3; ++xp) {
                const size_t c3 = n3[9 * y + 3 * yp + xp], c2 = n_yp_xp[3 * yp + xp], cy = n_y_yp[3 * y + yp],
                             c1 = n_yp[yp];
                if (!c3 || !c2 || !cy || !c1) continue;
                const double r1 = static_cast<double>(c3) / static_cast<double>(c2);
                const double r2 = static_cast<double>(cy) / static_cast<double>(c1);
                if (!(r1 > 0 && r2 > 0)) continue;
                te += static_cast<double>(c3) / total * std::log(r1 / r2);
            }
    if (std::isnan(te)) return 0.0;
    return std::max(te, 0.0);
}

// Counts the events of first that have an event of second within tau. tau is half the smallest gap
// between consecutive events of first, at least 1 ms; first at 0, 2 and 5 s gives tau = 1 s.
// Returns the excess over the count expected if second's events were spread evenly, divided by its
// square root.
double event_sync_q(std::span<const int64_t> first, std::span<const int64_t> second) {
    if (first.size() < 2 || second.empty()) return 0.0;
    int64_t gap = INT64_MAX;
    for (size_t r = 0; r + 1 < first.size(); ++r) gap = std::min(gap, sat_sub(first[r + 1], first[r]));
    const int64_t tau = std::max<int64_t>(gap / 2, 1'000'000);
    const Series<int64_t> sec{second, "agent fill times"};
    size_t c = 0;
    for (int64_t t : first) {
        const size_t pos = search_position(sec, t);
        if (pos < second.size() && second[pos] == t) {
            ++c;
            continue;
        }
        // d is the distance to the nearest neighbour on either side, in 128 bits; -1 marks none.
        __int128 d = -1;
        if (pos > 0) d = static_cast<__int128>(t) - second[pos - 1];
        if (pos < second.size()) {
            const __int128 e = static_cast<__int128>(second[pos]) - t;
            d = d < 0 ? e : std::min(d, e);
        }
        if (d >= 0 && d <= tau) ++c;
    }
    const double span = static_cast<double>(std::max<int64_t>(sat_sub(second.back(), second.front()), 1));
    // Both tau and the span are nanoseconds: the expected count is dimensionless as it stands.
    const double expected = (2.0 * static_cast<double>(tau) * static_cast<double>(first.size())) *
                            (static_cast<double>(second.size()) / span);
    return (static_cast<double>(c) - expected) / std::sqrt(std::max(expected, 1.0));
}

// Hurst exponent by rescaled range. Window sizes 4, 7, 11, 17, 26, ... grow by 1.5 times plus 1 up
// to half the length, and the slope of log mean R/S against log size is clamped to [0, 1]. Three
// sizes are needed, so any length below 22 gives 0.5.
double hurst_rs(std::span<const double> x) {
    const size_t L = x.size();
    if (L < 16) return 0.5;
    std::vector<size_t> sizes;
    for (size_t w = 4; w <= L / 2 && sizes.size() < 20; w = static_cast<size_t>(1.5 * static_cast<double>(w)) + 1)
        sizes.push_back(w);
    if (sizes.size() < 3) return 0.5;
    std::vector<double> X, Y;
    for (size_t w : sizes) {
        // Only whole windows are used; a trailing remainder shorter than w is ignored.
        const size_t nc = L / w;
        double sum_ratio = 0;
        for (size_t u = 0; u < nc; ++u) {
            const double* c = x.data() + u * w;
            double mu = 0;
            for (size_t r = 0; r < w; ++r) mu += c[r];
            mu /= static_cast<double>(w);
            double run = 0, mx = 0, mn = 0, ss = 0;
            for (size_t r = 0; r < w; ++r) {
                run += c[r] - mu;
                mx = std::fmax(mx, run);
                mn = std::fmin(mn, run);
                ss += (c[r] - mu) * (c[r] - mu);
            }
            // Population standard deviation, floored at 1e-15 so the ratio never divides by 0.
            const double S = std::fmax(std::sqrt(ss / static_cast<double>(w)), 1e-15);
            sum_ratio += (mx - mn) / S;
        }
        const double mean = sum_ratio / static_cast<double>(nc);
        if (mean > 0) {
            X.push_back(std::log(static_cast<double>(w)));
            Y.push_back(std::log(mean));
        }
    }
    if (X.size() < 3) return 0.5;
    const double N = static_cast<double>(X.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t u = 0; u < X.size(); ++u) {
        sx += X[u];
        sy += Y[u];
        sxx += X[u] * X[u];
        sxy += X[u] * Y[u];
    }
    const double den = N * sxx - sx * sx;
    if (std::abs(den) < 1e-15) return 0.5;
    const double slope = (N * sxy - sx * sy) / den;
    if (std::isnan(slope)) return 0.0;
    return std::min(std::max(slope, 0.0), 1.0);
}

// Normalised entropy of the order patterns of each three consecutive values: 0 for a monotone
// path, 1 when all six patterns are equally common. Paths shorter than 4 give 1.
double permutation_entropy3(std::span<const double> x) {
    const size_t L = x.size();
    if (L < 4) return 1.0;
    std::array<size_t, 27> counts{};
    for (size_t r = 0; r + 2 < L; ++r) {
        // Positions sorted by value; equal and incomparable values keep their order (insertion sort).
        int pos[3] = {0, 1, 2};
        for (int u = 1; u < 3; ++u)
            for (int w = u; w > 0 && x[r + pos[w - 1]] > x[r + pos[w]]; --w) std::swap(pos[w - 1], pos[w]);
        // Pattern index is 9*pos0 + 3*pos1 + pos2; 3, 1, 2 sorts to positions 1, 2, 0 and index
        // 15. Only six of the 27 slots are ever used.
        ++counts[9 * pos[0] + 3 * pos[1] + pos[2]];
    }
    const double windows = static_cast<double>(L - 2);
    double H = 0;
    for (size_t c : counts)
        if (c) {
            const double p = static_cast<double>(c) / windows;
            H -= p * std::log(p);
        }
    return H / kLn6;
}

// Lempel-Ziv phrase count of a 0/1 sequence. A phrase starting at i grows while its text also
// starts at some earlier position j, and the copy may run into the phrase itself. Each stop counts
// one phrase, and when the phrase would pass the end the count is returned with one added.
size_t lz_phrase_count(const std::vector<uint8_t>& s) {
    const size_t n = s.size();
    size_t c = 0, i = 0;
    while (true) {
        if (i >= n) return c;
        size_t len = 1;
        while (true) {
            bool found = false;
            if (i >= 1)
                for (size_t j = 0; j < i && !found; ++j) found = std::equal(s.begin() + j, s.begin() + j + len,
                                                                           s.begin() + i);
            if (found) {
                ++len;
                if (i + len > n) return c + 1;
                continue;
            }
            ++c;
            i += len;
            if (i + len > n) return c + 1;
            break;
        }
    }
}

// Single entry point: a fresh Extra per call, so calls share no state.
std::vector<double> compute_extra_factors(const ExtraInputs& in) { return Extra(in).run(); }

}  // namespace qv::agent_validation::factors_extra
