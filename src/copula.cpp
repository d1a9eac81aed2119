/*
 * Estimates and evaluates bivariate copulas from paired samples: rank transforms and an
 * inversion-counting Kendall's tau feed closed-form parameters for the Gaussian, Student t,
 * Clayton, Gumbel and Frank families. Numerical kernels defined here (normal and t distributions,
 * incomplete beta, gamma sampling, Simpson integration) supply the densities, CDFs and samplers,
 * with random draws from qv::rng::thread_rng(). Empirical tail dependence uses order-statistic
 * thresholds found by selection, built once per call and shared by the lower, upper and crossed
 * tail shares. copula_analysis combines these: it scores each family by log-likelihood over
 * pseudo-observations, ranks them by AIC and labels the tail asymmetry. NaN input and out-of-range
 * quantiles come back as Result errors.
 */
#include "copula.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

#include "common/chacha12.hpp"

namespace qv::copula {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Clamp that lets NaN through (plain comparisons).
inline double clamp_keep_nan(double v, double lo, double hi)
{
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// Paired functions read only the first min(len x, len y) elements; the extra tail of the longer
// sample is ignored.
inline std::size_t common_length(Sample x, Sample y) { return std::min(x.size(), y.size()); }

}  // namespace

// ================================================================ rank statistics

Status check_no_nan(Sample s)
{
    // Stops at the first NaN; infinities pass.
    for (double v : s)
        if (std::isnan(v)) return value_error(kNanInputMessage);
    return ok();
}

std::vector<std::size_t> ranks(Sample data)
{
    const std::size_t n = data.size();
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    // The stable sort keeps equal values in input order, so ties get distinct consecutive ranks by
    // appearance: {3, 1, 3} sorts to indices {1, 0, 2} and yields ranks {2, 1, 3}.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return data[a] < data[b]; });
    std::vector<std::size_t> rank(n);
    // Ranks are 1-based, so the largest value gets rank n.
    for (std::size_t k = 0; k < n; ++k) rank[idx[k]] = k + 1;
    return rank;
}

double pseudo_observation(std::size_t rank, std::size_t n)
{
    // Dividing by n + 1 keeps every value strictly inside (0, 1): for n = 3, ranks 1 to 3 give
    // 0.25, 0.5 and 0.75, so the quantile functions never see 0 or 1 from here.
    return static_cast<double>(rank) / (static_cast<double>(n) + 1.0);
}

std::vector<double> to_uniform_slice(Sample data)
{
    const auto rank = ranks(data);
    std::vector<double> out(rank.size());
    for (std::size_t i = 0; i < rank.size(); ++i) out[i] = pseudo_observation(rank[i], rank.size());
    return out;
}

namespace {
constexpr std::size_t kInsertionRun = 16;
}  // namespace

// Sorts v ascending in place and returns the inversion count, the pairs i < j with v[i] > v[j];
// equal values never count. scratch must be at least as long as v, and its contents on entry do
// not matter. Example: {3, 1, 2} counts 1 while inserting 1 and 1 while inserting 2, returning 2.
std::int64_t merge_sort_inner(std::span<double> v, std::span<double> scratch)
{
    const std::size_t len = v.size();
    if (len < 2) return 0;
    if (len <= kInsertionRun) {
        // Short runs: insertion sort, counting each element passed over (strictly greater), the same
        // exchanges the merges would count.
        std::int64_t count = 0;
        for (std::size_t i = 1; i < len; ++i) {
            const double t = v[i];
            std::size_t j = i;
            for (; j > 0 && t < v[j - 1]; --j) v[j] = v[j - 1];
            v[j] = t;
            count += static_cast<std::int64_t>(i - j);
        }
        return count;
    }
    const std::size_t mid = len / 2;
    // The halves get disjoint parts of scratch, so the recursive calls never overwrite each
    // other's buffer.
    std::int64_t count = merge_sort_inner(v.first(mid), scratch.first(mid)) +
                         merge_sort_inner(v.subspan(mid), scratch.subspan(mid, len - mid));
    std::size_t i = 0, j = mid, k = 0;
    while (i < mid && j < len) {
        // Taking the left element on equality keeps ties out of the count, matching the strict
        // comparison of the insertion branch.
        if (v[i] <= v[j]) {
            scratch[k++] = v[i++];
        } else {
            scratch[k++] = v[j++];
            count += static_cast<std::int64_t>(mid - i);  // every left element not yet taken is exchanged
        }
    }
    while (i < mid) scratch[k++] = v[i++];
    while (j < len) scratch[k++] = v[j++];
    // The merged run goes back into v, so the caller sees a sorted span.
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len), v.begin());
    return count;
}

// Kendall's tau-b in O(n log n): ties in x (tx), in y (ty) and in both (txy) are counted over runs
// of the sorted pairs, and the discordant pairs s are the inversions of y after sorting by x.
// Example: x = {1, 2, 3}, y = {1, 3, 2} gives p = 3, no ties and s = 1, so (3 - 2) / 3 = 1/3.
double kendall_tau(Sample x, Sample y)
{
    const std::size_t n = common_length(x, y);
    // Fewer than two common pairs leave no pair to compare.
    if (n < 2) return 0.0;
    std::vector<std::pair<double, double>> pairs(n);
    for (std::size_t i = 0; i < n; ++i) pairs[i] = {x[i], y[i]};
    // By x, then y within equal x: pairs tied in x are then never counted as exchanges.
    // Pairs equal in both values are interchangeable, so an unstable sort gives the same counts.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (a.first < b.first) return true;
        if (b.first < a.first) return false;
        return a.second < b.second;
    });
    std::int64_t tx = 0, txy = 0, ty = 0;
    for (std::size_t i = 0; i < n;) {
        // Equal x values are adjacent after the sort; a run of length t adds t(t - 1)/2 pairs tied
        // in x, e.g. t = 3 adds 3.
        std::size_t j = i + 1;
        while (j < n && pairs[j].first == pairs[i].first) ++j;
        const auto t = static_cast<std::int64_t>(j - i);
        tx += t * (t - 1) / 2;
        for (std::size_t a = i; a < j;) {
            // Within one x run the y values are sorted, so equal y values are adjacent as well.
            std::size_t b = a + 1;
            while (b < j && pairs[b].second == pairs[a].second) ++b;
            const auto u = static_cast<std::int64_t>(b - a);
            txy += u * (u - 1) / 2;
            a = b;
        }
        i = j;
    }
    std::vector<double> ys(n), scratch(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) ys[i] = pairs[i].second;
    // The call sorts ys, which makes runs of equal y contiguous for the ty loop that follows.
    const std::int64_t s = merge_sort_inner(ys, scratch);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && ys[j] == ys[i]) ++j;
        const auto v = static_cast<std::int64_t>(j - i);
        ty += v * (v - 1) / 2;
        i = j;
    }
    const auto nn = static_cast<std::int64_t>(n);
    const std::int64_t p = nn * (nn - 1) / 2;
    // Zero when every x or every y is tied; tau is then reported as 0 instead of dividing by zero.
    const double d = static_cast<double>(p - tx) * static_cast<double>(p - ty);
    if (d == 0.0) return 0.0;
    // p - tx - ty + txy is the number of pairs untied in both values, concordant plus discordant;
    // subtracting 2s leaves concordant minus discordant.
    return static_cast<double>(p - tx - ty + txy - 2 * s) / std::sqrt(d);
}

// ================================================================ numerical kernels

double erf_approx(double x)
{
    // Abramowitz and Stegun 7.1.26 (|error| < 1.5e-7; erf_approx(0) = 1e-9).
    constexpr double p = 0.3275911, a1 = 0.254829592, a2 = -0.284496736, a3 = 1.421413741,
                     a4 = -1.453152027, a5 = 1.061405429;
    // Evaluated on |x| with the sign restored at the end, since erf is odd.
    const double a = std::fabs(x);
    const double t = 1.0 / (1.0 + p * a);
    const double y = 1.0 - t * (a1 + t * (a2 + t * (a3 + t * (a4 + t * a5)))) * std::exp(-a * a);
    return x < 0 ? -y : y;
}

// Phi(z) = (1 + erf(z / sqrt 2)) / 2; the divisor is sqrt 2.
double normal_cdf(double z) { return 0.5 * (1.0 + erf_approx(z / 1.4142135623730951)); }

double normal_quantile(double u)
{
    // Acklam's rational approximation, no refinement step.
    constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02, a3 = -2.759285104469687e+02,
                     a4 = 1.383577518672690e+02, a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
    constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02, b3 = -1.556989798598866e+02,
                     b4 = 6.680131188771972e+01, b5 = -1.328068155288572e+01;
    constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01, c3 = -2.400758277161838e+00,
                     c4 = -2.549732539343734e+00, c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
    constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01, d3 = 2.445134137142996e+00,
                     d4 = 3.754408661907416e+00;
    auto tail = [&](double q) {
        return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) / ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
    };
    // Inputs at or below 0 map to -inf and at or above 1 to +inf.
    if (u <= 0.0) return -kInf;
    if (u >= 1.0) return kInf;
    // Below 0.02425 the tail fraction in sqrt(-2 ln u) is used; the central band uses a rational
    // function in (u - 0.5)^2, and the upper tail mirrors the lower one through 1 - u with the
    // sign flipped.
    if (u < 0.02425) return tail(std::sqrt(-2.0 * std::log(u)));
    if (u <= 0.97575) {
        const double q = u - 0.5, r = q * q;
        return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
               (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
    }
    return -tail(std::sqrt(-2.0 * std::log(1.0 - u)));
}

double ln_gamma(double x)
{
    // Zero, negative and NaN x all fail the negated comparison and return NaN.
    if (!(x > 0.0)) return kNaN;
    // Fixed six-term series; the return line combines it into ln Gamma(x) for x > 0.
    const double s = 1.000000000190015 + 76.18009172947146 / (x + 1.0) - 86.50532032941678 / (x + 2.0) +
                     24.01409824083091 / (x + 3.0) - 1.231739572450155 / (x + 4.0) +
                     0.001208650973866179 / (x + 5.0) - 0.000005395239384953 / (x + 6.0);
    return (x + 0.5) * std::log(x + 5.5) - (x + 5.5) + std::log(2.5066282746310007 * s / x);
}

namespace {

// ln Gamma(1/2), the constant term of ln_beta_half and of t_quantile's ln B.
constexpr double kLnGammaHalf = 0.572364942924743;
constexpr double kTiny = 1e-30;

// max(v, 1e-30), with NaN giving 1e-30.
inline double at_least_tiny(double v) { return v > kTiny ? v : kTiny; }

// Continued fraction of I_y(p, q) by Lentz's modified method (Numerical Recipes' betacf layout).
double beta_cf(double p, double q, double y)
{
    // Each iteration applies one even and one odd term of the fraction, with every denominator
    // passed through at_least_tiny so nothing divides by zero. It stops once a step changes h by a
    // relative amount below 1e-14, or after 200 iterations, returning the last h either way.
    const double s = p + q;
    double c = 1.0;
    double d = 1.0 / at_least_tiny(1.0 - s * y / (p + 1.0));
    double h = d;
    for (int m = 1; m <= 200; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (q - m) * y / ((p - 1.0 + m2) * (p + m2));
        d = 1.0 / at_least_tiny(1.0 + aa * d);
        c = at_least_tiny(1.0 + aa / c);
        h = h * d * c;
        aa = -(p + m) * (s + m) * y / ((p + m2) * (p + 1.0 + m2));
        d = 1.0 / at_least_tiny(1.0 + aa * d);
        c = at_least_tiny(1.0 + aa / c);
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-14) break;
    }
    return h;
}

}  // namespace

// ln B(a, 1/2) = ln Gamma(a) + ln Gamma(1/2) - ln Gamma(a + 1/2).
double ln_beta_half(double a) { return ln_gamma(a) + kLnGammaHalf - ln_gamma(a + 0.5); }

// I_x(a, 1/2), with ln_b = ln B(a, 1/2) supplied by the caller so repeated calls at one a skip the
// gamma evaluations; x at or beyond 0 and 1 returns the exact ends.
double regularized_incomplete_beta(double x, double a, double ln_b)
{
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    // front = x^a (1 - x)^(1/2) / B(a, 1/2), the prefactor both branches share.
    const double front = std::exp(a * std::log(x) + 0.5 * std::log(1.0 - x) - ln_b);
    // Below (a + 1) / (a + 2.5), that is (a + 1) / (a + b + 2) with b = 1/2, the fraction is
    // applied to I_x(a, 1/2) directly; above it the symmetry I_x(a, 1/2) = 1 - I_(1-x)(1/2, a) is
    // used, where dividing front by 1/2 gives the factor 2.
    if (x < (a + 1.0) / (a + 2.5)) return front * beta_cf(a, 0.5, x) / a;
    return 1.0 - 2.0 * front * beta_cf(0.5, a, 1.0 - x);
}

double regularized_incomplete_beta(double x, double a) { return regularized_incomplete_beta(x, a, ln_beta_half(a)); }

// Caches the df-only terms, the log density constant and ln B(df/2, 1/2), so repeated pdf and cdf
// calls at one df skip the gamma evaluations; the constructor does not check df.
TDist::TDist(double df_)
    : df(df_),
      half_df_plus_one((df_ + 1.0) / 2.0),
      log_pdf_front(ln_gamma((df_ + 1.0) / 2.0) - ln_gamma(df_ / 2.0) - 0.5 * std::log(df_ * kPi)),
      ln_b(ln_beta_half(df_ / 2.0))
{
}

double TDist::pdf(double x) const { return std::exp(log_pdf_front - half_df_plus_one * std::log(1.0 + x * x / df)); }

double TDist::cdf(double t) const
{
    if (df <= 0.0) return kNaN;
    const double i = regularized_incomplete_beta(df / (df + t * t), df / 2.0, ln_b);
    return t < 0 ? i / 2.0 : 1.0 - i / 2.0;
}

double t_pdf(double x, double df) { return TDist(df).pdf(x); }
double t_cdf(double t, double df) { return TDist(df).cdf(t); }

// Solves I_x(df/2, 1/2) = c for x = df / (df + t^2) with Halley steps, then maps x back to |t| =
// sqrt(df (1/x - 1)) with the sign of p - 0.5. For p = 0.975, c = 0.05 and x is the point whose
// two-sided tail mass is 5%.
double t_quantile(double p, double df)
{
    constexpr double lo = 1e-15, hi = 0.999999999999999;
    if (p <= 0.0) return -kInf;
    if (p >= 1.0) return kInf;
    // The median is 0 for every df.
    if (std::fabs(p - 0.5) < 1e-15) return 0.0;
    const double c = 2.0 * std::min(p, 1.0 - p);  // two-sided tail mass
    const double a = df / 2.0, g = a + 0.5;
    const double l1 = ln_gamma(a) + kLnGammaHalf, l2 = ln_gamma(g);
    const double ln_b = l1 - l2;  // ln B(a, 1/2), as regularized_incomplete_beta forms it
    const double t1 = std::exp(a * std::log(a / g)) / a;
    const double t2 = 2.0 * std::exp(0.5 * std::log(0.5 / g));
    const double w = t1 + t2;
    // Starting point from one of two approximations, chosen by whether c lies below t1 / w.
    double x = c < t1 / w ? std::pow(c * a * w, 1.0 / a) : 1.0 - ((1.0 - c) * w / 2.0) * ((1.0 - c) * w / 2.0);
    // Keeping x in [1e-15, 1 - 1e-15] keeps ln x and ln(1 - x) finite in the loop.
    x = clamp_keep_nan(x, lo, hi);
    for (int it = 0; it < 20; ++it) {
        const double i = regularized_incomplete_beta(x, a, ln_b);
        if (std::fabs(i - c) < 1e-14) break;
        // dens = dI/dx = x^(a-1) (1 - x)^(-1/2) / B(a, 1/2), the derivative the Halley step
        // divides by.
        const double dens = std::exp((a - 1.0) * std::log(x) - 0.5 * std::log(1.0 - x) - (l1 - l2));
        // A zero derivative would divide by zero, so iteration stops at the current x.
        if (dens == 0.0) break;
        const double e = (i - c) / dens;
        // Halley's correction; a NaN product counts as 1 (fmin ignores it).
        x = x - e / (1.0 - 0.5 * std::fmin(e * ((a - 1.0) / x + 0.5 / (1.0 - x)), 1.0));
        x = clamp_keep_nan(x, lo, hi);
    }
    x = clamp_keep_nan(x, lo, hi);
    // Larger x gives smaller |t|; the upper clamp bounds the smallest returned magnitude away from
    // 0.
    const double r = std::sqrt(df * (1.0 / x - 1.0));
    return p < 0.5 ? -r : r;
}

double uniform_draw()
{
    // The top 53 bits scaled by 2^-53 give a multiple of 2^-53 in [0, 1).
    return static_cast<double>(qv::rng::thread_rng().next_u64() >> 11) * 0x1.0p-53;
}

// Returns NaN for a non-positive or non-finite shape. t_sample relies on the factor 2 noted below:
// sample_gamma(df / 2) is a chi-square variate with df degrees of freedom.
double sample_gamma(double k)
{
    if (!(k > 0.0) || !std::isfinite(k)) return kNaN;
    if (k < 1.0) {
        // Boost for small shapes: Gamma(k) = Gamma(k + 1) * U^(1/k).
        const double g = sample_gamma(k + 1.0);
        const double u = uniform_draw();
        return g * std::pow(u, 1.0 / k);
    }
    // Marsaglia and Tsang, scaled by 2 to give a chi-square variate with 2k degrees of freedom.
    const double d = k - 0.3333333333333333;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        // Normal draws come from inverting the normal CDF at a uniform.
        const double x = normal_quantile(uniform_draw());
        const double base = 1.0 + c * x;
        const double v = base * base * base;
        // v must be positive for ln v in the acceptance test; other draws are rejected and
        // retried.
        if (!(v > 0.0)) continue;
        const double u2 = uniform_draw();
        const double x2 = x * x;
        // The first test accepts without logarithms when it already succeeds; the second is the
        // exact log test.
        if (u2 < 1.0 - 0.0331 * x2 * x2 || std::log(u2) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return 2.0 * d * v;
    }
}

namespace {

// Composite Simpson's rule with 200 intervals on [a, b]: ends weighted 1, odd points 4, even points 2.
template <class F>
double simpson200(double a, double b, double fa, F f)
{
    // Needs an even interval count: with 200, h = (b - a) / 200 and interior points alternate
    // weights 4 and 2.
    const double h = (b - a) / 200.0;
    // fa is the caller's value at a, so a caller can pass a precomputed constant for the left end.
    double sum = fa + f(b);
    for (int i = 1; i < 200; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * f(a + i * h);
    double r = h * sum / 3.0;
    // The result is a probability, so quadrature error is clamped into [0, 1]; when b < a, h is
    // negative and the negative integral clamps to 0.
    if (r < 0.0) r = 0.0;
    if (r > 1.0) r = 1.0;
    return r;
}

}  // namespace

// P(X1 <= x1, X2 <= x2) for standard normals with correlation rho, as the integral up to x1 of
// phi(v) Phi((x2 - rho v) / sqrt(1 - rho^2)) with the mass below v = -8 left out; |rho| >= 1
// returns min(u1, u2) for either sign.
double gaussian_copula_cdf(double u1, double u2, double rho)
{
    if (std::fabs(rho) >= 1.0) return std::fmin(u1, u2);
    const double x1 = normal_quantile(u1), x2 = normal_quantile(u2);
    const double s = std::sqrt(1.0 - rho * rho);
    // Standard normal density at v times the conditional probability that X2 <= x2 given X1 = v.
    auto f = [&](double v) { return std::exp(-v * v / 2.0) / 2.5066282746310002 * normal_cdf((x2 - rho * v) / s); };
    const double f0 = 5.052271083536893e-15 * normal_cdf((x2 - rho * -8.0) / s);  // phi(-8) as a constant
    return simpson200(-8.0, x1, f0, f);
}

// Same conditioning as the Gaussian case with t margins, integrated from -15; df + 1 <= 0 returns
// NaN after the quantiles are taken.
double t_copula_cdf(double u1, double u2, double rho, double df)
{
    if (std::fabs(rho) >= 1.0) return std::fmin(u1, u2);
    const double x1 = t_quantile(u1, df), x2 = t_quantile(u2, df);
    const double nu = df + 1.0;
    if (nu <= 0.0) return kNaN;
    const double s = std::sqrt(1.0 - rho * rho);
    // Given the first variable, the second is Student t with df + 1 degrees of freedom.
    const TDist first(df), conditional(nu);
    auto f = [&](double v) {
        // Given X1 = v, the standardised second variable scaled by sqrt((df + 1) / (df + v^2)) is
        // Student t with df + 1 degrees of freedom.
        const double z = (x2 - rho * v) / s * std::sqrt(nu / (df + v * v));
        return first.pdf(v) * conditional.cdf(z);
    };
    return simpson200(-15.0, x1, f(-15.0), f);
}

// Depends only on rho and df, so a likelihood loop builds it once: g = (df + 2) / 2 and log_front
// is the log normalising constant of the bivariate t density, the 1/sqrt(1 - rho^2) factor
// included.
TDensityTerms t_density_terms(double rho, double df)
{
    const double g = (df + 2.0) / 2.0;
    return {g, ln_gamma(g) - ln_gamma(df / 2.0) - std::log(df * kPi) - 0.5 * std::log(1.0 - rho * rho)};
}

// Takes quantiles and their marginal densities already computed, so callers holding tables skip
// t_quantile per point. Any non-finite or non-positive input gives 0 rather than an error, and the
// ratio is capped at 1000.
double t_copula_pdf_at(double x1, double x2, double f1, double f2, double rho, double df, const TDensityTerms& c)
{
    if (!std::isfinite(x1) || !std::isfinite(x2)) return 0.0;
    const double q = (x1 * x1 + x2 * x2 - 2.0 * rho * x1 * x2) / (1.0 - rho * rho);
    if (!std::isfinite(q) || q < 0.0) return 0.0;
    if (!(std::isfinite(f1) && f1 > 0.0 && std::isfinite(f2) && f2 > 0.0)) return 0.0;
    // The bivariate t density over the product of the marginal densities.
    const double d = std::exp(c.log_front - c.g * std::log(1.0 + q / df)) / (f1 * f2);
    // Overflow, underflow or NaN in the ratio all count as density 0, which copula_log_likelihood
    // then skips.
    if (std::isnan(d) || d == kInf || d == 0.0) return 0.0;
    return std::min(d, 1000.0);
}

double t_copula_pdf(double u1, double u2, double rho, double df)
{
    // The edges of the unit square and |rho| >= 1 give density 0.
    if (u2 >= 1.0 || u1 <= 0.0 || u1 >= 1.0 || u2 <= 0.0 || std::fabs(rho) >= 1.0) return 0.0;
    const double x1 = t_quantile(u1, df), x2 = t_quantile(u2, df);
    if (!std::isfinite(x1) || !std::isfinite(x2)) return 0.0;
    const TDist dist(df);
    return t_copula_pdf_at(x1, x2, dist.pdf(x1), dist.pdf(x2), rho, df, t_density_terms(rho, df));
}

// ================================================================ families

double gaussian_copula_pdf(double u1, double u2, double rho)
{
    // Degenerate correlation returns NaN here, whereas t_copula_pdf returns 0.
    if (std::fabs(rho) >= 1.0) return kNaN;
    const double x1 = normal_quantile(u1), x2 = normal_quantile(u2);
    const double r2 = rho * rho;
    // Closed-form ratio of the bivariate normal density to the product of its margins: for rho = 0
    // the exponent is 0 and the root 1, giving 1.
    return std::exp((2.0 * rho * x1 * x2 - r2 * (x1 * x1 + x2 * x2)) / (2.0 * (1.0 - r2))) / std::sqrt(1.0 - r2);
}

double clayton_copula_cdf(double u1, double u2, double theta)
{
    // theta <= 0 falls back to the independence copula u1 u2.
    if (theta <= 0.0) return u1 * u2;
    const double base = std::fmax(std::pow(u1, -theta) + std::pow(u2, -theta) - 1.0, 0.0);
    return std::pow(base, -1.0 / theta);
}

double clayton_copula_pdf(double u1, double u2, double theta)
{
    // theta <= 0 gives the independence density 1.
    if (theta <= 0.0) return 1.0;
    const double g = std::pow(u1, -theta), h = std::pow(u2, -theta);
    // Where the generator sum leaves no positive base the density is 0.
    if (g + h - 1.0 <= 0.0) return 0.0;
    return (theta + 1.0) * std::pow(u1, -1.0 - theta) * std::pow(u2, -1.0 - theta) *
           std::pow(g + h - 1.0, -1.0 / theta - 2.0);
}

double gumbel_copula_cdf(double u1, double u2, double theta)
{
    // theta < 1 falls back to independence; at theta = 1 the formula itself reduces to exp(ln u1 +
    // ln u2) = u1 u2.
    if (theta < 1.0) return u1 * u2;
    return std::exp(-std::pow(std::pow(-std::log(u1), theta) + std::pow(-std::log(u2), theta), 1.0 / theta));
}

double gumbel_copula_pdf(double u1, double u2, double theta)
{
    // Works in log space with x = -ln u1 and y = -ln u2, floored at 1e-300 so their logs stay
    // finite; t = S^(1/theta) above 100 is taken as density 0, and results are capped at 100.
    if (theta < 1.0 || u2 >= 1.0 || u1 <= 0.0 || u1 >= 1.0 || u2 <= 0.0) return 0.0;
    const double x = std::fmax(-std::log(u1), 1e-300), y = std::fmax(-std::log(u2), 1e-300);
    const double a = std::pow(x, theta), b = std::pow(y, theta), s = a + b;
    if (!std::isfinite(s) || s <= 0.0) return 0.0;
    const double t = std::pow(s, 1.0 / theta);
    if (t > 100.0 || !std::isfinite(t)) return 0.0;
    // log of C * (u1 u2)^-1 * (x y)^(theta-1) * S^(1/theta-2) * (t + theta - 1), C = exp(-t).
    const double l = (1.0 - 1.0 / theta) * (std::log(a) + std::log(b)) + (x + y - t + (1.0 / theta - 2.0) * std::log(s)) +
                     std::log(std::fmax(theta + t - 1.0, 1e-300));
    if (!std::isfinite(l)) return 0.0;
    const double d = std::exp(l);
    if (d == kInf || d == 0.0) return 0.0;
    return std::min(d, 100.0);
}

namespace {
// Applies f pairwise over the common length of u1 and u2; the output has that many entries.
template <class F>
std::vector<double> batch(Sample u1, Sample u2, F f)
{
    const std::size_t n = common_length(u1, u2);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(u1[i], u2[i]);
    return out;
}
}  // namespace

std::vector<double> gaussian_cdf_batch(Sample u1, Sample u2, double rho)
{
    return batch(u1, u2, [&](double a, double b) { return gaussian_copula_cdf(a, b, rho); });
}
std::vector<double> gaussian_pdf_batch(Sample u1, Sample u2, double rho)
{
    return batch(u1, u2, [&](double a, double b) { return gaussian_copula_pdf(a, b, rho); });
}
std::vector<double> t_cdf_batch(Sample u1, Sample u2, double rho, double df)
{
    return batch(u1, u2, [&](double a, double b) { return t_copula_cdf(a, b, rho, df); });
}
std::vector<double> clayton_cdf_batch(Sample u1, Sample u2, double theta)
{
    return batch(u1, u2, [&](double a, double b) { return clayton_copula_cdf(a, b, theta); });
}
std::vector<double> gumbel_cdf_batch(Sample u1, Sample u2, double theta)
{
    return batch(u1, u2, [&](double a, double b) { return gumbel_copula_cdf(a, b, theta); });
}

namespace {
// Calls draw n times and splits each pair into the two columns; both are reserved for n up front.
template <class Draw>
Pairs draw_pairs(std::uint64_t n, Draw draw)
{
    Pairs out;
    out.first.reserve(n);
    out.second.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        auto [a, b] = draw();
        out.first.push_back(a);
        out.second.push_back(b);
    }
    return out;
}
}  // namespace

// The second normal rho z1 + sqrt(1 - rho^2) z2 has correlation rho with z1; Phi maps both back to
// (0, 1).
Pairs gaussian_sample(double rho, std::uint64_t n)
{
    const double s = std::sqrt(1.0 - rho * rho);
    return draw_pairs(n, [&] {
        const double u1 = uniform_draw(), u2 = uniform_draw();
        const double z1 = normal_quantile(u1), z2 = normal_quantile(u2);
        return std::pair{normal_cdf(z1), normal_cdf(rho * z1 + s * z2)};
    });
}

// One chi-square mixing factor m = sqrt(df / W) per pair scales both correlated normals, making
// them bivariate t; the t CDF maps them to (0, 1). Two uniforms are drawn per pair even when df is
// not positive, and that pair is NaN.
Pairs t_sample(double rho, double df, std::uint64_t n)
{
    const double s = std::sqrt(1.0 - rho * rho);
    const TDist dist(df);
    return draw_pairs(n, [&] {
        const double u1 = uniform_draw(), u2 = uniform_draw();
        if (!(df > 0.0)) return std::pair{kNaN, kNaN};
        const double m = std::sqrt(df / sample_gamma(df / 2.0));
        const double z1 = normal_quantile(u1), z2 = normal_quantile(u2);
        return std::pair{dist.cdf(m * z1), dist.cdf(m * (rho * z1 + s * z2))};
    });
}

// Conditional inversion: u1 is uniform and the second coordinate solves the Clayton conditional
// distribution C(u2 | u1) = v, with the exponents precomputed outside the loop.
Pairs clayton_sample(double theta, std::uint64_t n)
{
    const double neg_theta = -theta, cond = -theta / (theta + 1.0), inv = -1.0 / theta;
    return draw_pairs(n, [&] {
        const double u1 = uniform_draw(), v = uniform_draw();
        return std::pair{u1, std::pow(std::pow(u1, neg_theta) * (std::pow(v, cond) - 1.0) + 1.0, inv)};
    });
}

// Frailty construction: w is a positive stable variable of index alpha = 1/theta and each
// coordinate is exp(-(E / w)^alpha) with E = -ln U. At theta = 1, w stays 1 and each coordinate
// reduces to its own U, so the pair is independent.
Pairs gumbel_sample(double theta, std::uint64_t n)
{
    const double alpha = 1.0 / theta;
    const double one_minus = 1.0 - alpha, inv_alpha = 1.0 / alpha, expo = (1.0 - alpha) / alpha;
    const bool independent = std::fabs(alpha - 1.0) < 1e-10;
    return draw_pairs(n, [&] {
        double w = 1.0;
        if (!independent) {
            // Kanter's representation of a positive alpha-stable frailty.
            const double ua = uniform_draw(), ub = uniform_draw();
            const double v = kPi * ua, e = -std::log(ub);
            w = std::sin(alpha * v) / std::pow(std::sin(v), inv_alpha) * std::pow(std::sin(one_minus * v) / e, expo);
        }
        const double u1 = uniform_draw(), u2 = uniform_draw();
        auto value = [&](double u) {
            return clamp_keep_nan(std::exp(-std::pow(-std::log(u) / w, alpha)), 1e-15, 0.999999999999999);
        };
        return std::pair{value(u1), value(u2)};
    });
}

// rho = sin(pi tau / 2): tau = 1/3 gives 0.5; the result is clamped to plus or minus kRhoLimit,
// NaN passing through.
double elliptical_rho_from_tau(double tau)
{
    const double rho = std::sin(tau * kPi * 0.5);
    return clamp_keep_nan(rho, -kRhoLimit, kRhoLimit);
}
// theta = 2 tau / (1 - tau): tau = 1/3 gives 1; non-positive tau gives the floor 0.1.
double clayton_theta_from_tau(double tau) { return tau <= 0.0 ? 0.1 : 2.0 * tau / (1.0 - tau); }
// theta = 1 / (1 - tau): tau = 1/3 gives 1.5; non-positive tau gives 1, independence.
double gumbel_theta_from_tau(double tau) { return tau <= 0.0 ? 1.0 : 1.0 / (1.0 - tau); }
// lambda_L = 2^(-1/theta): theta = 1 gives 0.5.
double clayton_lower_tail_dependence(double theta) { return theta <= 0.0 ? 0.0 : std::pow(2.0, -1.0 / theta); }
// lambda_U = 2 - 2^(1/theta): theta = 1 gives 0, theta = 1.5 about 0.41.
double gumbel_upper_tail_dependence(double theta) { return theta < 1.0 ? 0.0 : 2.0 - std::pow(2.0, 1.0 / theta); }

// Only the common prefix is checked because kendall_tau reads only that prefix.
Result<double> checked_kendall_tau(Sample x, Sample y)
{
    const std::size_t n = common_length(x, y);
    QV_TRY_STATUS(check_no_nan(x.first(n)));
    QV_TRY_STATUS(check_no_nan(y.first(n)));
    return kendall_tau(x, y);
}

Result<double> elliptical_estimate(Sample x, Sample y)
{
    QV_ASSIGN_OR_RETURN(const double tau, checked_kendall_tau(x, y));
    return elliptical_rho_from_tau(tau);
}
Result<double> clayton_estimate(Sample x, Sample y)
{
    QV_ASSIGN_OR_RETURN(const double tau, checked_kendall_tau(x, y));
    return clayton_theta_from_tau(tau);
}
Result<double> gumbel_estimate(Sample x, Sample y)
{
    QV_ASSIGN_OR_RETURN(const double tau, checked_kendall_tau(x, y));
    return gumbel_theta_from_tau(tau);
}

// ================================================================ tails and joint estimates

namespace {

// Order-statistic position floor(p * n), kept below n: a q so close to 0 or 1 that 1 - q or q * n rounds
// to the end selects the last order statistic instead of reading past it.
std::size_t order_position(double p, std::size_t n)
{
    // Precondition n > 0, since n - 1 would wrap. Example: p = 0.05, n = 100 gives 5 and p = 0.95
    // gives 95; a NaN or non-positive product gives 0.
    const double pos = p * static_cast<double>(n);
    if (!(pos > 0.0)) return 0;
    return static_cast<std::size_t>(std::min(pos, static_cast<double>(n - 1)));
}

// The order statistics of the first n values of both samples at the positions the tail rules use,
// floor(q n) and floor((1 - q) n), found by selection (the values a full sort would put there).
struct TailThresholds {
    struct Ends {
        double lo, hi;
    };
    Ends x, y;
    std::size_t k_lo, k_hi;

    // select reads k_lo and k_hi, so x and y are filled in the body; declared before k_lo, they
    // would be initialised ahead of the positions in the member list.
    TailThresholds(Sample xs, Sample ys, std::size_t n, double q)
        : k_lo(order_position(q, n)), k_hi(order_position(1.0 - q, n))
    {
        x = select(xs, n);
        y = select(ys, n);
    }

private:
    // Copies the first n values, so the caller's samples stay in their order.
    Ends select(Sample s, std::size_t n) const
    {
        std::vector<double> v(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
        const auto at = [&](std::size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(k); };
        // The smaller position first, then the larger one within the part after it (q > 0.5 swaps them).
        const std::size_t a = std::min(k_lo, k_hi), b = std::max(k_lo, k_hi);
        std::nth_element(v.begin(), at(a), v.end());
        // After the first selection every element past a is at least v[a], so the second selection
        // only needs that suffix.
        if (b > a) std::nth_element(at(a + 1), at(b), v.end());
        return {v[k_lo], v[k_hi]};
    }
};

// Share of observations whose x satisfies in_x that also have y satisfying in_y, an estimate of
// P(Y in tail | X in tail); 0 when no x qualifies. Example: two qualifying x values with one
// matching y give 0.5.
template <class InX, class InY>
double conditional_share(Sample x, Sample y, std::size_t n, InX in_x, InY in_y)
{
    std::size_t cx = 0, cxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!in_x(x[i])) continue;
        ++cx;
        if (in_y(y[i])) ++cxy;
    }
    return cx == 0 ? 0.0 : static_cast<double>(cxy) / static_cast<double>(cx);
}

// Comparisons are inclusive, so values equal to the threshold count as in the tail and ties there
// enlarge the counts.
double lower_tail(Sample x, Sample y, std::size_t n, const TailThresholds& s)
{
    const double tx = s.x.lo, ty = s.y.lo;
    return conditional_share(x, y, n, [&](double v) { return v <= tx; }, [&](double v) { return v <= ty; });
}

double upper_tail(Sample x, Sample y, std::size_t n, const TailThresholds& s)
{
    const double tx = s.x.hi, ty = s.y.hi;
    return conditional_share(x, y, n, [&](double v) { return v >= tx; }, [&](double v) { return v >= ty; });
}

// Builds the thresholds once for both tails; empty input gives NaN for both.
TailDependence both_tails(Sample x, Sample y, double q)
{
    const std::size_t n = common_length(x, y);
    if (n == 0) return {kNaN, kNaN};
    const TailThresholds s(x, y, n, q);
    return {lower_tail(x, y, n, s), upper_tail(x, y, n, s)};
}

Status check_tail_inputs(Sample x, Sample y, double q, std::size_t n)
{
    // A NaN q also fails the negated comparison.
    if (!(q > 0.0 && q < 1.0)) return value_error(kQuantileRangeMessage);
    QV_TRY_STATUS(check_no_nan(x.first(n)));
    return check_no_nan(y.first(n));
}

}  // namespace

// Any q reaches a valid position through order_position; empty input gives NaN.
double empirical_lower_tail_dependence(Sample x, Sample y, double q)
{
    const std::size_t n = common_length(x, y);
    if (n == 0) return kNaN;
    return lower_tail(x, y, n, TailThresholds(x, y, n, q));
}

double empirical_upper_tail_dependence(Sample x, Sample y, double q)
{
    const std::size_t n = common_length(x, y);
    if (n == 0) return kNaN;
    return upper_tail(x, y, n, TailThresholds(x, y, n, q));
}

// Validation covers only the common prefix, the part both_tails reads.
Result<TailDependence> empirical_tail_dependence(Sample x, Sample y, double q)
{
    QV_TRY_STATUS(check_tail_inputs(x, y, q, common_length(x, y)));
    return both_tails(x, y, q);
}

// Every parametric estimate derives from one Kendall's tau; Clayton's floor of 0.1 keeps theta
// positive for the closed-form lower tail parameter, and Gumbel's theta is at least 1.
Result<AllEstimates> estimate_all_copulas(Sample x, Sample y, double q)
{
    QV_TRY_STATUS(check_tail_inputs(x, y, q, common_length(x, y)));
    AllEstimates e{};
    e.kendall_tau = kendall_tau(x, y);
    e.gaussian_rho = elliptical_rho_from_tau(e.kendall_tau);
    e.t_rho = e.gaussian_rho;
    e.clayton_theta = clayton_theta_from_tau(e.kendall_tau);
    e.gumbel_theta = gumbel_theta_from_tau(e.kendall_tau);
    e.clayton_lower_tail_param = std::pow(2.0, -1.0 / e.clayton_theta);
    e.gumbel_upper_tail_param = 2.0 - std::pow(2.0, 1.0 / e.gumbel_theta);
    const auto tails = both_tails(x, y, q);
    e.empirical_lower_tail = tails.lower;
    e.empirical_upper_tail = tails.upper;
    return e;
}

// ================================================================ model comparison

double frank_tau(double theta)
{
    // tau(theta) = 1 - (4/theta)(1 - D/theta) with D the integral below; |theta| < 1e-10 is
    // independence with tau 0. For negative theta, h is negative and the same sum integrates from
    // 0 down to theta.
    if (std::fabs(theta) < 1e-10) return 0.0;
    // Debye integral D = int_0^theta t / (e^t - 1) dt by Simpson's rule with 400 intervals.
    auto f = [](double t) {
        // The integrand tends to 1 at 0, so that point is set directly; beyond plus or minus 500
        // its limits 0 and -t replace the exponential.
        if (std::fabs(t) < 1e-15) return 1.0;
        if (t > 500.0) return 0.0;
        if (t < -500.0) return -t;
        return t / (std::exp(t) - 1.0);
    };
    const double h = theta / 400.0;
    double sum = f(0.0) + f(400 * h);
    for (int i = 1; i < 400; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * f(i * h);
    const double d = h / 3.0 * sum;
    return 1.0 - (4.0 / theta) * (1.0 - d / theta);
}

// Bisection on theta, relying on frank_tau rising with theta: positive tau searches [0.01, 100],
// negative tau [-100, -0.01]. It returns once within 1e-8 of tau, else the midpoint after 100
// halvings; a tau the bracket cannot reach ends near its edge.
double frank_theta_from_tau(double tau)
{
    if (std::fabs(tau) < 1e-10) return 0.0;
    double lo = tau > 0 ? 0.01 : -100.0, hi = tau > 0 ? 100.0 : -0.01;
    for (int round = 0; round < 100; ++round) {
        const double mid = (lo + hi) / 2.0;
        const double ft = frank_tau(mid);
        if (std::fabs(ft - tau) < 1e-8) return mid;
        if (ft < tau) lo = mid;
        else hi = mid;
    }
    return (lo + hi) / 2.0;
}

// Closed-form Frank density; a squared denominator below 1e-300 or non-finite gives 0.
double frank_copula_pdf(double u, double v, double theta)
{
    const double e = std::exp(-theta);
    const double a = std::exp(-theta * u), b = std::exp(-theta * v);
    const double base = (e - 1.0) + (a - 1.0) * (b - 1.0);
    const double s = base * base;
    if (s < 1e-300 || !std::isfinite(s)) return 0.0;
    return -theta * (e - 1.0) * a * b / s;
}

namespace {

// Sum of ln d over the observations whose density is positive and finite, each term limited to
// [-100, 100]; -inf when none contributes.
template <class Density>
double copula_log_likelihood(std::size_t m, Density density)
{
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const double d = density(i);
        if (!(d > 0.0) || !std::isfinite(d)) continue;
        // Clamping each term limits how much one extreme density can move the sum.
        sum += std::clamp(std::log(d), -100.0, 100.0);
        ++counted;
    }
    return counted == 0 ? -kInf : sum;
}

// Student-t log-likelihood at one df. Pseudo-observations are rank / (len + 1), so the quantiles and marginal
// densities are tabulated once per rank (shared by x and y when their lengths agree) instead of per
// observation; each density is then the same arithmetic t_copula_pdf performs.
double t_log_likelihood(const std::vector<std::size_t>& ru, std::size_t nu, const std::vector<std::size_t>& rv,
                        std::size_t nv, double rho, double df)
{
    const TDist dist(df);
    // Slot k holds the quantile and density for rank k; slot 0 stays unused because ranks start at
    // 1.
    auto table = [&](std::size_t len, std::vector<double>& q, std::vector<double>& f) {
        q.resize(len + 1);
        f.resize(len + 1);
        for (std::size_t k = 1; k <= len; ++k) {
            q[k] = t_quantile(pseudo_observation(k, len), df);
            f[k] = dist.pdf(q[k]);
        }
    };
    std::vector<double> qu, fu, qv_own, fv_own;
    table(nu, qu, fu);
    // The y table is built only when its length differs; otherwise qv and fv alias the x table.
    if (nv != nu) table(nv, qv_own, fv_own);
    const auto& qv = nv == nu ? qu : qv_own;
    const auto& fv = nv == nu ? fu : fv_own;
    const TDensityTerms terms = t_density_terms(rho, df);
    // Iterates over ru.size() observations and reads rv at the same index, so rv must be at least
    // as long as ru.
    return copula_log_likelihood(ru.size(), [&](std::size_t i) {
        return t_copula_pdf_at(qu[ru[i]], qv[rv[i]], fu[ru[i]], fv[rv[i]], rho, df, terms);
    });
}

struct CrossTails {
    double lower, upper;
};
// Opposite-direction tails for negative dependence: lower is P(Y low | X high) and upper is P(Y
// high | X low), reusing the same thresholds.
CrossTails crossed_tails(Sample x, Sample y, std::size_t n, const TailThresholds& s)
{
    const double x_hi = s.x.hi, x_lo = s.x.lo, y_hi = s.y.hi, y_lo = s.y.lo;
    return {conditional_share(x, y, n, [&](double a) { return a >= x_hi; }, [&](double b) { return b <= y_lo; }),
            conditional_share(x, y, n, [&](double a) { return a <= x_lo; }, [&](double b) { return b >= y_hi; })};
}

// Picks a label from the asymmetry and the larger tail share: diff above 0.1 marks a stronger
// lower tail, below -0.1 a stronger upper tail, otherwise a larger share above 0.3 marks symmetric
// dependence and anything else near independence; tau's sign picks the positive or
// negative-dependence wording.
const char* tail_label(double tau, double diff, double larger)
{
    const bool pos = tau > 0.0;
    if (diff > 0.1) return pos ? "共跌型（熊市联动更强）" : "负相关-反向下尾型（X涨时Y跌联动更强）";
    if (diff < -0.1) return pos ? "共涨型（牛市联动更强）" : "负相关-反向上尾型（X跌时Y涨联动更强）";
    if (larger > 0.3) return pos ? "对称尾部依赖" : "负相关-对称反向联动";
    return pos ? "近独立（极端行情不联动）" : "负相关-弱联动（极端行情反向性不显著）";
}

}  // namespace

// Parameters come from Kendall's tau, the t df from a fixed grid or the caller; each family is
// then scored by log-likelihood and AIC and the lowest AIC is reported as best.
Result<Analysis> copula_analysis(Sample x, Sample y, double q, std::optional<double> df)
{
    // With y at least as long as x, n equals x.size() and every index below x.size() is valid in
    // y, as t_log_likelihood needs.
    if (y.size() < x.size()) return value_error(kShortYMessage);
    const std::size_t n = common_length(x, y);
    if (!(q > 0.0 && q < 1.0)) return value_error(kQuantileRangeMessage);
    // Here NaN is checked over all of both samples, not just the common prefix.
    QV_TRY_STATUS(check_no_nan(x));
    QV_TRY_STATUS(check_no_nan(y));

    Analysis r;
    r.quantile = q;
    r.n_samples = n;
    const double tau = kendall_tau(x, y);
    const auto rank_u = ranks(x);
    const auto rank_v = ranks(y);
    // u and v are pseudo-observations of each whole sample, so a longer y is ranked over all its
    // values.
    std::vector<double> u(rank_u.size()), v(rank_v.size());
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = pseudo_observation(rank_u[i], u.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = pseudo_observation(rank_v[i], v.size());
    const std::size_t m = x.size();
    const double rho = elliptical_rho_from_tau(tau);
    auto t_ll = [&](double df) { return t_log_likelihood(rank_u, u.size(), rank_v, v.size(), rho, df); };

    r.gaussian_rho = rho;
    r.gaussian_log_likelihood =
        copula_log_likelihood(m, [&](std::size_t i) { return gaussian_copula_pdf(u[i], v[i], rho); });
    // AIC = 2k - 2 ln L with k = 1; the t copula below uses k = 2, rho and df.
    r.gaussian_aic = 2.0 - 2.0 * r.gaussian_log_likelihood;

    r.t_rho = rho;
    // Auto df tries five candidates and keeps the smallest finite AIC, the earlier candidate on
    // equal AIC; if none is finite, df stays 4 with log-likelihood -inf and AIC +inf.
    if (!df) {
        r.t_df_auto = true;
        r.t_df = 4.0;
        r.t_log_likelihood = -kInf;
        r.t_aic = kInf;
        if (m > 0) {
            for (const double cand : {3.0, 5.0, 10.0, 20.0, 50.0}) {
                const double ll = t_ll(cand);
                if (std::isfinite(ll) && 4.0 - 2.0 * ll < r.t_aic) {
                    r.t_df = cand;
                    r.t_log_likelihood = ll;
                    r.t_aic = 4.0 - 2.0 * ll;
                }
            }
        }
    } else {
        r.t_df_auto = false;
        r.t_df = *df;
        // A non-positive df or no observations gives log-likelihood -inf, hence AIC +inf.
        r.t_log_likelihood = (*df <= 0.0 || m == 0) ? -kInf : t_ll(*df);
        r.t_aic = 4.0 - 2.0 * r.t_log_likelihood;
    }

    r.frank_theta = frank_theta_from_tau(tau);
    if (std::fabs(r.frank_theta) < 1e-10) {
        r.frank_log_likelihood = 0.0;  // the independence copula
    } else {
        const double theta = r.frank_theta;
        r.frank_log_likelihood = copula_log_likelihood(m, [&](std::size_t i) {
            // Pseudo-observations outside the open unit square give density 0, which
            // copula_log_likelihood skips.
            if (!(u[i] > 0.0 && u[i] < 1.0 && v[i] > 0.0 && v[i] < 1.0)) return 0.0;
            return frank_copula_pdf(u[i], v[i], theta);
        });
    }
    r.frank_aic = 2.0 - 2.0 * r.frank_log_likelihood;

    // |tau| is floored at 0.01 so the negative-dependence branches still get a usable theta.
    double a = std::fabs(tau);
    if (a <= 0.01) a = 0.01;
    const bool positive = tau > 0.0;
    {
        // Negative tau uses a 90-degree rotation: theta from |tau| and the density at (1 - u, v).
        // Example: tau = -0.2 gives theta = 0.4 / 0.8 = 0.5.
        double theta = positive ? 2.0 * tau / (1.0 - tau) : 2.0 * a / (1.0 - a);
        if (theta <= 0.01) theta = 0.01;
        r.clayton_type = positive ? "Clayton" : "Rotated-Clayton-90";
        r.clayton_theta = theta;
        r.clayton_log_likelihood = copula_log_likelihood(m, [&](std::size_t i) {
            return positive ? clayton_copula_pdf(u[i], v[i], theta) : clayton_copula_pdf(1.0 - u[i], v[i], theta);
        });
        // Tail dependence of the unrotated family, 2^(-1/theta).
        r.clayton_tail_dependence = std::pow(2.0, -1.0 / theta);
        r.clayton_aic = 2.0 - 2.0 * r.clayton_log_likelihood;
    }
    {
        // Theta is floored at 1, Gumbel's independence value; tau = -0.2 gives 1 / 0.8 = 1.25,
        // applied to (1 - u, v).
        double theta = positive ? 1.0 / (1.0 - tau) : 1.0 / (1.0 - a);
        if (theta <= 1.0) theta = 1.0;
        r.gumbel_type = positive ? "Gumbel" : "Rotated-Gumbel-90";
        r.gumbel_theta = theta;
        r.gumbel_log_likelihood = copula_log_likelihood(m, [&](std::size_t i) {
            return positive ? gumbel_copula_pdf(u[i], v[i], theta) : gumbel_copula_pdf(1.0 - u[i], v[i], theta);
        });
        r.gumbel_tail_dependence = 2.0 - std::pow(2.0, 1.0 / theta);
        r.gumbel_aic = 2.0 - 2.0 * r.gumbel_log_likelihood;
    }

    // The thresholds need n > 0 for order_position.
    if (n == 0) {
        r.empirical_lower_tail = r.empirical_upper_tail = kNaN;
        r.empirical_cross_lower_tail = r.empirical_cross_upper_tail = kNaN;
    } else {
        const TailThresholds sorted(x, y, n, q);
        r.empirical_lower_tail = lower_tail(x, y, n, sorted);
        r.empirical_upper_tail = upper_tail(x, y, n, sorted);
        const auto cross = crossed_tails(x, y, n, sorted);
        r.empirical_cross_lower_tail = cross.lower;
        r.empirical_cross_upper_tail = cross.upper;
    }

    // Families in a fixed order; one index selects the matching AIC, log-likelihood and label.
    const double aics[5] = {r.gaussian_aic, r.t_aic, r.frank_aic, r.clayton_aic, r.gumbel_aic};
    const double lls[5] = {r.gaussian_log_likelihood, r.t_log_likelihood, r.frank_log_likelihood,
                           r.clayton_log_likelihood, r.gumbel_log_likelihood};
    const std::string labels[5] = {"Gaussian", "t-Copula", "Frank", r.clayton_type, r.gumbel_type};
    r.best_aic = *std::min_element(std::begin(aics), std::end(aics));
    // The first of the first four families within 1e-10 of the minimum wins, else index 4 (Gumbel)
    // stays, so near-ties favour the earlier family.
    std::size_t best = 4;
    for (std::size_t f = 0; f < 4; ++f)
        if (std::fabs(aics[f] - r.best_aic) < 1e-10) {
            best = f;
            break;
        }
    r.best_copula = labels[best];
    // Average log-likelihood of the chosen family per common observation.
    r.best_avg_loglik = lls[best] / static_cast<double>(n);

    // Positive tau compares same-direction tails, otherwise the crossed tails, so the asymmetry is
    // lower minus upper in both cases.
    const double first = positive ? r.empirical_lower_tail : r.empirical_cross_lower_tail;
    const double second = positive ? r.empirical_upper_tail : r.empirical_cross_upper_tail;
    r.tail_asymmetry = first - second;
    r.tail_type = tail_label(tau, r.tail_asymmetry, std::fmax(first, second));
    return r;
}

}  // namespace qv::copula
