// Bivariate copulas: rank statistics, numerical kernels, Gaussian / Student-t / Clayton / Gumbel families,
// empirical tail dependence and the one-call model comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::copula {

using Sample = std::span<const double>;

inline constexpr double kPi = 3.141592653589793;
// Moment-based correlations stay inside this bound so that 1 - rho^2 never vanishes.
inline constexpr double kRhoLimit = 0.9999;

inline constexpr const char* kNanInputMessage = "输入数据不能包含NaN";
inline constexpr const char* kQuantileRangeMessage = "q必须在(0, 1)区间内";
inline constexpr const char* kShortYMessage = "y的长度不能小于x的长度";

// ---------------------------------------------------------------- rank statistics

// Kendall's tau-b of the first min(len x, len y) pairs; 0.0 where undefined. NaN-free input.
double kendall_tau(Sample x, Sample y);
// kendall_tau, with NaN in those pairs a ValueError.
Result<double> checked_kendall_tau(Sample x, Sample y);
// Ranks 1..n by a stable sort (ties ranked by position), and the pseudo-observation rank / (n + 1).
std::vector<std::size_t> ranks(Sample data);
double pseudo_observation(std::size_t rank, std::size_t n);
// Pseudo-observations rank / (n + 1), ties ranked by position.
std::vector<double> to_uniform_slice(Sample data);
// Sorts `values` ascending using `scratch` (at least as long); returns the exchanges counted while merging.
std::int64_t merge_sort_inner(std::span<double> values, std::span<double> scratch);

// Sorting with NaN present has no defined order: such input is refused before any sort.
Status check_no_nan(Sample s);

// ---------------------------------------------------------------- numerical kernels

double erf_approx(double x);
double normal_cdf(double z);
double normal_quantile(double u);
double ln_gamma(double x);
double regularized_incomplete_beta(double x, double a);  // I_x(a, 1/2)
// ln B(a, 1/2) and I_x(a, 1/2) with it given (repeated evaluations at one a).
double ln_beta_half(double a);
double regularized_incomplete_beta(double x, double a, double ln_b);
double t_pdf(double x, double df);
double t_cdf(double t, double df);
// The Student-t density and distribution at one df with the df-only terms computed once; the same
// arithmetic as t_pdf and t_cdf.
struct TDist {
    explicit TDist(double df);
    double pdf(double x) const;
    double cdf(double t) const;
    double df, half_df_plus_one, log_pdf_front, ln_b;
};
double t_quantile(double p, double df);
// A [0, 1) draw from the calling thread's generator: 53 high bits times 2^-53.
double uniform_draw();
// Gamma variate of shape k and scale 2 (chi-square with 2k degrees of freedom); NaN for a shape that is
// not a positive finite number.
double sample_gamma(double shape);
double gaussian_copula_cdf(double u1, double u2, double rho);
double t_copula_cdf(double u1, double u2, double rho, double df);
double t_copula_pdf(double u1, double u2, double rho, double df);
// t_copula_pdf from the quantiles x1, x2, their t densities f1, f2 and the per-(rho, df) terms.
struct TDensityTerms {
    double g;          // (df + 2) / 2
    double log_front;  // ln G(g) - ln G(df / 2) - ln(df pi) - ln(1 - rho^2) / 2
};
TDensityTerms t_density_terms(double rho, double df);
double t_copula_pdf_at(double x1, double x2, double f1, double f2, double rho, double df, const TDensityTerms& c);

// ---------------------------------------------------------------- families

double gaussian_copula_pdf(double u1, double u2, double rho);
double clayton_copula_cdf(double u1, double u2, double theta);
double clayton_copula_pdf(double u1, double u2, double theta);
double gumbel_copula_cdf(double u1, double u2, double theta);
double gumbel_copula_pdf(double u1, double u2, double theta);

// Batch: element i of min(len u1, len u2) is f(u1[i], u2[i]).
std::vector<double> gaussian_cdf_batch(Sample u1, Sample u2, double rho);
std::vector<double> gaussian_pdf_batch(Sample u1, Sample u2, double rho);
std::vector<double> t_cdf_batch(Sample u1, Sample u2, double rho, double df);
std::vector<double> clayton_cdf_batch(Sample u1, Sample u2, double theta);
std::vector<double> gumbel_cdf_batch(Sample u1, Sample u2, double theta);

struct Pairs {
    std::vector<double> first, second;
};
Pairs gaussian_sample(double rho, std::uint64_t n);
Pairs t_sample(double rho, double df, std::uint64_t n);
Pairs clayton_sample(double theta, std::uint64_t n);
Pairs gumbel_sample(double theta, std::uint64_t n);

// Parameters from Kendall's tau.
double elliptical_rho_from_tau(double tau);
double clayton_theta_from_tau(double tau);
double gumbel_theta_from_tau(double tau);
double clayton_lower_tail_dependence(double theta);
double gumbel_upper_tail_dependence(double theta);

// Estimates on the first min(len x, len y) pairs; NaN in them is a ValueError.
Result<double> elliptical_estimate(Sample x, Sample y);
Result<double> clayton_estimate(Sample x, Sample y);
Result<double> gumbel_estimate(Sample x, Sample y);

// ---------------------------------------------------------------- tails and joint estimates

double empirical_lower_tail_dependence(Sample x, Sample y, double q);
double empirical_upper_tail_dependence(Sample x, Sample y, double q);

struct TailDependence {
    double lower, upper;
};
Result<TailDependence> empirical_tail_dependence(Sample x, Sample y, double q);

struct AllEstimates {
    double kendall_tau, gaussian_rho, t_rho, clayton_theta, gumbel_theta;
    double clayton_lower_tail_param, gumbel_upper_tail_param;
    double empirical_lower_tail, empirical_upper_tail;
};
Result<AllEstimates> estimate_all_copulas(Sample x, Sample y, double q);

// ---------------------------------------------------------------- model comparison

double frank_tau(double theta);
double frank_theta_from_tau(double tau);
double frank_copula_pdf(double u, double v, double theta);

struct Analysis {
    // params
    double quantile = 0.0;
    bool t_df_auto = true;
    double t_df = 4.0;
    std::uint64_t n_samples = 0;
    // estimates
    double gaussian_rho = 0.0, gaussian_log_likelihood = 0.0;
    double t_rho = 0.0, t_log_likelihood = 0.0;
    double frank_theta = 0.0, frank_log_likelihood = 0.0;
    std::string clayton_type;
    double clayton_theta = 0.0, clayton_log_likelihood = 0.0, clayton_tail_dependence = 0.0;
    std::string gumbel_type;
    double gumbel_theta = 0.0, gumbel_log_likelihood = 0.0, gumbel_tail_dependence = 0.0;
    double empirical_lower_tail = 0.0, empirical_upper_tail = 0.0;
    double empirical_cross_lower_tail = 0.0, empirical_cross_upper_tail = 0.0;
    // evaluation
    double gaussian_aic = 0.0, t_aic = 0.0, frank_aic = 0.0, clayton_aic = 0.0, gumbel_aic = 0.0;
    std::string best_copula;
    double best_aic = 0.0, best_avg_loglik = 0.0, tail_asymmetry = 0.0;
    std::string tail_type;
};
// df: nullopt selects the degrees of freedom from {3, 5, 10, 20, 50} by AIC.
Result<Analysis> copula_analysis(Sample x, Sample y, double q, std::optional<double> df);

}  // namespace qv::copula
