// Grassberger-Procaccia correlation dimension: options, results, errors, the embedding-parameter search
// (mutual information, false nearest neighbours), correlation sums and the scaling-range fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qv::gp {

struct GpOptions {
    uint64_t ami_max_lag = 200;
    uint64_t ami_n_bins = 32;
    bool ami_quantile_bins = true;
    std::optional<uint64_t> tau_override;
    uint64_t fnn_m_max = 12;
    double fnn_rtol = 10.0;
    double fnn_atol = 2.0;
    double fnn_threshold = 0.02;
    std::optional<uint64_t> m_override;
    std::optional<uint64_t> theiler_override;
    uint64_t n_r = 48;
    double r_percentile_lo = 5.0;
    double r_percentile_hi = 90.0;
    uint64_t fit_min_len = 6;
    uint64_t fit_max_len = 14;
    double c_lo = 0.0001;
    double c_hi = 0.999;
    double stability_alpha = 0.05;
};

struct GpResult {
    std::vector<double> rs, cs, log_r, log_c;
    std::vector<std::optional<double>> local_slopes;
    std::vector<uint64_t> ami_lags;
    std::vector<double> ami_values;
    std::vector<uint64_t> fnn_ms;
    std::vector<double> fnn_ratios;
    uint64_t tau = 0, m = 0, optimal_tau = 0, optimal_m = 0, theiler = 0, fit_start = 0, fit_end = 0;
    double d2_est = 0, fit_intercept = 0, fit_r2 = 0;
};

enum class GpErrorKind { SeriesTooShort, SeriesTooConstant, InvalidEmbedding, NeighbourSearchFailed, NoLinearSegment,
                         NumericalProblem };

struct GpError {
    GpErrorKind kind;
    uint64_t needed = 0, received = 0;  // SeriesTooShort
    std::string text;                   // NumericalProblem
    std::string message() const;
};

// Prefix of the Python ValueError carrying a GpError message.
inline constexpr const char* kPythonPrefix = "GP 相关维数计算失败: ";
inline constexpr std::size_t kMinLength = 30;
inline constexpr std::size_t kShortSeriesMax = 60;
// ln of a zero correlation sum in the fitted curve.
inline constexpr double kLogZero = -690.7755;

template <class T>
using GpOutcome = std::variant<T, GpError>;

namespace ami {
std::vector<uint32_t> quantile_binning(std::span<const double> values, std::size_t bins);
std::vector<uint32_t> linear_binning(std::span<const double> values, std::size_t bins);
}  // namespace ami

// Delay vectors (z[i], z[i+tau], ..., z[i+(m-1)tau]) row-major, N = n - (m-1)tau of them.
namespace embedding {
GpOutcome<std::vector<double>> build_delay_embedding(std::span<const double> z, uint64_t m, uint64_t tau);
}

namespace correlation_sum {
// (rs, cs) for the N vectors of dimension dim (row-major), or an error text.
std::variant<std::pair<std::vector<double>, std::vector<double>>, std::string> calculate_correlation_sum(
    std::span<const double> vectors, std::size_t n_vectors, std::size_t dim, uint64_t theiler, std::size_t n_r,
    double lo, double hi);
}

namespace linear_segment {
std::vector<std::optional<double>> calculate_local_slopes(std::span<const double> x, std::span<const double> y,
                                                          std::size_t window);
}

namespace utils {
struct Line {
    double slope, intercept, r2;
};
std::variant<Line, std::string> linear_regression(std::span<const double> x, std::span<const double> y);
}  // namespace utils

GpOutcome<GpResult> internal_gp_correlation_dimension(std::span<const double> x, const std::optional<GpOptions>& opts);
GpOutcome<GpResult> gp_correlation_dimension_auto(std::span<const double> x);

}  // namespace qv::gp
