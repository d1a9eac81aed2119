/*
 * Builds 32 columns of distance features from trades. illusion_liquidity_distance_factors turns
 * each trade into a vector of log price relative to the cumulative or rolling turnover-over-volume
 * average of earlier trades, log volume and log time gap. For each of four combinations
 * (cumulative or rolling, standardised or plain) it drops rows with a non-finite entry and calls
 * compute_combo. compute_combo removes rolling window means, then measures each residual against
 * the window covariance with the full matrix, with variances alone, and with a
 * third-moment-adjusted matrix. All series are tail-aligned to the shortest and written row-major
 * in column_names order.
 */
#include "illusion_liquidity_distance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qv::illusion {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using V3 = std::array<double, 3>;
using M3 = std::array<double, 9>;

// Window statistics of a vector series from prefix sums: means, population covariance (divisor w).
struct Prefix {
    // s[r] holds the componentwise sums of rows 0..r-1, so s[0] is zero and a window sum is a
    // difference of two entries.
    std::vector<std::array<double, 3>> s;
    // p[r] holds the same prefix sums of each row's 3×3 outer product, row-major.
    std::vector<std::array<double, 9>> p;
    explicit Prefix(const std::vector<V3>& v)
    {
        s.assign(v.size() + 1, {0, 0, 0});
        p.assign(v.size() + 1, {});
        for (size_t r = 0; r < v.size(); ++r)
            for (int a = 0; a < 3; ++a) {
                s[r + 1][a] = s[r][a] + v[r][a];
                for (int b = 0; b < 3; ++b) p[r + 1][a * 3 + b] = p[r][a * 3 + b] + v[r][a] * v[r][b];
            }
    }
    // Statistics of rows r-w..r-1, excluding row r itself; needs w ≤ r. For example, w = 2 and r =
    // 5 use rows 3 and 4.
    void window(size_t r, size_t w, V3& mu, M3& cov) const
    {
        const double wd = static_cast<double>(w);
        for (int a = 0; a < 3; ++a) mu[a] = (s[r][a] - s[r - w][a]) / wd;
        // Covariance is the mean of products minus the product of means, with divisor w.
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) cov[a * 3 + b] = (p[r][a * 3 + b] - p[r - w][a * 3 + b]) / wd - mu[a] * mu[b];
    }
};

struct Triple {
    // t[r] holds prefix sums of all 27 triple products g_a·g_b·g_c at index a·9 + b·3 + c.
    std::vector<std::array<double, 27>> t;
    explicit Triple(const std::vector<V3>& g)
    {
        t.assign(g.size() + 1, {});
        for (size_t r = 0; r < g.size(); ++r)
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    for (int c = 0; c < 3; ++c)
                        t[r + 1][a * 9 + b * 3 + c] = t[r][a * 9 + b * 3 + c] + g[r][a] * g[r][b] * g[r][c];
    }
    // Mean of g_a·g_b·g_c over rows r-w..r-1.
    double mean(size_t r, size_t w, int a, int b, int c) const
    {
        return (t[r][a * 9 + b * 3 + c] - t[r - w][a * 9 + b * 3 + c]) / static_cast<double>(w);
    }
};

void distance(const V3& d, const M3& M, std::vector<double>* out)
{
    // Determinant by cofactor expansion along the first row.
    const double det = M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6]) +
                       M[2] * (M[3] * M[7] - M[4] * M[6]);
    // Distance from the diagonal only; the 1e-15 keeps a zero variance from dividing by zero.
    const double diag = std::sqrt(d[0] * d[0] / (M[0] + 1e-15) + d[1] * d[1] / (M[4] + 1e-15) + d[2] * d[2] / (M[8] + 1e-15));
    double full;
    // A near-singular M falls back to the diagonal distance, which makes factor 0.
    if (std::abs(det) < 1e-15) {
        full = diag;
    } else {
        // adjugate / det: the general inverse (M need not be symmetric)
        const M3 adj = {M[4] * M[8] - M[5] * M[7], M[2] * M[7] - M[1] * M[8], M[1] * M[5] - M[2] * M[4],
                        M[5] * M[6] - M[3] * M[8], M[0] * M[8] - M[2] * M[6], M[2] * M[3] - M[0] * M[5],
                        M[3] * M[7] - M[4] * M[6], M[1] * M[6] - M[0] * M[7], M[0] * M[4] - M[1] * M[3]};
        double q = 0;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) q += d[a] * (adj[a * 3 + b] / det) * d[b];
        full = std::sqrt(q);
    }
    // factor is how much the off-diagonal terms change the distance; for a diagonal M it is 0, and
    // its log entry is log(1e-8).
    const double factor = full - diag;
    // out must point to four vectors, filled in the order factor, full, log factor, log full.
    out[0].push_back(factor);
    out[1].push_back(full);
    out[2].push_back(std::log(factor + 1e-8));
    out[3].push_back(std::log(full + 1e-8));
}

M3 skew_adjusted(const M3& S, const Triple& K, size_t r, size_t w)
{
    M3 A{};
    // The diagonal gets 1e-8 added; each off-diagonal S_ij is scaled by 1 + 0.5·mean(e_i²·e_j),
    // e.g. S_01 = 0.2 with mean 0.4 gives 0.24, so A is usually not symmetric.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            A[i * 3 + j] = i == j ? S[i * 3 + i] + 1e-8 : S[i * 3 + j] * (1 + 0.5 * K.mean(r, w, i, i, j));
    return A;
}

}  // namespace

std::vector<std::string> column_names()
{
    // 32 names: four per combo (factor and full for m2, then for m3) in the combo order cum_T,
    // cum_F, rol_T, rol_F, then the same 16 with a log_ prefix; e.g. n[0] is factor_cum_T_m2 and
    // n[16] is log_factor_cum_T_m2.
    std::vector<std::string> n(kColumns);
    const char* combos[4] = {"cum_T", "cum_F", "rol_T", "rol_F"};
    const char* kinds[4] = {"factor", "full", "factor", "full"};
    const char* fam[4] = {"m2", "m2", "m3", "m3"};
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) {
            n[4 * c + k] = std::string(kinds[k]) + "_" + combos[c] + "_" + fam[k];
            n[16 + 4 * c + k] = "log_" + n[4 * c + k];
        }
    return n;
}

ComboResult compute_combo(const std::vector<double>& x, const std::vector<double>& lv, const std::vector<double>& lt,
                          uint64_t w64, bool standardised)
{
    ComboResult res;
    const size_t N = x.size();
    // A window longer than the series gives eight empty series.
    if (w64 > N) return res;
    const size_t w = static_cast<size_t>(w64);
    std::vector<V3> v(N);
    for (size_t r = 0; r < N; ++r) v[r] = {x[r], lv[r], lt[r]};
    const Prefix pv(v);
    std::vector<V3> e(N, {0, 0, 0});
    std::vector<M3> cov(N);
    // Residuals e and covariances exist from row w on, each measured against the w rows before it;
    // earlier rows stay zero.
    for (size_t r = w; r < N; ++r) {
        V3 mu;
        pv.window(r, w, mu, cov[r]);
        for (int a = 0; a < 3; ++a) e[r][a] = v[r][a] - mu[a];
    }
    // series order: factor_m2, full_m2, factor_m3, full_m3, logs in the same order
    std::vector<double> m2[4], m3[4];
    if (!standardised) {
        for (size_t r = w; r < N; ++r) {
            M3 M = cov[r];
            // Indices 0, 4 and 8 are the diagonal; the 1e-8 keeps a constant component from having
            // zero variance.
            for (int i = 0; i < 3; ++i) M[i * 4] += 1e-8;
            distance(e[r], M, m2);
        }
        if (w > 0 || N > 0) {
            const Triple K(e);
            // The third-moment window must lie inside rows that have residuals, so m3 starts at
            // 2w; the plain series have N - w (m2) and N - 2w (m3) values.
            for (size_t r = 2 * w; r < N; ++r) distance(e[r], skew_adjusted(cov[r], K, r, w), m3);
        }
    } else {
        std::vector<V3> z(N, {0, 0, 0});
        for (size_t r = w; r < N; ++r)
            for (int a = 0; a < 3; ++a) z[r][a] = e[r][a] / std::sqrt(cov[r][a * 4] + 1e-8);
        const Prefix pz(z);
        std::vector<V3> f(N, {0, 0, 0});
        std::vector<M3> covz(N);
        for (size_t r = 2 * w; r < N; ++r) {
            V3 mu;
            pz.window(r, w, mu, covz[r]);
            for (int i = 0; i < 3; ++i) covz[r][i * 4] += 1e-8;
            for (int a = 0; a < 3; ++a) f[r][a] = z[r][a] - mu[a];
            distance(f[r], covz[r], m2);
        }
        const Triple K(f);
        for (size_t r = 3 * w; r < N; ++r) distance(f[r], skew_adjusted(covz[r], K, r, w), m3);
    }
    // s[0..3] are factor_m2, full_m2, factor_m3 and full_m3, and s[4..7] are their logs, matching
    // the header's order.
    res.s[0] = m2[0], res.s[1] = m2[1], res.s[2] = m3[0], res.s[3] = m3[1];
    res.s[4] = m2[2], res.s[5] = m2[3], res.s[6] = m3[2], res.s[7] = m3[3];
    return res;
}

Result<std::vector<double>> illusion_liquidity_distance_factors(View1<double> price, View1<double> volume,
                                                                View1<double> turnover, View1<int64_t> ts, uint64_t w)
{
    // Non-contiguous input is a type error.
    if (!price.contiguous() || !volume.contiguous() || !turnover.contiguous() || !ts.contiguous())
        return type_error("The given array is not contiguous");
    const size_t n = price.size;
    // The row count comes from price; the other arrays may be longer, and only their first n
    // entries are read.
    if (n < 2) return value_error("数据量不足: 需要≥2条数据, 当前只有" + std::to_string(n) + "条");
    if (volume.size < n || turnover.size < n || ts.size < n)
        return value_error("volume、turnover、timestamps_ns 的长度不能小于 price 的长度 " + std::to_string(n));
    std::vector<double> lt(n), lv(n), xc(n, kNaN), xr(n, kNaN);
    double CT = 0, CV = 0;
    for (size_t i = 0; i < n; ++i) {
        // Stamp differences are divided by 1e9 and floored at 1e-9, which row 0 also gets, so
        // lt[0] = log(1e-9) ≈ -20.7.
        const double dt = i == 0 ? 1e-9 : std::max(static_cast<double>(ts[i] - ts[i - 1]) / 1e9, 1e-9);
        lt[i] = std::log(dt);
        lv[i] = std::log(volume[i]);
        if (i >= 1) {
            // CT and CV are updated only after this row, so the cumulative average covers the
            // trades before i.
            const double cv = CV > 0 ? CT / CV : kNaN;
            double st = 0, sv = 0;
            // Rolling average over up to w trades before i, fewer near the start: w = 3 and i = 5
            // use trades 2, 3 and 4.
            for (size_t j = (i > w ? i - static_cast<size_t>(w) : 0); j < i; ++j) st += turnover[j], sv += volume[j];
            const double rv = sv > 0 ? st / sv : kNaN;
            // Row 0, and rows whose average or price is not positive, stay NaN in xc and xr.
            if (std::isfinite(cv) && cv > 0 && price[i] > 0) xc[i] = std::log(price[i] / cv);
            if (std::isfinite(rv) && rv > 0 && price[i] > 0) xr[i] = std::log(price[i] / rv);
        }
        CT += turnover[i];
        CV += volume[i];
    }
    ComboResult combos[4];
    const std::vector<double>* xs[4] = {&xc, &xc, &xr, &xr};
    const bool stdz[4] = {true, false, true, false};
    // Combo order is cum_T, cum_F, rol_T, rol_F: cumulative then rolling price, each standardised
    // then plain.
    for (int c = 0; c < 4; ++c) {
        std::vector<double> fx, fv, ft;
        // Rows with a non-finite entry are dropped per combo, so the cumulative and rolling inputs
        // can differ in length.
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite((*xs[c])[i]) && std::isfinite(lv[i]) && std::isfinite(lt[i]))
                fx.push_back((*xs[c])[i]), fv.push_back(lv[i]), ft.push_back(lt[i]);
        combos[c] = compute_combo(fx, fv, ft, w, stdz[c]);
    }
    // R is the length of the shortest of the 32 series; each column takes its last R values so
    // rows line up at the end of the data, and one empty series empties the result.
    size_t R = std::numeric_limits<size_t>::max();
    for (const auto& c : combos)
        for (const auto& s : c.s) R = std::min(R, s.size());
    std::vector<double> out(R * kColumns);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 8; ++k) {
            const auto& s = combos[c].s[k];
            // k < 4 goes to column 4c + k, and the log series k = 4..7 go to 16 + 4c + (k - 4),
            // the order column_names uses.
            const size_t col = k < 4 ? static_cast<size_t>(4 * c + k) : static_cast<size_t>(16 + 4 * c + (k - 4));
            for (size_t r = 0; r < R; ++r) out[r * kColumns + col] = s[s.size() - R + r];
        }
    return out;
}

}  // namespace qv::illusion
